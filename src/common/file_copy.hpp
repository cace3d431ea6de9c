// Copying one regular file into place. A copy is always written under a temporary name beside its
// target and shows under its real name only when whole, so a failed or stopped copy leaves no part
// of a file under a name a reader would take for a photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/files.hpp"
#include "common/result.hpp"

namespace ardeno {

// Copies the regular file `from` (following links) to `to`, replacing a file of that name. The
// temporary is written in the folder `temp_dir`, which must exist on the file system of `to`, so a
// copy killed part-way leaves its part there and nowhere else (see remove_stale_copies). The copy
// keeps the permission bits and the modification time. Anything but a regular file is refused
// without being read, so a FIFO cannot block the caller. `durable` flushes the copy to disk before
// the rename. The error is the system's text.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& temp_dir, bool durable = false);

// The n-th name a copy of `name` tries in a folder: the name itself for 0, then "{stem} ({n}).{ext}",
// or "{stem} ({n})" when the name has no extension. The extension is what follows the last dot; a
// name whose only dot is its first character (".profile") is all stem, and a name ending in a dot
// has the empty extension. The bytes of the name are kept as they are.
std::filesystem::path numbered_name(const std::filesystem::path& name, std::uint64_t n);

struct FreshCopyOptions {
  bool durable = false;
  NoReplace way = NoReplace::automatic;
  // Written instead of the bytes of `from` (a copy changed on its way, such as a stamped JPEG);
  // the mode and modification time still come from `from`.
  std::optional<std::string_view> content;
  // With content: the bytes of `from` from this offset on follow it (a new head on the old body).
  std::optional<std::uint64_t> rest_from;
};

// Copies the regular file `from` into the folder `dir` under `name`, or under the first numbered
// name (numbered_name) that is free, and answers the path taken. Nothing is ever replaced, also
// when another copy races for the same name. The copy keeps the permission bits and the
// modification time of `from`. The error is the system's text.
Result<std::filesystem::path> copy_to_free_name(const std::filesystem::path& from, const std::filesystem::path& dir,
                                                const std::filesystem::path& name, const FreshCopyOptions& opts = {});

// Removes from `dir` the partial copies that the two copies above left there when they were killed
// (their temporaries, by name, made by another process before this one started). Nothing else is
// touched. Answers how many were removed.
std::uint64_t remove_stale_copies(const std::filesystem::path& dir);
// The writer's pid when `name` is the temporary of one of the two copies above, nothing otherwise.
std::optional<pid_t> copy_temp_writer(std::string_view name);

}  // namespace ardeno
