// Fitting, the box sampler, the EXIF orientation and the thumbnail pipeline built on them.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "media/image.hpp"

namespace ardeno::media {

// Each worker decodes into buffers of several megabytes and frees them again. glibc raises its
// mmap threshold after the first such free and then serves the next ones from per-thread arenas,
// which keep what was freed: resident memory grows with the number of threads and files. A fixed
// threshold keeps every large buffer a mapping of its own, returned the moment it is freed; the
// small allocations (names, paths, metadata) share a few arenas instead of up to eight per core.
void bound_allocator() {
  static const bool once = [] { return mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1 && mallopt(M_ARENA_MAX, 4) == 1; }();
  (void)once;
}

namespace {

// The source taps of one output position along one axis.
struct Taps {
  std::uint32_t start = 0;
  std::vector<float> weights;
  bool block = false;  // a plain mean of weights.size() pixels
};

// One axis of the box sampler. Output i covers source positions [ceil(i*r), ceil((i+1)*r)) with
// r = src/dst in single precision; when no whole source pixel falls inside (enlarging), the two
// pixels around i*r are blended by its fractional part.
std::vector<Taps> axis_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float lo = static_cast<float>(i) * ratio;
    const float hi = static_cast<float>(i + 1) * ratio;
    const auto first = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(lo)), src);
    const auto last = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), first, src);
    Taps& t = taps[i];
    if (last > first) {
      t.start = first;
      t.weights.assign(last - first, 1.0f / static_cast<float>(last - first));
      t.block = true;
    } else {
      const float base = std::floor(lo);
      const auto i0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(base), src - 1);
      const float frac = lo - base;
      t.start = i0;
      if (i0 + 1 < src && frac > 0.0f) {
        t.weights = {1.0f - frac, frac};
      } else {
        t.weights = {1.0f};
      }
    }
  }
  return taps;
}

// Larger decode buffers are given back after use rather than kept by the thread. A JPEG is decoded
// at a reduced scale, a few megabytes however large the photo; a WebP whole, and a scan that holds
// such pictures counts them against its budget only while it decodes them.
constexpr std::size_t kKeptScratchBytes = std::size_t(8) << 20;

// A source row or column that no output block covers.
constexpr std::uint32_t kUncovered = UINT32_MAX;

// The output block each source position along one axis falls in (blocks never overlap).
std::vector<std::uint32_t> block_of(const std::vector<Taps>& taps, std::uint32_t src) {
  std::vector<std::uint32_t> out(src, kUncovered);
  for (std::uint32_t i = 0; i < taps.size(); ++i)
    for (std::size_t k = 0; k < taps[i].weights.size(); ++k) out[taps[i].start + k] = i;
  return out;
}

bool all_blocks(const std::vector<Taps>& taps) {
  return std::all_of(taps.begin(), taps.end(), [](const Taps& t) { return t.block; });
}

}  // namespace

Size fit_within(Size src, std::uint32_t box) {
  if (src.width == 0 || src.height == 0) return {0, 0};
  const double r = std::min(double(box) / double(src.width), double(box) / double(src.height));
  const auto side = [&](std::uint32_t v) {
    const double scaled = std::round(double(v) * r);  // halves away from zero
    return static_cast<std::uint32_t>(std::max(1.0, scaled));
  };
  return {side(src.width), side(src.height)};
}

// Shrinking, every output pixel is the mean of a whole block: exact integer sums of the rows of one
// output row at a time, no intermediate image. Pixels that come in any order are summed per output
// pixel instead; the sums are the same integers either way, and so are the means.
struct BoxRowSampler::Plan {
  std::vector<Taps> xs, ys;
  bool blocks = false;
  Size src;
  std::uint32_t next_row = 0;  // of the source
  std::uint32_t out_row = 0;
  std::vector<std::uint32_t> colsum;
  // Only for pixels in any order: each source column's and row's output block, and every output
  // pixel's sums.
  std::vector<std::uint32_t> block_x, block_y, sums;
  Image out;
};

