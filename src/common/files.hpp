// Whole-file reads and writes. Files changed in place are written to a temporary file beside the
// target and renamed over it, so a crash leaves either the old or the new content, never a torn one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ardeno {

// A name beside target that no other writer in this or another process uses at the same time.
std::filesystem::path unique_temp_beside(const std::filesystem::path& target);

// Reads the whole file; the error is the OS's text.
Result<std::string> read_file(const std::filesystem::path& p);

// Writes bytes to a temporary file beside target, flushes it to disk, then renames it over target.
// When keep_mode is set and target exists, the new file gets target's permission bits.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, bool keep_mode = false);

// Total size of the regular files under a folder; links are neither counted nor followed, and
// anything unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

// Whether a regular file, or a folder, is at p, links followed; false when nothing readable is there.
bool is_regular_file_at(const std::filesystem::path& p);
bool is_folder_at(const std::filesystem::path& p);

// Size of one file (following links), 0 when missing or unreadable.
std::uint64_t file_size_or_zero(const std::filesystem::path& p);

}  // namespace ardeno
