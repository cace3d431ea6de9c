/*
 * Counts calls by kind while armed and decides which of them fail; arm() sets the plan that take()
 * follows.
 */
#include "common/file_faults.hpp"

#include <atomic>

namespace ardeno::file_faults {

namespace {

constexpr int kKinds = static_cast<int>(Call::count_);

std::atomic<int> g_seen[kKinds];
std::atomic<int> g_kind{-1};
std::atomic<int> g_nth{0};
std::atomic<int> g_err{0};
std::atomic<bool> g_sticky{false};

}  // namespace

std::atomic<bool> g_armed{false};

void arm(Call call, int nth, int err, bool sticky) {
  // Lowered first and raised last, so check() passes calls by while the plan is half set.
  g_armed.store(false);
  for (auto& s : g_seen) s.store(0);
  g_kind.store(static_cast<int>(call));
  g_nth.store(nth);
  g_err.store(err);
  g_sticky.store(sticky);
  g_armed.store(true);
}

void disarm() {
  g_armed.store(false);
  g_kind.store(-1);
}

int calls(Call call) { return g_seen[static_cast<int>(call)].load(); }

int take(Call call) {
  const int kind = static_cast<int>(call);
  const int n = g_seen[kind].fetch_add(1) + 1;
  if (kind != g_kind.load() || g_nth.load() <= 0) return 0;
  // With nth 3, only the third call fails, or with sticky the third and later ones.
  if (n == g_nth.load() || (g_sticky.load() && n > g_nth.load())) return g_err.load();
  return 0;
}

}  // namespace ardeno::file_faults
