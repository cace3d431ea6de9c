// The clean of the remote site folder.
#include "common/text.hpp"
#include "publish/clean_int.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"
#include "site/progress.hpp"

namespace ardeno::publish::detail {

std::vector<const RemoteItem*> RemoteFolder::loosely(std::string_view name) const {
  if (!indexed_) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const RemoteEntry& e = items[i].entry;
      if (e.link_text.empty()) {
        by_loose_[loose_name(e.name)].push_back(i);
        continue;
      }
      const std::string_view text = e.link_text;
      for (auto at = text.find(" -> "); at != std::string_view::npos; at = text.find(" -> ", at + 1)) {
        auto& at_name = by_loose_[loose_name(text.substr(0, at))];
        if (at_name.empty() || at_name.back() != i) at_name.push_back(i);
      }
    }
    indexed_ = true;
  }
  std::vector<const RemoteItem*> out;
  if (auto it = by_loose_.find(loose_name(name)); it != by_loose_.end())
    for (std::size_t i : it->second) out.push_back(&items[i]);
  return out;
}

Status scan_folder(Walk& w, const std::string& here, const std::string& rel, unsigned depth, RemoteFolder& out) {
  auto listing = list_here(w);
  if (!listing) return fail(std::move(listing.error()));
  out.unreadable = std::move(listing->unreadable);
  out.items.reserve(listing->entries.size());
  for (auto& e : listing->entries) {
    if (auto t = in_time(w); !t) return t;
    RemoteItem item{std::move(e), false, {}};
    if (item.entry.kind == RemoteKind::folder && depth < kMaxRemoteDepth) {
      std::string why;
      auto child = enter(w, here, item.entry.name, why);
      if (!child) return fail(std::move(child.error()));
      if (child->empty()) {
        item.entry.kind = RemoteKind::other;
        item.entry.why = why;
      } else {
        item.scanned = true;
        if (auto r = scan_folder(w, *child, rel + item.entry.name + "/", depth + 1, item.folder); !r) return r;
        (void)w.s.cdup();
      }
    }
    out.items.push_back(std::move(item));
  }
  return {};
}

Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const RemoteFolder& folder,
                    const std::set<std::string>* saved, CleanCounts& counts, bool& emptied) {
  const auto leave = [&](const std::string& path, const std::string& why) {
    const bool stop = why.ends_with('.');
    site::emit_site_progress(w.emit, "clean", format_text("Left {} on the server: {}{}", {path, why, stop ? "" : "."}));
    if (saved) ++counts.left;
    emptied = false;
  };
  for (const auto& item : folder.items) {
    if (auto t = in_time(w); !t) return t;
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
      if (!item.folder.unreadable.empty()) {
        leave(path, format_text("its content could not be listed ({})", {item.folder.unreadable}));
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
      if (auto r = clean_folder(w, *child, path + "/", item.folder, saved, counts, child_emptied); !r) return r;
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
