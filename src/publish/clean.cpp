// The clean of the remote site folder.
#include "common/text.hpp"
#include "publish/clean_int.hpp"
#include "publish/texts_int.hpp"
#include "site/progress.hpp"

namespace ardeno::publish::detail {

Status scan_folder(Walk& w, const std::string& here, unsigned depth, std::vector<RemoteItem>& out,
                   std::string& unreadable) {
  auto listing = list_here(w);
  if (!listing) return fail(std::move(listing.error()));
  unreadable = std::move(listing->unreadable);
  for (auto& e : listing->entries) {
    RemoteItem item{std::move(e), false, {}, {}};
    if (item.entry.kind == RemoteKind::folder && depth < kMaxRemoteDepth) {
      std::string why;
      auto child = enter(w, here, item.entry.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        item.entry.kind = RemoteKind::other;
        item.entry.why = why;
      } else {
        item.scanned = true;
        if (auto r = scan_folder(w, *child, depth + 1, item.children, item.unreadable); !r) return r;
        (void)w.s.cdup();
      }
    }
    out.push_back(std::move(item));
  }
  return {};
}

Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const std::vector<RemoteItem>& items,
                    const std::set<std::string>* saved, CleanCounts& counts, bool& emptied) {
  const auto leave = [&](const std::string& path, const std::string& why) {
    const bool stop = why.ends_with('.');
    site::emit_site_progress(w.emit, "clean", format_text("Left {} on the server: {}{}", {path, why, stop ? "" : "."}));
    if (saved) ++counts.left;
    emptied = false;
  };
  for (const auto& item : items) {
    const RemoteEntry& e = item.entry;
    const std::string path = rel + e.name;
    if (e.kind == RemoteKind::other) {
      leave(path, e.why);
      continue;
    }
    if (e.kind == RemoteKind::folder) {
      // A folder whose content is unknown stays as it is.
      if (!item.scanned) {
        leave(path, format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)}));
        continue;
      }
      if (!item.unreadable.empty()) {
        leave(path, format_text("its content could not be listed ({})", {item.unreadable}));
        continue;
      }
      std::string why;
      auto child = enter(w, here, e.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        leave(path, why);
        continue;
      }
      bool child_emptied = true;
      if (auto r = clean_folder(w, *child, path + "/", item.children, saved, counts, child_emptied); !r) return r;
      (void)w.s.cdup();
      if (child_emptied) (void)w.s.rmd(e.name);
      else emptied = false;
      continue;
    }
    if (saved && !saved->contains(path)) {
      leave(path, "it is not in the backup");
      continue;
    }
    if (auto d = w.s.dele(e.name); !d) {
      if (w.s.lost()) return d;
      w.warn(format_text("clean: failed to delete {}: {}", {e.name, d.error()}));
      emptied = false;
      continue;
    }
    ++counts.deleted;
    if (counts.deleted % 20 == 0)
      site::emit_site_progress(w.emit, "clean", format_text("Removed {} old files...", {std::to_string(counts.deleted)}));
  }
  return {};
}

}  // namespace ardeno::publish::detail
