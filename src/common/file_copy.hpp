// Copying one regular file into place: the copy is written beside its target and renamed over it,
// so a reader of the target sees the old file or the whole new one, never a part.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace ardeno {

// Copies the regular file `from` (following links) to `to`, replacing a file of that name. The
// copy keeps the permission bits and the modification time. Anything but a regular file is
// refused without being read, so a FIFO cannot block the caller. `durable` flushes the copy to
// disk before the rename. The error is the system's text.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to, bool durable = false);

}  // namespace ardeno
