// Which files the catalogue deals with, and of which kind, decided from the path's extension alone:
// the file is never opened. Every caller that needs a file kind asks these predicates; none keeps a
// list of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ardeno::media {

// The extension of the path's final component: the text after its last dot. None when there is no
// final component, it is "..", it has no dot, or its only dot is its first character (".jpg"). A
// name ending in a dot has the empty extension. The bytes are returned as they are (not lowered).
std::optional<std::string> path_extension(const std::filesystem::path& p);

// Not a refused name (a dot file, desktop.ini, thumbs.db) and one of the 29 supported extensions.
bool is_supported_media(const std::filesystem::path& p);
bool is_raw_file(const std::filesystem::path& p);
bool is_video_file(const std::filesystem::path& p);
bool is_pdf_file(const std::filesystem::path& p);

// The media type of an extension (any case), the first one the usual extension table lists, or none.
std::optional<std::string> mime_for_extension(std::string_view ext);
// The same for a path's extension; none when it has none or it is not valid UTF-8.
std::optional<std::string> mime_for_path(const std::filesystem::path& p);

}  // namespace ardeno::media