BoxRowSampler::BoxRowSampler(Size src, Size out) : plan_(std::make_unique<Plan>()) {
  plan_->out.width = out.width;
  plan_->out.height = out.height;
  plan_->src = src;
  if (out.width == 0 || out.height == 0 || src.width == 0 || src.height == 0) return;
  plan_->xs = axis_taps(src.width, out.width);
  plan_->ys = axis_taps(src.height, out.height);
  plan_->blocks = all_blocks(plan_->xs) && all_blocks(plan_->ys);
  if (!plan_->blocks) return;
  plan_->colsum.assign(std::size_t(src.width) * 3, 0);
  plan_->out.rgb.resize(std::size_t(out.width) * out.height * 3);
}

BoxRowSampler::~BoxRowSampler() = default;

bool BoxRowSampler::streams() const { return plan_->blocks; }

void BoxRowSampler::push(const unsigned char* in) {
  Plan& p = *plan_;
  const std::uint32_t y = p.next_row++;
  if (!p.blocks || p.out_row >= p.out.height) return;
  const Taps& ty = p.ys[p.out_row];
  const auto rows = static_cast<std::uint32_t>(ty.weights.size());
  if (y < ty.start) return;  // a row no block covers
  std::uint32_t* acc = p.colsum.data();
  const std::size_t n = p.colsum.size();
  for (std::size_t i = 0; i < n; ++i) acc[i] += in[i];
  if (y + 1 < ty.start + rows) return;
  unsigned char* dst = p.out.row(p.out_row);
  for (std::uint32_t x = 0; x < p.out.width; ++x) {
    const Taps& tx = p.xs[x];
    const std::uint32_t* s = p.colsum.data() + std::size_t(tx.start) * 3;
    std::uint32_t r = 0, g = 0, b = 0;
    const auto cols = static_cast<std::uint32_t>(tx.weights.size());
    for (std::uint32_t k = 0; k < cols; ++k, s += 3) {
      r += s[0];
      g += s[1];
      b += s[2];
    }
    const std::uint32_t count = cols * rows;
    dst[x * 3 + 0] = static_cast<unsigned char>((r + count / 2) / count);
    dst[x * 3 + 1] = static_cast<unsigned char>((g + count / 2) / count);
    dst[x * 3 + 2] = static_cast<unsigned char>((b + count / 2) / count);
  }
  std::fill(p.colsum.begin(), p.colsum.end(), 0u);
  ++p.out_row;
}

void BoxRowSampler::add(const PixelRun& run) {
  Plan& p = *plan_;
  if (!p.blocks || run.count == 0 || run.y >= p.src.height) return;
  if (p.sums.empty()) {
    p.block_x = block_of(p.xs, p.src.width);
    p.block_y = block_of(p.ys, p.src.height);
    p.sums.assign(p.out.rgb.size(), 0);
  }
  const std::uint32_t oy = p.block_y[run.y];
  if (oy == kUncovered) return;
  // Pixels past the row's end are not the picture's.
  const std::uint64_t last = run.x + std::uint64_t(run.count - 1) * run.step;
  const std::uint32_t count = last < p.src.width ? run.count
                              : run.x < p.src.width ? (p.src.width - 1 - run.x) / run.step + 1
                                                    : 0;
  std::uint32_t* row = p.sums.data() + std::size_t(oy) * p.out.width * 3;
  const unsigned char* in = run.rgb;
  for (std::uint32_t i = 0, x = run.x; i < count; ++i, x += run.step, in += 3) {
    const std::uint32_t ox = p.block_x[x];
    if (ox == kUncovered) continue;
    std::uint32_t* s = row + std::size_t(ox) * 3;
    s[0] += in[0];
    s[1] += in[1];
    s[2] += in[2];
  }
}

