// The catalogue as a whole: where it lives and how large it is, moving it to another folder or
// back to the default one, and the original files of catalogued photos with the links the page
// hands to the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "common/result.hpp"

namespace ardeno::catalogue {

// ---- catalogue information and relocation -----------------------------------------------------

struct CatalogueInfo {
  std::string path;
  bool is_default = false;
  std::uint64_t db_bytes = 0;      // catalogue.db with its -wal and -shm companions
  std::uint64_t thumbs_bytes = 0;  // files under thumbs/, links skipped
  std::uint64_t total_bytes = 0;
};

// {path, is_default, db_bytes, thumbs_bytes, total_bytes} in this order.
nlohmann::ordered_json to_json(const CatalogueInfo& info);

Result<CatalogueInfo> catalogue_info();

inline constexpr std::string_view kSameFolder = "Source and destination are the same";
inline constexpr std::string_view kAlreadyDefault = "Catalogue is already at the default location";
inline constexpr std::string_view kNotAbsolute = "The new catalogue folder must be an absolute path";
inline constexpr std::string_view kInsideCurrent = "The new catalogue folder must not be inside the current one";
inline constexpr std::string_view kTargetHoldsCatalogue = "The new catalogue folder already holds a catalogue";

// Copies the database (a consistent copy taken under the catalogue lock), the thumbnails and the
// tearsheet files into `new_path` (taken as the kernel resolves it), points the tearsheet records
// and the location file at the new copies, removes the old copies and asks `restarter` to restart
// the program about 400 ms later. A tearsheet file never replaces one already there: it takes a
// free numbered name. Of the old tearsheets folder only the files the records named are removed.
// A move that fails leaves no database or tearsheet copy in the new folder; one that was killed
// leaves its partial copies (the thumbnails' in the folder's `tmp`), which the next move there
// removes first. From the copy on, the running catalogue refuses writes, since anything written
// there would be lost at the restart. `restarter` must outlive the process.
Status move_catalogue(std::string_view new_path, Restarter& restarter);
// The same move back to the default folder; the location file is deleted, so the default folder
// is in use again.
Status reset_catalogue_location(Restarter& restarter);

// ---- original files and outside links ---------------------------------------------------------

// A catalogued photo's original: where it is, whether or not the file is there, and what the
// catalogue knows of its content.
struct OriginalFile {
  std::filesystem::path path;  // the source folder joined with the relative path's own bytes
  std::optional<std::string> mime;
  std::string sha256;
};
// Error: db::kNoRows for a missing photo.
Result<OriginalFile> original_file(std::int64_t photo_id);
// original_file's path alone.
Result<std::filesystem::path> original_path(std::int64_t photo_id);
// The join itself, as text: a relative path that starts with "/" stays below the root.
std::filesystem::path join_original(std::string_view root, std::string_view relative);
// Opens the original with the user's default application for its type.
Status open_original(std::int64_t photo_id, Opener& opener);
// Shows the original selected in the file manager.
Status reveal_original(std::int64_t photo_id, Opener& opener);
// Opens a web, mail or telephone link; any other text is refused.
Status open_url(std::string_view url, Opener& opener);

inline constexpr std::string_view kUrlRefused = "Only http, https, mailto and tel links can be opened";

}  // namespace ardeno::catalogue
