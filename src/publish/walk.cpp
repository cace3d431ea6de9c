// Moving through the remote site folder.
#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "common/text.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

Warn stderr_warn() {
  return [](std::string_view line) { std::cerr << line << '\n'; };
}

Status in_time(const Walk& w) {
  if (w.deadline.passed()) return fail(w.deadline.text());
  return {};
}

// The only errors are a lost session, a passed deadline and too many entries. A folder the server
// refuses to list comes back as a success with `unreadable` set, so check that before taking the
// entries as complete.
Result<Listing> list_here(Walk& w, bool counted) {
  const std::uint64_t max = w.limits.max_entries;
  // The min keeps the unsigned subtraction from wrapping. With a bound of 100 and 30 entries
  // counted, this listing may bring 70; once the count is past 100 it may bring 0.
  const std::uint64_t most = counted ? max - std::min(w.entries, max) : max;
  const auto too_many = [&] { return fail(format_text(kTooManyEntries, {std::to_string(max)})); };
  auto listed = w.s.list(most);
  if (!listed) {
    if (w.s.lost()) return fail(std::move(listed.error()));
    return Listing{{}, std::move(listed.error())};
  }
  if (listed->too_many) return too_many();
  Listing out;
  out.entries.reserve(listed->entries.size());
  for (auto& e : listed->entries) {
    if (auto t = in_time(w); !t) return fail(std::move(t.error()));
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    if (unsendable_name(e.name) || e.name.find('/') != std::string::npos) {
      e.kind = RemoteKind::other;
      e.why = "a name with CR, LF, NUL or \"/\" cannot be sent over FTP";
      e.name = shown_name(e.name);
    }
    out.entries.push_back(std::move(e));
  }
  // Names that the server may take for one another (or one listed twice): a command naming one
  // could reach the other, so none of them is entered, fetched or deleted.
  std::unordered_map<std::string, int> alike;
  alike.reserve(out.entries.size());
  // Counting needs a pass of its own, because the first of two alike names is only known to clash
  // once the second is seen. Entries already set aside count too.
  for (const auto& e : out.entries) ++alike[loose_name(e.name)];
  for (auto& e : out.entries) {
    if (e.kind == RemoteKind::other || alike[loose_name(e.name)] < 2) continue;
    e.kind = RemoteKind::other;
    e.why = std::string(kLookAlike);
  }
  // Only entries kept above are added, so "." and ".." use up nothing of the walk's total.
  if (counted) {
    w.entries += out.entries.size();
    if (w.entries > max) return too_many();
  } else if (out.entries.size() > max) {
    return too_many();
  }
  return out;
}

// Only the server's answer loses its final slash, so `expected` must come without one.
Result<std::string> led_elsewhere(FtpSession& s, const std::string& expected) {
  auto at = s.pwd();
  if (at && without_final_slash(*at) == expected) return std::string();
  if (!at && s.lost()) return fail(std::move(at.error()));
  return at ? format_text("the server put the walk in {} instead", {*at})
            : std::string("the server would not say where it led");
}

Result<Entered> enter(Walk& w, const std::string& here, std::string_view name) {
  Entered out;
  if (auto r = w.s.cwd(name); !r) {
    if (w.s.lost()) return fail(std::move(r.error()));
    // `path` stays empty here, and the session is still in `here`.
    out.refused = r.error();
    return out;
  }
  const std::string expected = child_path(here, name);
  auto off = led_elsewhere(w.s, expected);
  if (!off) return fail(std::move(off.error()));
  if (off->empty()) {
    out.path = expected;
    return out;
  }
  out.elsewhere = std::move(*off);
  (void)w.s.cdup();
  return out;
}

}  // namespace ardeno::publish::detail