Image BoxRowSampler::take() {
  Plan& p = *plan_;
  if (!p.sums.empty()) {
    for (std::uint32_t y = 0; y < p.out.height; ++y) {
      const auto rows = static_cast<std::uint32_t>(p.ys[y].weights.size());
      const std::uint32_t* s = p.sums.data() + std::size_t(y) * p.out.width * 3;
      unsigned char* dst = p.out.row(y);
      for (std::uint32_t x = 0; x < p.out.width; ++x, s += 3) {
        const std::uint32_t count = static_cast<std::uint32_t>(p.xs[x].weights.size()) * rows;
        for (int c = 0; c < 3; ++c) dst[x * 3 + c] = static_cast<unsigned char>((s[c] + count / 2) / count);
      }
    }
    p.sums = {};
  }
  return std::move(p.out);
}

Image box_resample(const Image& src, std::uint32_t out_w, std::uint32_t out_h) {
  Image out;
  out.width = out_w;
  out.height = out_h;
  if (out_w == 0 || out_h == 0 || src.width == 0 || src.height == 0) {
    out.rgb.assign(std::size_t(out_w) * out_h * 3, 0);
    return out;
  }
  const std::vector<Taps> xs = axis_taps(src.width, out_w);
  const std::vector<Taps> ys = axis_taps(src.height, out_h);
  if (all_blocks(xs) && all_blocks(ys)) {
    BoxRowSampler sampler({src.width, src.height}, {out_w, out_h});
    for (std::uint32_t y = 0; y < src.height; ++y) sampler.push(src.row(y));
    return sampler.take();
  }

  // Separable: rows first into a float buffer, then columns. Only source rows some output row
  // reads are filtered, which matters when the source is much taller than the output.
  std::vector<float> rows(std::size_t(out_w) * src.height * 3);
  std::vector<char> needed(src.height, 0);
  for (const Taps& t : ys)
    for (std::size_t k = 0; k < t.weights.size(); ++k) needed[t.start + k] = 1;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    if (!needed[y]) continue;
    const unsigned char* in = src.row(y);
    float* dst = rows.data() + std::size_t(y) * out_w * 3;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const Taps& t = xs[x];
      const unsigned char* p = in + std::size_t(t.start) * 3;
      float r = 0, g = 0, b = 0;
      for (float w : t.weights) {
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        p += 3;
      }
      dst[x * 3 + 0] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  out.rgb.resize(std::size_t(out_w) * out_h * 3);
  std::vector<float> acc(std::size_t(out_w) * 3);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const Taps& t = ys[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* in = rows.data() + std::size_t(t.start + k) * out_w * 3;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * in[i];
    }
    unsigned char* dst = out.row(y);
    for (std::size_t i = 0; i < acc.size(); ++i)
      dst[i] = static_cast<unsigned char>(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
  }
  return out;
}

bool orientation_swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

Size oriented_size(Size s, int orientation) {
  return orientation_swaps_axes(orientation) ? Size{s.height, s.width} : s;
}

Image apply_orientation(Image img, int o) {
  if (o < 2 || o > 8) return img;
  const std::uint32_t sw = img.width, sh = img.height;
  Image out;
  const bool swap = orientation_swaps_axes(o);
  out.width = swap ? sh : sw;
  out.height = swap ? sw : sh;
  out.rgb.resize(img.rgb.size());
  for (std::uint32_t dy = 0; dy < out.height; ++dy) {
    unsigned char* dst = out.row(dy);
    for (std::uint32_t dx = 0; dx < out.width; ++dx) {
      std::uint32_t sx = dx, sy = dy;
      switch (o) {
        case 2: sx = sw - 1 - dx; break;                      // mirrored
        case 3: sx = sw - 1 - dx; sy = sh - 1 - dy; break;    // upside down
        case 4: sy = sh - 1 - dy; break;                      // mirrored upside down
        case 5: sx = dy; sy = dx; break;                      // transposed
        case 6: sx = dy; sy = sh - 1 - dx; break;             // needs a quarter turn clockwise
        case 7: sx = sw - 1 - dy; sy = sh - 1 - dx; break;    // transverse
        case 8: sx = sw - 1 - dy; sy = dx; break;             // needs a quarter turn anticlockwise
      }
      const unsigned char* p = img.row(sy) + std::size_t(sx) * 3;
      dst[dx * 3 + 0] = p[0];
      dst[dx * 3 + 1] = p[1];
      dst[dx * 3 + 2] = p[2];
    }
  }
  return out;
}

