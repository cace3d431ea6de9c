// JPEG (TurboJPEG), PNG (libpng) and WebP (libwebp) to and from 8-bit RGB.
#include <png.h>
#include <turbojpeg.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "media/image.hpp"

namespace ardeno::media {

namespace {

// A decoded image this large (in pixels) is refused before anything is allocated: a small file
// that declares a giant canvas must not take the machine's memory.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

Status check_canvas(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return fail("image has no pixels");
  if (w * h > kMaxPixels) return fail(format_text("image too large ({}x{})", {std::to_string(w), std::to_string(h)}));
  return {};
}

// TurboJPEG compressor handles are costly to make; each thread keeps one. A handle that saw a
// failure is replaced: its state is left half-way and would spoil the next image.
struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  void renew() {
    if (h) tjDestroy(h);
    h = tjInitCompress();
  }
};

TjHandle& compressor_slot() {
  thread_local TjHandle handle;
  return handle;
}

tjhandle compressor() { return compressor_slot().h; }

// The error text of a failed call; the handle is renewed for the next image.
std::string tj_error(tjhandle h) {
  std::string text(tjGetErrorStr2(h));
  if (h == compressor_slot().h) compressor_slot().renew();
  return text;
}

// ---- JPEG decoding ----------------------------------------------------------------------------
// Through the libjpeg interface, so the compressed bytes can come from memory or be read from an
// open file a block at a time: a scan then holds no whole original, whatever its size.

// The read block of a file source, one per thread.
constexpr std::size_t kJpegReadBlock = std::size_t(256) << 10;

struct JpegErrors {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  bool warned = false;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings (a file that ends early, corrupt data the decoder steps over) keep the first text and
// let the decode go on: what it yields is still a usable picture. Nothing goes to stderr.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (level >= 0) return;
  ++cinfo->err->num_warnings;
  if (e->warned) return;
  e->warned = true;
  (*cinfo->err->format_message)(cinfo, e->message);
}

struct FileSource {
  jpeg_source_mgr pub;  // first: libjpeg sees only this part
  const Fd* fd;
  unsigned char* block;
  bool failed = false;
};

void file_source_init(j_decompress_ptr) {}

boolean file_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  std::size_t n = 0;
  try {
    auto r = read_some(*src->fd, reinterpret_cast<char*>(src->block), kJpegReadBlock);
    if (r) n = *r;
    else src->failed = true;
  } catch (...) {
    src->failed = true;
  }
  if (n == 0) {
    // The end of the file before the end of the image: an end marker is made up, as the library's
    // own sources do, and the decoder warns and finishes the picture in grey.
    static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
    src->pub.next_input_byte = eoi;
    src->pub.bytes_in_buffer = 2;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    return TRUE;
  }
  src->pub.next_input_byte = src->block;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void file_source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    (void)file_source_fill(cinfo);
  }
  if (count > 0) {
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

void file_source_term(j_decompress_ptr) {}

// Runs one step of the decoder; a fatal error comes back here as false, with its text kept.
// Nothing that has a destructor may be made inside step: the error jumps over it.
template <class Step>
bool guarded(JpegErrors& errors, Step&& step) {
  if (setjmp(errors.jump)) return false;
  step();
  return true;
}

// One decode: the decoder, its error handling and where its bytes come from.
class JpegDecoder {
 public:
  explicit JpegDecoder(std::span<const unsigned char> bytes) {
    start();
    if (ok_) ok_ = guarded(errors_, [&] {
      jpeg_mem_src(&cinfo_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    });
  }
  explicit JpegDecoder(const Fd& fd) {
    thread_local std::vector<unsigned char> block(kJpegReadBlock);
    file_.fd = &fd;
    file_.block = block.data();
    file_.pub.init_source = file_source_init;
    file_.pub.fill_input_buffer = file_source_fill;
    file_.pub.skip_input_data = file_source_skip;
    file_.pub.resync_to_restart = jpeg_resync_to_restart;
    file_.pub.term_source = file_source_term;
    file_.pub.bytes_in_buffer = 0;
    file_.pub.next_input_byte = nullptr;
    start();
    if (ok_) cinfo_.src = &file_.pub;
  }
  ~JpegDecoder() {
    if (made_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // The header: the declared size and colour space.
  Result<Size> header() {
    if (ok_) ok_ = guarded(errors_, [&] { jpeg_read_header(&cinfo_, TRUE); });
    if (!ok_) return fail(error_text());
    return Size{cinfo_.image_width, cinfo_.image_height};
  }

  // Decodes at scale num/den into px, as RGB.
  Status decode(int num, int den, Image& px) {
    return decode_rows(
        num, den,
        [&](Size size) {
          px.width = size.width;
          px.height = size.height;
          px.rgb.resize(std::size_t(size.width) * size.height * 3);
        },
        [&](std::uint32_t y) { return px.row(y); }, [](std::uint32_t) {});
  }

  // Decodes at scale num/den as RGB rows, top to bottom: `start` learns the decoded size, `row_at(y)`
  // answers where row y goes and `done(y)` follows once it is there. CMYK files are turned into RGB
  // here, a row at a time.
  template <class Start, class RowAt, class Done>
  Status decode_rows(int num, int den, Start&& start, RowAt&& row_at, Done&& done) {
    const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    cinfo_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
    cinfo_.scale_num = static_cast<unsigned>(num);
    cinfo_.scale_denom = static_cast<unsigned>(den);
    if (ok_) ok_ = guarded(errors_, [&] { jpeg_calc_output_dimensions(&cinfo_); });
    if (!ok_) return fail(error_text());
    const std::uint32_t w = cinfo_.output_width, h = cinfo_.output_height;
    start(Size{w, h});
    std::vector<unsigned char> cmyk_row(cmyk ? std::size_t(w) * 4 : 0);
    ok_ = guarded(errors_, [&] { jpeg_start_decompress(&cinfo_); });
    while (ok_ && cinfo_.output_scanline < cinfo_.output_height) {
      const std::uint32_t y = cinfo_.output_scanline;
      unsigned char* const dst = row_at(y);
      JSAMPROW row = cmyk ? cmyk_row.data() : dst;
      ok_ = guarded(errors_, [&] { jpeg_read_scanlines(&cinfo_, &row, 1); });
      if (!ok_ || cinfo_.output_scanline == y) continue;
      if (cmyk) {
        // Adobe applications store CMYK JPEGs inverted (0 = full ink), and nearly all CMYK JPEGs
        // come from them, so each channel is already "1 - ink": R = (1-C)(1-K).
        for (std::uint32_t x = 0; x < w; ++x) {
          const unsigned k = cmyk_row[x * 4 + 3];
          for (int c = 0; c < 3; ++c)
            dst[x * 3 + c] = static_cast<unsigned char>((cmyk_row[x * 4 + c] * k + 127) / 255);
        }
      }
      done(y);
    }
    if (ok_) ok_ = guarded(errors_, [&] { jpeg_finish_decompress(&cinfo_); });
    if (!ok_) return fail(error_text());
    if (file_.failed) return fail("cannot read the JPEG file");
    return {};
  }

 private:
  void start() {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = jpeg_on_error;
    errors_.pub.emit_message = jpeg_on_message;
    ok_ = guarded(errors_, [&] { jpeg_create_decompress(&cinfo_); });
    made_ = ok_;
  }
  std::string error_text() const { return errors_.message[0] ? errors_.message : "JPEG decoding failed"; }

 public:
  // After the header: what the decode keeps whatever its scale. A file of several scans (every
  // progressive one) is decoded from the coefficients of the whole picture, which libjpeg holds at
  // full size, padded to whole blocks of each component's sampling; a single-scan file needs only a
  // row of blocks at a time.
  std::uint64_t whole_picture_bytes() {
    bool many = false;
    if (!guarded(errors_, [&] { many = jpeg_has_multiple_scans(&cinfo_); }) || !many) return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < cinfo_.num_components; ++c) {
      const jpeg_component_info& comp = cinfo_.comp_info[c];
      const auto round_up = [](std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; };
      bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) *
               round_up(comp.height_in_blocks, comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
    }
    return bytes;
  }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_;
  FileSource file_{};
  bool made_ = false;
  bool ok_ = false;
};

// The scale the thumbnail pipeline decodes at: with a hint, the smallest DCT scale that still leaves
// twice the hint in each direction, so the box sampler that follows still averages several decoded
// pixels per output pixel; with covering, the smallest of the decoder's eighths that still covers
// the hint (the resampler that follows only ever shrinks).
std::pair<int, int> jpeg_scale(Size size, std::optional<Size> hint, bool covering) {
  if (hint && covering) {
    for (int n = 1; n < 8; ++n) {
      const std::uint64_t sw = (std::uint64_t(size.width) * n + 7) / 8;
      const std::uint64_t sh = (std::uint64_t(size.height) * n + 7) / 8;
      if (sw >= hint->width && sh >= hint->height) return {n, 8};
    }
  } else if (hint) {
    static constexpr int dens[] = {8, 4, 2};
    for (int d : dens) {
      const std::uint64_t sw = (std::uint64_t(size.width) + d - 1) / d;
      const std::uint64_t sh = (std::uint64_t(size.height) + d - 1) / d;
      if (sw >= 2ull * hint->width && sh >= 2ull * hint->height) return {1, d};
    }
  }
  return {1, 1};
}

// Header, then the scale hint_for asks for given the declared size, then the pixels. A warning
// (such as a truncated file) still leaves a usable picture; camera files that end early are common
// and their thumbnail is better than none.
Result<Size> run_jpeg(JpegDecoder& d, const HintFor& hint_for, bool covering, Image& px) {
  auto size = d.header();
  if (!size) return fail(size.error());
  if (auto ok = check_canvas(size->width, size->height); !ok) return fail(ok.error());
  const auto [num, den] = jpeg_scale(*size, hint_for(*size), covering);
  if (auto ok = d.decode(num, den, px); !ok) return fail(ok.error());
  return *size;
}


// ---- PNG --------------------------------------------------------------------------------------
// libpng reports a fatal error by longjmp. Everything such a jump may cross lives in the decoder
// object, none in the locals of a function that called setjmp, and each libpng call runs inside a
// guarded step that makes no object with a destructor; the destructor frees whatever libpng holds.

struct PngSource {
  std::span<const unsigned char> bytes;
  std::size_t pos = 0;
  char message[200] = {};
};

void png_on_error(png_structp png, png_const_charp msg) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", msg && *msg ? msg : "PNG decoding failed");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->bytes.data() + src->pos, n);
  src->pos += n;
}

class PngDecoder {
 public:
  explicit PngDecoder(std::span<const unsigned char> bytes) {
    src_.bytes = bytes;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src_, png_on_error, png_on_warning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngDecoder() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // The declared size, and the reading set up for 8-bit RGB rows.
  Result<Size> header(bool header_only) {
    if (src_.bytes.size() < 8 || png_sig_cmp(src_.bytes.data(), 0, 8) != 0) return fail("not a PNG file");
    if (!png_ || !info_) return fail("cannot start the PNG decoder");
    if (!guarded([&] {
          png_set_read_fn(png_, &src_, png_read_mem);
          png_read_info(png_, info_);
        }))
      return fail(error_text());
    const Size size{png_get_image_width(png_, info_), png_get_image_height(png_, info_)};
    if (header_only) return size;
    if (auto ok = check_canvas(size.width, size.height); !ok) return fail(ok.error());
    if (!guarded([&] {
          const int color = png_get_color_type(png_, info_);
          // Stored values as they are: 16-bit samples scaled to 8, palettes and grey expanded, alpha
          // stripped (not composited), no gamma or profile conversion.
          png_set_scale_16(png_);
          if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
          if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png_, info_) < 8) png_set_expand_gray_1_2_4_to_8(png_);
          if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
          png_set_strip_alpha(png_);
          // No interlace handling: the passes come as they are stored, so their pixels can go
          // straight to their places and no whole picture is needed to put them together.
          interlaced_ = png_get_interlace_type(png_, info_) == PNG_INTERLACE_ADAM7;
          png_read_update_info(png_, info_);
        }))
      return fail(error_text());
    if (png_get_rowbytes(png_, info_) != std::size_t(size.width) * 3) return fail("unexpected PNG row layout");
    size_ = size;
    return size;
  }

  bool interlaced() const { return interlaced_; }

  // Every pixel once, to sink: the rows top to bottom, or an interlaced picture's seven passes, each
  // row of a pass a run of every eighth, fourth or second pixel. libpng copies a whole row's width
  // even for the shorter rows of a pass, so the buffer is always a whole row; it skips the passes
  // that hold no pixel, as the file stores none for them.
  template <class Sink>
  Status runs(Sink&& sink) {
    line_.resize(std::size_t(size_.width) * 3);
    PixelRun run;
    run.rgb = line_.data();
    const int passes = interlaced_ ? PNG_INTERLACE_ADAM7_PASSES : 1;
    for (int pass = 0; pass < passes; ++pass) {
      std::uint32_t rows = size_.height;
      run.count = size_.width;
      if (interlaced_) {
        run.x = PNG_PASS_START_COL(pass);
        run.step = 1u << PNG_PASS_COL_SHIFT(pass);
        run.count = PNG_PASS_COLS(size_.width, pass);
        rows = PNG_PASS_ROWS(size_.height, pass);
        if (run.count == 0 || rows == 0) continue;
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (!guarded([&] { png_read_row(png_, line_.data(), nullptr); })) return fail(error_text());
        run.y = interlaced_ ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
        sink(run);
      }
    }
    return {};
  }

  // The chunks after the picture: a file damaged or cut there is refused, whatever reads it.
  Status finish() {
    if (!guarded([&] { png_read_end(png_, nullptr); })) return fail(error_text());
    return {};
  }

 private:
  template <class Step>
  bool guarded(Step&& step) {
    if (setjmp(png_jmpbuf(png_))) return false;
    step();
    return true;
  }
  std::string error_text() const { return src_.message[0] ? src_.message : "PNG decoding failed"; }

  PngSource src_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool interlaced_ = false;
  Size size_;
  std::vector<unsigned char> line_;
};

// The header, every pixel to sink, then the chunks after the picture.
template <class Start, class Sink>
Result<Size> run_png(std::span<const unsigned char> bytes, Start&& start, Sink&& sink) {
  PngDecoder d(bytes);
  auto size = d.header(false);
  if (!size) return size;
  start(*size, d.interlaced());
  if (auto r = d.runs(sink); !r) return fail(r.error());
  if (auto r = d.finish(); !r) return fail(r.error());
  return size;
}

Result<Size> decode_png(std::span<const unsigned char> bytes, bool header_only, Image* px) {
  if (header_only) {
    PngDecoder d(bytes);
    return d.header(true);
  }
  return run_png(
      bytes,
      [&](Size size, bool) {
        px->width = size.width;
        px->height = size.height;
        px->rgb.resize(std::size_t(size.width) * size.height * 3);
      },
      [&](const PixelRun& run) { place(*px, run); });
}

// ---- WebP -------------------------------------------------------------------------------------

std::string webp_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP: decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: not enough data";
    default: return "WebP: decoding failed";
  }
}

