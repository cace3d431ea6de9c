// The file layer's fault seam: a test makes the Nth system call of one kind fail with a chosen
// errno, so every writer's failure paths can be walked without a full disk or a bad drive. Unarmed,
// each wrapped call costs one relaxed atomic load.
#pragma once

#include <atomic>

namespace ardeno::file_faults {

// `list` is the opening of a folder to read its entries (common/folders.hpp).
enum class Call { open, read, write, fsync, close, rename, list, count_ };

// From now on, the nth call (1-based) of this kind fails with err; with `sticky` every later one
// of that kind fails too. Calls of other kinds succeed. nth 0 only counts.
void arm(Call call, int nth, int err, bool sticky = false);
void disarm();

// Calls of this kind made since arm().
int calls(Call call);

// Used by the layer's wrappers: the errno to fail this call with, or 0.
int take(Call call);
extern std::atomic<bool> g_armed;
inline int check(Call call) { return g_armed.load(std::memory_order_relaxed) ? take(call) : 0; }

}  // namespace ardeno::file_faults
