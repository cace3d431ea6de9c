// The image module: JPEG, PNG and WebP decoding to 8-bit RGB, the EXIF orientation, the exact box
// sampler of the thumbnails and JPEG encoding. Thumbnails, page previews and the site export share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ardeno {
class Fd;
}

namespace ardeno::media {

// 8-bit RGB, rows packed without padding. An alpha channel is dropped at decode, never blended:
// transparent pixels keep their stored colour.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3

  unsigned char* row(std::uint32_t y) { return rgb.data() + std::size_t(y) * width * 3; }
  const unsigned char* row(std::uint32_t y) const { return rgb.data() + std::size_t(y) * width * 3; }
};

enum class ImageFormat { Jpeg, Png, Webp };

// By the file name's extension, without regard to case: jpg/jpeg, png, webp. None otherwise.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& p);
// By the first bytes: the JPEG, PNG and RIFF/WEBP signatures.
std::optional<ImageFormat> format_from_content(std::span<const unsigned char> bytes);

inline constexpr std::string_view kUnsupportedFormat = "unsupported image format";

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A decoded image together with the size its header declares. A JPEG may be decoded at a reduced
// DCT scale, so pixels.width can be smaller than size.width.
struct Decoded {
  Size size;
  Image pixels;
};

// Decodes bytes of a known format. When hint is given, a JPEG is decoded at the smallest DCT scale
// (1/8, 1/4, 1/2) whose result is still at least twice the hint in both directions; other formats
// are always decoded whole. Errors are the decoder's own text.
Result<Decoded> decode_image(std::span<const unsigned char> bytes, ImageFormat format,
                             std::optional<Size> hint = std::nullopt);
// Decodes at the smallest size that still covers at_least in both directions: a JPEG at the smallest
// of the decoder's scales 1/8, 2/8, ... 7/8 that does, else whole; other formats whole.
Result<Decoded> decode_image_covering(std::span<const unsigned char> bytes, ImageFormat format, Size at_least);
// Answers the hint of a decode once the declared size is known.
using HintFor = std::function<std::optional<Size>(Size)>;

// Pixels of one row as a decoder gives them: `count` RGB pixels of row y, the first at column x and
// each next one `step` columns further on.
struct PixelRun {
  std::uint32_t y = 0;
  std::uint32_t x = 0;
  std::uint32_t step = 1;
  std::uint32_t count = 0;
  const unsigned char* rgb = nullptr;
};
// Copies a run into its place in a picture of the decoder's size.
void place(Image& img, const PixelRun& run);

// Decodes a PNG without holding the picture: `start` learns the declared size and whether the
// picture is interlaced, then `run` gets every pixel exactly once. A plain PNG comes as whole rows,
// top to bottom; an interlaced one as the rows of its seven passes, each a sparse grid of the
// picture. Errors are libpng's own text; a file damaged or cut after its pixels fails too.
Result<Size> decode_png_runs(std::span<const unsigned char> bytes, const std::function<void(Size, bool)>& start,
                             const std::function<void(const PixelRun&)>& run);
// Decodes into a caller's image, whose buffer is reused, and answers the header's size. hint_for is
// called once with the declared size and answers the hint as decode_image takes it (PNG and WebP are
// decoded whole, and it is called after their decode).
Result<Size> decode_into(std::span<const unsigned char> bytes, ImageFormat format, const HintFor& hint_for, Image& out);
// The same for a JPEG read from an open file a block at a time, so no more than one block of the file
// is in memory.
Result<Size> decode_jpeg_file_into(const Fd& fd, const HintFor& hint_for, Image& out);
// Only the header: the image's declared width and height.
Result<Size> read_image_size(std::span<const unsigned char> bytes, ImageFormat format);
// What decoding an image holds beside its encoded bytes, judged from the file's first bytes: for a
// WebP, whose picture is decoded whole, that picture and the decoder's own buffers; nothing for a
// PNG, which is sampled as it is decoded (one small enough to be enlarged is held, and is small),
// nor for a JPEG, whose header may lie past these bytes (jpeg_whole_decode_bytes). A WebP whose
// size those bytes do not give is taken as the largest picture accepted, so that a caller
// budgeting decodes lets it run alone.
std::uint64_t whole_decode_bytes(std::span<const unsigned char> head, ImageFormat format);
// The same for a JPEG, from its header read out of the open file (which may sit far past the first
// bytes): a progressive file, or any of several scans, is decoded from the coefficients of the whole
// picture, held at full size whatever the scale it is decoded at; 0 for a single-scan file, which is
// sampled as it is decoded, and for a header the decoder refuses before it allocates.
std::uint64_t jpeg_whole_decode_bytes(const Fd& fd);
// The count of whole_decode_bytes or jpeg_whole_decode_bytes for an image file by its format; 0 for a
// file that cannot be opened.
std::uint64_t file_whole_decode_bytes(const std::filesystem::path& path, ImageFormat format);
// A JPEG's declared size and that count, from one read of its header.
struct JpegHeader {
  Size size;
  std::uint64_t whole_picture_bytes = 0;
};
Result<JpegHeader> read_jpeg_file_header(const Fd& fd);
// The same from a whole JPEG held in memory.
Result<JpegHeader> read_jpeg_header(std::span<const unsigned char> bytes);
// Decodes a JPEG read from an open file a block at a time at the smallest size that covers what
// `plan` answers once the header is read, the pixels of decode_image_covering: `start` learns the
// decoded size, then `run` gets its rows top to bottom as whole-row runs, none of them kept here.
// A failure of plan ends the decode before its pixels or coefficients take any memory, and is the
// answer; plan is where a caller takes what the decode will hold from a budget. Answers the size the
// header declares.
using CoveringPlan = std::function<Result<Size>(const JpegHeader&)>;
Result<Size> decode_jpeg_file_rows(const Fd& fd, const CoveringPlan& plan, const std::function<void(Size)>& start,
                                   const std::function<void(const PixelRun&)>& run);