// An animation's first frame as it shows on the whole canvas (frames may cover only part of it).
Status decode_webp_first_frame(std::span<const unsigned char> bytes, Size canvas, Image& px) {
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return fail(webp_status_text(VP8_STATUS_INVALID_PARAM));
  opts.color_mode = MODE_RGBA;  // not premultiplied: the stored colours, as for a still picture
  opts.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                         &WebPAnimDecoderDelete);
  if (!dec) return fail(webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != canvas.width ||
      info.canvas_height != canvas.height)
    return fail(webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  std::uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp)) return fail(webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  px.width = canvas.width;
  px.height = canvas.height;
  const std::size_t n = std::size_t(canvas.width) * canvas.height;
  px.rgb.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(px.rgb.data() + i * 3, rgba + i * 4, 3);
  return {};
}

Result<Size> decode_webp(std::span<const unsigned char> bytes, bool header_only, Image* px) {
  WebPBitstreamFeatures features;
  const VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (st != VP8_STATUS_OK) return fail(webp_status_text(st));
  // For an animation these are the canvas's width and height.
  const Size size{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  if (header_only) return size;
  if (auto ok = check_canvas(size.width, size.height); !ok) return fail(ok.error());
  if (features.has_animation) {
    if (auto ok = decode_webp_first_frame(bytes, size, *px); !ok) return fail(ok.error());
    return size;
  }
  px->width = size.width;
  px->height = size.height;
  px->rgb.resize(std::size_t(size.width) * size.height * 3);
  // Decoding straight to RGB drops the alpha plane and keeps the stored colour values.
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), px->rgb.data(), px->rgb.size(), static_cast<int>(size.width) * 3))
    return fail(webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  return size;
}

}  // namespace

