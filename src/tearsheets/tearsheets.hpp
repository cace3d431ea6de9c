// Tearsheets: records of where the user's work was published, with fee, currency, payment status,
// an optional attached file kept in the catalogue's `tearsheets` folder, and links to catalogued
// photos or to outside image addresses. Every operation takes the catalogue lock itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace ardeno::tearsheets {

struct Tearsheet {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::optional<std::string> publication;
  std::optional<std::string> published_at;
  std::optional<std::string> url;
  bool has_file = false;
  std::string status;
  std::optional<double> fee;
  std::optional<std::string> currency;
  std::optional<std::string> paid_at;
  std::optional<std::string> notes;
  std::int64_t linked = 0;  // links of every sort
};

struct TearsheetItem {
  std::int64_t id = 0;  // the link's own id
  std::optional<std::int64_t> photo_id;
  std::optional<std::string> image_url;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
};

// Both are written with their keys in ascending byte order, absent values as null.
nlohmann::json to_json(const Tearsheet& t);
nlohmann::json to_json(const TearsheetItem& item);
nlohmann::json to_json(const std::vector<Tearsheet>& list);
nlohmann::json to_json(const std::vector<TearsheetItem>& list);

struct NewTearsheet {
  std::string kind;
  std::string title;
  std::optional<std::string> publication;
  std::optional<std::string> published_at;
  std::optional<std::string> url;
  std::optional<double> fee;
  std::optional<std::string> currency;  // "GBP" when none
  std::optional<std::string> notes;
  std::optional<std::string> attach_path;
};

// Each field that is set is written; none leaves the column as it is.
struct TearsheetChanges {
  std::optional<std::string> status;
  std::optional<double> fee;
  std::optional<std::string> currency;
  std::optional<std::string> paid_at;
  std::optional<std::string> title;
  std::optional<std::string> publication;
  std::optional<std::string> published_at;
  std::optional<std::string> url;
  std::optional<std::string> notes;
};

// Newest first: by publication date, or creation time when there is none, then by id.
Result<std::vector<Tearsheet>> tearsheet_list();
// The links of one tearsheet, oldest first.
Result<std::vector<TearsheetItem>> tearsheet_items(std::int64_t id);
// Inserts the tearsheet and copies the attachment to tearsheets/ts-<id>.<ext>, or to the first free
// numbered name when a file holds that one (nothing is replaced); the record names the copy. The new id.
Result<std::int64_t> tearsheet_create(const NewTearsheet& t);
// One statement per given field, no transaction: a failure keeps what was written before it. A
// tearsheet that is not there (also one deleted between two statements) fails with
// kTearsheetNotFound.
Status tearsheet_update(std::int64_t id, const TearsheetChanges& changes);
inline constexpr std::string_view kTearsheetNotFound = "Tearsheet not found";
// Deletes the tearsheet with its links, then the one file its record names when that lies in the
// catalogue's `tearsheets` folder.
Status tearsheet_delete(std::int64_t id);
Status tearsheet_unlink(std::int64_t link_id);
// Links each photo not linked yet; no transaction: a failure keeps the links made before it.
Status tearsheet_link_photos(std::int64_t id, std::span<const std::int64_t> photo_ids);
Status tearsheet_add_image_url(std::int64_t id, std::string_view image_url);

// The extension an attachment is stored under: the last name component's text after its final
// dot in ASCII lower case ("" for a name that ends in a dot), "pdf" when there is none.
std::string attachment_extension(std::string_view attach_path);

}  // namespace ardeno::tearsheets