namespace {

// Each thread keeps its decode buffer: a scan renders thousands of same-sized photos, and a fresh
// multi-megabyte buffer per photo costs page faults on every one.
Image& decode_scratch() {
  thread_local Image scratch;
  return scratch;
}

// Where the decoded image goes: the fit is decided upright, then sampled in the stored
// orientation and turned at the end, where the image is smallest.
Size stored_fit(Size header, int orientation, std::uint32_t box) {
  return oriented_size(fit_within(oriented_size(header, orientation), box), orientation);
}

// Decodes through decode(hint_for, image) at the scale the fit asks for, box-samples, turns upright
// and encodes.
template <class Decode>
std::expected<Rendered, RenderError> render_fitted(Decode&& decode, int orientation, std::uint32_t box, int quality) {
  Size stored;
  Image& scratch = decode_scratch();
  auto size = decode(
      [&](Size header) -> std::optional<Size> {
        stored = stored_fit(header, orientation, box);
        return stored;
      },
      scratch);
  if (!size) return std::unexpected(RenderError{true, size.error()});
  Image small = box_resample(scratch, stored.width, stored.height);
  if (scratch.rgb.capacity() > kKeptScratchBytes) scratch = Image{};
  small = apply_orientation(std::move(small), orientation);
  auto jpeg = encode_jpeg(small, quality);
  if (!jpeg) return std::unexpected(RenderError{false, jpeg.error()});
  return Rendered{std::move(*jpeg), *size};
}

// A PNG has no reduced decode, so its pixels go straight into the box sampler as they are decoded:
// a plain one row by row, an interlaced one pass by pass into the sums of every output pixel. Only
// a picture smaller than the box (to be enlarged) is held, and that is small.
std::expected<Rendered, RenderError> render_png(std::span<const unsigned char> bytes, int orientation, std::uint32_t box,
                                                int quality) {
  std::optional<BoxRowSampler> sampler;
  bool interlaced = false;
  Size stored;
  Image& scratch = decode_scratch();
  auto size = decode_png_runs(
      bytes,
      [&](Size header, bool in_passes) {
        interlaced = in_passes;
        stored = stored_fit(header, orientation, box);
        sampler.emplace(header, stored);
        if (!sampler->streams()) {
          scratch.width = header.width;
          scratch.height = header.height;
          scratch.rgb.resize(std::size_t(header.width) * header.height * 3);
        }
      },
      [&](const PixelRun& run) {
        if (!sampler->streams()) place(scratch, run);
        else if (interlaced) sampler->add(run);
        else sampler->push(run.rgb);
      });
  if (!size) return std::unexpected(RenderError{true, size.error()});
  Image small = sampler->streams() ? sampler->take() : box_resample(scratch, stored.width, stored.height);
  if (scratch.rgb.capacity() > kKeptScratchBytes) scratch = Image{};
  small = apply_orientation(std::move(small), orientation);
  auto jpeg = encode_jpeg(small, quality);
  if (!jpeg) return std::unexpected(RenderError{false, jpeg.error()});
  return Rendered{std::move(*jpeg), *size};
}

}  // namespace

std::expected<Rendered, RenderError> render_thumbnail(std::span<const unsigned char> bytes, ImageFormat format,
                                                      int orientation, std::uint32_t box, int quality) {
  if (format == ImageFormat::Png) return render_png(bytes, orientation, box, quality);
  return render_fitted([&](const HintFor& hint_for, Image& out) { return decode_into(bytes, format, hint_for, out); },
                       orientation, box, quality);
}

std::expected<Rendered, RenderError> render_jpeg_thumbnail(const Fd& fd, int orientation, std::uint32_t box,
                                                           int quality) {
  return render_fitted([&](const HintFor& hint_for, Image& out) { return decode_jpeg_file_into(fd, hint_for, out); },
                       orientation, box, quality);
}

}  // namespace ardeno::media