void place(Image& img, const PixelRun& run) {
  if (run.count == 0) return;
  unsigned char* dst = img.row(run.y) + std::size_t(run.x) * 3;
  if (run.step == 1) {
    std::memcpy(dst, run.rgb, std::size_t(run.count) * 3);
    return;
  }
  const std::size_t stride = std::size_t(run.step) * 3;
  const unsigned char* src = run.rgb;
  for (std::uint32_t i = 0; i < run.count; ++i, dst += stride, src += 3) std::memcpy(dst, src, 3);
}

Result<Size> decode_png_runs(std::span<const unsigned char> bytes, const std::function<void(Size, bool)>& start,
                             const std::function<void(const PixelRun&)>& run) {
  return run_png(bytes, start, run);
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& p) {
  const std::string ext = ascii_lower(p.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".webp") return ImageFormat::Webp;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_content(std::span<const unsigned char> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  static constexpr unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return ImageFormat::Png;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  return std::nullopt;
}

namespace {

Result<Size> decode_bytes(std::span<const unsigned char> bytes, ImageFormat format, const HintFor& hint_for,
                          bool covering, Image& out) {
  Result<Size> size = fail(std::string(kUnsupportedFormat));
  switch (format) {
    case ImageFormat::Jpeg: {
      JpegDecoder d(bytes);
      return run_jpeg(d, hint_for, covering, out);
    }
    case ImageFormat::Png: size = decode_png(bytes, false, &out); break;
    case ImageFormat::Webp: size = decode_webp(bytes, false, &out); break;
  }
  if (size) (void)hint_for(*size);
  return size;
}

Result<Decoded> decode_to_image(std::span<const unsigned char> bytes, ImageFormat format, std::optional<Size> hint,
                                bool covering) {
  Decoded d;
  auto size = decode_bytes(bytes, format, [&](Size) { return hint; }, covering, d.pixels);
  if (!size) return fail(size.error());
  d.size = *size;
  return d;
}

}  // namespace

Result<Size> decode_into(std::span<const unsigned char> bytes, ImageFormat format, const HintFor& hint_for, Image& out) {
  return decode_bytes(bytes, format, hint_for, false, out);
}

Result<Decoded> decode_image(std::span<const unsigned char> bytes, ImageFormat format, std::optional<Size> hint) {
  return decode_to_image(bytes, format, hint, false);
}

Result<Decoded> decode_image_covering(std::span<const unsigned char> bytes, ImageFormat format, Size at_least) {
  return decode_to_image(bytes, format, at_least, true);
}

Result<Size> decode_jpeg_file_into(const Fd& fd, const HintFor& hint_for, Image& out) {
  JpegDecoder d(fd);
  return run_jpeg(d, hint_for, false, out);
}

namespace {

Result<JpegHeader> jpeg_header(JpegDecoder& d) {
  auto size = d.header();
  if (!size) return fail(size.error());
  // A canvas the decode refuses allocates nothing.
  const std::uint64_t whole = check_canvas(size->width, size->height) ? d.whole_picture_bytes() : 0;
  return JpegHeader{*size, whole};
}

}  // namespace

Result<JpegHeader> read_jpeg_file_header(const Fd& fd) {
  JpegDecoder d(fd);
  return jpeg_header(d);
}

Result<JpegHeader> read_jpeg_header(std::span<const unsigned char> bytes) {
  JpegDecoder d(bytes);
  return jpeg_header(d);
}

Result<Size> decode_jpeg_file_rows(const Fd& fd, const CoveringPlan& plan, const std::function<void(Size)>& start,
                                   const std::function<void(const PixelRun&)>& run) {
  JpegDecoder d(fd);
  auto size = d.header();
  if (!size) return fail(size.error());
  const Status canvas = check_canvas(size->width, size->height);
  auto at_least = plan(JpegHeader{*size, canvas ? d.whole_picture_bytes() : 0});
  if (!at_least) return fail(at_least.error());
  if (!canvas) return fail(canvas.error());
  const auto [num, den] = jpeg_scale(*size, *at_least, true);
  std::vector<unsigned char> line;
  PixelRun r;
  const auto ok = d.decode_rows(
      num, den,
      [&](Size decoded) {
        line.resize(std::size_t(decoded.width) * 3);
        r.count = decoded.width;
        r.rgb = line.data();
        start(decoded);
      },
      [&](std::uint32_t) { return line.data(); },
      [&](std::uint32_t y) {
        r.y = y;
        run(r);
      });
  if (!ok) return fail(ok.error());
  return *size;
}

std::uint64_t jpeg_whole_decode_bytes(const Fd& fd) {
  auto header = read_jpeg_file_header(fd);
  return header ? header->whole_picture_bytes : 0;
}

std::uint64_t file_whole_decode_bytes(const std::filesystem::path& path, ImageFormat format) {
  if (format == ImageFormat::Png) return 0;
  auto fd = open_regular(path);
  if (!fd) return 0;
  if (format == ImageFormat::Jpeg) return jpeg_whole_decode_bytes(*fd);
  std::vector<unsigned char> head(kDecodeHeadBytes);
  const std::size_t n = read_up_to(*fd, reinterpret_cast<char*>(head.data()), head.size()).value_or(0);
  return whole_decode_bytes({head.data(), n}, format);
}

Size covering_decode_size(Size header, ImageFormat format, Size at_least) {
  if (format != ImageFormat::Jpeg) return header;
  // As libjpeg sizes a scaled output: each side rounded up.
  const auto [num, den] = jpeg_scale(header, at_least, true);
  return {static_cast<std::uint32_t>((std::uint64_t(header.width) * num + den - 1) / den),
          static_cast<std::uint32_t>((std::uint64_t(header.height) * num + den - 1) / den)};
}

Result<Size> read_image_size(std::span<const unsigned char> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: {
      JpegDecoder d(bytes);
      return d.header();
    }
    case ImageFormat::Png: return decode_png(bytes, true, nullptr);
    case ImageFormat::Webp: return decode_webp(bytes, true, nullptr);
  }
  return fail(std::string(kUnsupportedFormat));
}

