#include "media/kinds.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"

namespace ardeno::media {

namespace {

constexpr std::array<std::string_view, 7> kImage = {"jpg", "jpeg", "png", "webp", "heic", "heif", "insp"};
constexpr std::array<std::string_view, 16> kRaw = {"cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "raf",
                                                   "orf", "rw2", "dng", "pef", "3fr", "iiq", "x3f", "srw"};
constexpr std::array<std::string_view, 5> kVideo = {"mp4", "mov", "m4v", "avi", "insv"};

// The rows of the common extension table that matter here. Its quirks are kept on purpose, because
// stored rows and uploads were made with them: "srf" lists "text/plain" first, and insp, insv, 3fr,
// iiq and srw have no entry at all. tif/tiff are here for uploads of files the scan does not take.
constexpr std::pair<std::string_view, std::string_view> kMime[] = {
    {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
    {"png", "image/png"},           {"webp", "image/webp"},
    {"heic", "image/heic"},         {"heif", "image/heif"},
    {"tif", "image/tiff"},          {"tiff", "image/tiff"},
    {"cr2", "image/x-canon-cr2"},   {"cr3", "image/x-canon-cr3"},
    {"nef", "image/x-nikon-nef"},   {"nrw", "image/x-nikon-nrw"},
    {"arw", "image/x-sony-arw"},    {"srf", "text/plain"},
    {"sr2", "image/x-sony-sr2"},    {"raf", "image/x-fuji-raf"},
    {"orf", "image/x-olympus-orf"}, {"rw2", "image/x-panasonic-rw2"},
    {"dng", "image/x-adobe-dng"},   {"pef", "image/x-pentax-pef"},
    {"x3f", "image/x-sigma-x3f"},   {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},     {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},     {"pdf", "application/pdf"},
};

// The final component as the OS stores it: trailing slashes do not make an empty name.
std::optional<std::string> final_component(const std::filesystem::path& p) {
  std::string_view s = p.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s.empty() || s == "..") return std::nullopt;
  return std::string(s);
}

// The extension as matchable text: valid UTF-8, lowered with ASCII rules only.
std::optional<std::string> match_form(const std::filesystem::path& p) {
  auto ext = path_extension(p);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  return ascii_lower(*ext);
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, const std::optional<std::string>& ext) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& p) {
  auto name = final_component(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool is_supported_media(const std::filesystem::path& p) {
  if (auto name = final_component(p); name && is_valid_utf8(*name)) {
    if (name->front() == '.') return false;
    if (name->size() == 11 && iequals_ascii(*name, "desktop.ini")) return false;
    if (name->size() == 9 && iequals_ascii(*name, "thumbs.db")) return false;
  }
  const auto ext = match_form(p);
  return in(kImage, ext) || in(kRaw, ext) || in(kVideo, ext) || (ext && *ext == "pdf");
}

bool is_raw_file(const std::filesystem::path& p) { return in(kRaw, match_form(p)); }
bool is_video_file(const std::filesystem::path& p) { return in(kVideo, match_form(p)); }
bool is_pdf_file(const std::filesystem::path& p) {
  const auto ext = match_form(p);
  return ext && *ext == "pdf";
}

std::optional<std::string> mime_for_extension(std::string_view ext) {
  const std::string lower = ascii_lower(ext);
  for (const auto& [e, mime] : kMime) {
    if (e == lower) return std::string(mime);
  }
  return std::nullopt;
}

std::optional<std::string> mime_for_path(const std::filesystem::path& p) {
  const auto ext = match_form(p);
  if (!ext) return std::nullopt;
  return mime_for_extension(*ext);
}

}  // namespace ardeno::media
