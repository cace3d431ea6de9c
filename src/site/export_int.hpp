// Private to src/site: the photos of a built site. Each gallery photo becomes a display copy
// (long side at most 2048 pixels, JPEG quality 85) under images/<slug>/ and a thumbnail (fitted into
// 640 by 640, quality 80) under thumbs/<slug>/, both named by the first 20 digits of its content hash,
// so an unchanged photo is reused by name on the next build without being decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/memory_budget.hpp"
#include "common/result.hpp"
#include "media/image.hpp"

namespace ardeno::site {

inline constexpr std::uint32_t kDisplayBox = 2048;
inline constexpr int kDisplayQuality = 85;
inline constexpr std::uint32_t kSiteThumbBox = 640;
inline constexpr int kSiteThumbQuality = 80;
// A photo larger than this is not decoded: it fails on its own and the build goes on.
inline constexpr std::uint64_t kMaxExportPixels = 150'000'000;
// The size a reused display copy reports when its header cannot be read.
inline constexpr media::Size kUnreadableSize{1600, 1067};

struct SiteExportItem {
  std::filesystem::path path;
  std::string sha256;
  std::string caption;
  bool is_360 = false;
};

struct SitePhoto {
  std::string src;    // images/<slug>/<name>
  std::string thumb;  // thumbs/<slug>/<name>
  std::string caption;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is360 = false;
};

nlohmann::json to_json(const SitePhoto& p);

// The "caption" of a photo's stored IPTC text when it is a JSON text; empty in every other case.
std::string caption_of(const std::optional<std::string>& iptc_json);

// <first 20 digits of sha256>.jpg
std::string export_name(std::string_view sha256);

// What the photos being exported hold in memory at once, the scan's budget. Each is charged before
// its pixels are decoded with its display copy and what its decoder keeps (a progressive JPEG's
// coefficients of the whole picture), and, unless it is a JPEG resampled as it is decoded, with the
// decoded picture and its upright copy; a PNG or WebP also with its file, which is read whole (a
// JPEG is read a block at a time).
inline constexpr std::uint64_t kExportBudget = kDecodeBudgetBytes;

// Where a progress line goes; may be called from any worker thread.
using ProgressLine = std::function<void(const std::string& message)>;

// One build's shared count of photos in the site; every 25th sends "Exported {} images...". It also
// keeps the first file that could not be written: unlike a photo that cannot be read, that ends the
// build, since every other photo of the gallery would fail the same way.
struct ExportCounter {
  std::atomic<std::uint64_t> done{0};
  ProgressLine progress;
  MemoryBudget budget{kExportBudget};

  void note_write_failure(std::string text);
  // The first write failure noted, or the empty text.
  std::string write_failure();

 private:
  std::mutex mutex_;
  std::string write_failure_;
};

// The two images of one photo from its decoded, upright pixels: the display copy fitted into 2048
// when larger, and the thumbnail fitted into 640 from that copy. Answers the two JPEGs.
struct ExportedJpegs {
  std::string display;
  std::string thumb;
};
Result<ExportedJpegs> render_site_images(const media::Image& upright);

// Decodes a photo for the site: the file by its extension (EXIF orientation applied), else a RAW
// file's embedded preview, else the catalogue thumbnail of its hash. Answers the upright pixels
// (already fitted into the display box when a JPEG was resampled as it was decoded) and the size
// before any scaling. A file above the pixel cap is refused with its size. With a budget, the
// source holds its charge until it is dropped.
struct SiteSource {
  media::Image upright;
  media::Size size;
  MemoryBudget::Lease lease;
};
Result<SiteSource> decode_site_source(const SiteExportItem& item, MemoryBudget* budget = nullptr);

// Writes or reuses the photo's two files under staging; nothing (and one line on standard error)
// when that fails. A file that cannot be written is also noted in the counter.
std::optional<SitePhoto> export_site_photo(const SiteExportItem& item, const std::filesystem::path& staging,
                                           std::string_view slug, ExportCounter& counter);

// All items of one gallery on the data-parallel pool; the results keep the items' order.
std::vector<std::optional<SitePhoto>> export_gallery(const std::vector<SiteExportItem>& items,
                                                     const std::filesystem::path& staging, std::string_view slug,
                                                     ExportCounter& counter);

}  // namespace ardeno::site