std::uint64_t whole_decode_bytes(std::span<const unsigned char> head, ImageFormat format) {
  if (format != ImageFormat::Webp) return 0;
  // Bytes a pixel takes at the decode's peak: the RGB picture, and beside it a lossy picture's
  // alpha plane or a lossless one's own ARGB copy; an animation also holds two RGBA canvases.
  constexpr std::uint64_t kRgb = 3, kAlphaPlane = 1, kLossless = 3 + 4, kAnimation = 3 + 4 + 2 * 4;
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(head.data(), head.size(), &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0)
    return kMaxPixels * kAnimation;
  const std::uint64_t pixels = std::min(std::uint64_t(f.width) * std::uint64_t(f.height), kMaxPixels);
  if (f.has_animation) return pixels * kAnimation;
  if (f.format == 1) return pixels * (kRgb + (f.has_alpha ? kAlphaPlane : 0));  // lossy
  return pixels * kLossless;  // lossless, or frames of both kinds
}

Result<std::string> encode_jpeg(const Image& img, int quality) {
  tjhandle h = compressor();
  if (!h) return fail("cannot start the JPEG encoder");
  if (img.width == 0 || img.height == 0) return fail("cannot encode an empty image");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h, img.rgb.data(), static_cast<int>(img.width), static_cast<int>(img.width) * 3,
                  static_cast<int>(img.height), TJPF_RGB, &out, &size, TJSAMP_420, quality, 0) != 0) {
    std::string err = tj_error(h);
    tjFree(out);
    return fail(err);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace ardeno::media