// The size decode_image_covering decodes a picture of that header at.
Size covering_decode_size(Size header, ImageFormat format, Size at_least);
// How many of a file's first bytes whole_decode_bytes looks at.
inline constexpr std::size_t kDecodeHeadBytes = std::size_t(64) << 10;

// Keeps the decoders' large buffers out of the allocator's per-thread arenas, so memory freed after
// a picture goes back to the system. Set once per process, by whatever decodes on many threads.
void bound_allocator();

// Fits w x h into box x box keeping the aspect ratio; each side rounded half away from zero and at
// least 1. Small images are enlarged until one side is box.
Size fit_within(Size src, std::uint32_t box);

// The box sampler: each output pixel is the mean of the source block it covers; where that block is
// empty in a direction (enlarging), the two neighbouring source pixels are blended linearly.
Image box_resample(const Image& src, std::uint32_t out_w, std::uint32_t out_h);

// The box sampler fed as a picture is decoded: one source row at a time, top to bottom, or runs of
// pixels in any order. When the output is no larger than the source in either direction every
// output pixel is the mean of a whole block of source pixels, and sums are all it keeps: a large
// picture is sampled without ever being held. The pixels are box_resample's.
class BoxRowSampler {
 public:
  BoxRowSampler(Size src, Size out);
  ~BoxRowSampler();
  BoxRowSampler(const BoxRowSampler&) = delete;
  BoxRowSampler& operator=(const BoxRowSampler&) = delete;
  // False when some output pixel would blend neighbours instead (an enlargement): box_resample on
  // the whole picture then.
  bool streams() const;
  // The next source row: src.width RGB pixels.
  void push(const unsigned char* row);
  // Pixels in any order, each source pixel at most once, such as the passes of an interlaced
  // picture: every source pixel lands in one output pixel, so the sums of all output pixels are
  // kept instead of one output row's, and no source row is. Not to be mixed with push.
  void add(const PixelRun& run);
  // The sampled image, once every source row was pushed.
  Image take();

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

// Separable resampling with a filter that is widened by the reduction factor when shrinking, so a
// large reduction still sees every source pixel. Triangle (bilinear) for the site's photos,
// Lanczos-3 where sharpness matters more than speed (the site's portrait).
enum class ResampleFilter { Triangle, Lanczos3 };
Image filter_resample(const Image& src, std::uint32_t out_w, std::uint32_t out_h, ResampleFilter filter);

// filter_resample fed one source row at a time, top to bottom, as a picture is decoded: it keeps
// only the source rows that output rows still to come reach (a few when shrinking) and the output,
// so the picture is never held whole. The pixels are filter_resample's.
class FilterRowSampler {
 public:
  FilterRowSampler(Size src, Size out, ResampleFilter filter);
  ~FilterRowSampler();
  FilterRowSampler(const FilterRowSampler&) = delete;
  FilterRowSampler& operator=(const FilterRowSampler&) = delete;
  // The next source row: src.width RGB pixels.
  void push(const unsigned char* row);
  // The resampled image, once every source row was pushed.
  Image take();

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

// EXIF orientations 1..8 as the camera records them. 5 to 8 swap width and height.
bool orientation_swaps_axes(int orientation);
Size oriented_size(Size s, int orientation);
// Turns an image stored with the given orientation upright. Values outside 2..8 leave it unchanged.
Image apply_orientation(Image img, int orientation);

// Encodes as baseline JPEG, 4:2:0, at quality 1..100.
Result<std::string> encode_jpeg(const Image& img, int quality);

// The thumbnail pipeline on encoded bytes: decode (DCT-scaled for JPEG), fit into box x box in the
// upright orientation, box-sample, turn upright, encode at quality. Answers the JPEG and the size
// the header declares (before orientation). Decoder errors come back unprefixed.
struct Rendered {
  std::string jpeg;
  Size source;
};
struct RenderError {
  bool decoding = false;  // true: the decoder failed; false: the encoder did
  std::string text;
};
std::expected<Rendered, RenderError> render_thumbnail(std::span<const unsigned char> bytes, ImageFormat format,
                                                      int orientation, std::uint32_t box, int quality);
// The same for a JPEG read from an open file a block at a time (decode_jpeg_file_into), with the
// orientation its metadata gives.
std::expected<Rendered, RenderError> render_jpeg_thumbnail(const Fd& fd, int orientation, std::uint32_t box,
                                                           int quality);

}  // namespace ardeno::media
