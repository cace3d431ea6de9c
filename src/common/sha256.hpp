// SHA-256 content identity of files, through OpenSSL's EVP interface (it uses the CPU's SHA
// instructions where present).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ardeno {

// 64 lower-case hex digits of the SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// Blocks of a streamed hash.
inline constexpr std::size_t kStreamBlock = 65536;

// 64 lower-case hex digits of the SHA-256 of a whole regular file, streamed in 64 KiB blocks.
// Errors: "open {path}" when it cannot be opened or is not a regular file (a FIFO must never block a
// scan), the system's text for a failed read, and "cancelled" when cancel is seen set; cancel is
// tested once every 64 blocks, so a large video stops within 4 MiB.
Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel = nullptr);
// The same, keeping the file's bytes in *content, so a caller that needs them as well (the scan's
// thumbnail and metadata of an image) reads the file once. A file larger than max_content is
// refused with the file layer's "file too large" text; callers stream such files instead.
Result<std::string> sha256_file(const std::filesystem::path& p, const std::atomic<bool>* cancel, std::string* content,
                                std::uint64_t max_content);

}  // namespace ardeno
