// The clean of the remote site folder.
#include "common/text.hpp"
#include "publish/clean_int.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"
#include "site/progress.hpp"

namespace ardeno::publish::detail {

// The index is built once, at the first call, and is not renewed, so `items` must be complete by
// then: an item added later would not be found. It holds positions rather than pointers, and the
// pointers answered last only while `items` stays as it is.
std::vector<const RemoteItem*> RemoteFolder::loosely(std::string_view name) const {
  if (!indexed_) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const RemoteEntry& e = items[i].entry;
      if (e.link_text.empty()) {
        by_loose_[loose_name(e.name)].push_back(i);
        continue;
      }
      const std::string_view text = e.link_text;
      // A name may itself contain " -> ", so each place where the line could be cut gives a
      // candidate: "a -> b -> c" is indexed under "a" and under "a -> b".
      for (auto at = text.find(" -> "); at != std::string_view::npos; at = text.find(" -> ", at + 1)) {
        auto& at_name = by_loose_[loose_name(text.substr(0, at))];
        // Positions only grow, so a look at the last one is enough to keep an item from standing
        // twice under one loose name.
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

// Expects the session to stand in `here` already, and recurses depth first, filling `out` as it
// goes. On an error `out` is incomplete and must not be cleaned from.
Status scan_folder(Walk& w, const std::string& here, const std::string& rel, unsigned depth, RemoteFolder& out) {
  auto listing = list_here(w);
  if (!listing) return fail(std::move(listing.error()));
  out.unreadable = std::move(listing->unreadable);
  out.items.reserve(listing->entries.size());
  for (auto& e : listing->entries) {
    if (auto t = in_time(w); !t) return t;
    RemoteItem item{std::move(e), false, {}};
    // A folder met at the depth limit is still recorded, but with `scanned` false, which the clean
    // takes as content unknown.
    if (item.entry.kind == RemoteKind::folder && depth < kMaxRemoteDepth) {
      // `rel` is "" or ends in "/", so names are appended directly: "images" in the site folder
      // gives the child the rel "images/".
      const std::string path = rel + item.entry.name;
      auto child = enter(w, here, item.entry.name);
      if (!child) return fail(std::move(child.error()));
      // A server that put the walk elsewhere may do so to the upload too, after the clean.
      if (!child->elsewhere.empty()) return fail(format_text(kNotPlainOnServer, {path, child->elsewhere}));
      // A folder that refuses entry becomes `other`, so the clean leaves it and a build path
      // leading through it stops the publish.
      if (child->path.empty()) {
        item.entry.kind = RemoteKind::other;
        item.entry.why = child->refused;
      } else {
        item.scanned = true;
        if (auto r = scan_folder(w, child->path, path + "/", depth + 1, item.folder); !r) return r;
        (void)w.s.cdup();
      }
    }
    out.items.push_back(std::move(item));
  }
  return {};
}

namespace {

void removed(Walk& w, CleanCounts& counts) {
  ++counts.deleted;
  if (counts.deleted % 20 == 0)
    site::emit_site_progress(w.emit, "clean",
                             format_text("Removed {} old files...", {std::to_string(counts.deleted)}));
}

// Counts the deletions in the current folder (`rel`) that its listing now confirms; the others may
// still be there. Answers whether every one is confirmed.
Result<bool> confirm_removals(Walk& w, const std::string& rel, const std::vector<const RemoteItem*>& deleted,
                              CleanCounts& counts, StillThere& still) {
  auto after = list_here(w, false);
  if (!after) return fail(std::move(after.error()));
  // Without a readable listing no deletion counts, and each file goes into `still` without a size,
  // since no listing gave one.
  if (!after->unreadable.empty()) {
    site::emit_site_progress(
        w.emit, "clean",
        format_text(kRemovalsUnconfirmed, {rel.empty() ? "the site folder" : rel.substr(0, rel.size() - 1),
                                           after->unreadable}));
    for (const RemoteItem* item : deleted) still[rel + item->entry.name] = std::nullopt;
    return false;
  }
  std::unordered_map<std::string_view, const RemoteEntry*> listed;
  listed.reserve(after->entries.size());
  for (const auto& e : after->entries) listed.emplace(e.name, &e);
  bool all = true;
  for (const RemoteItem* item : deleted) {
    if (auto t = in_time(w); !t) return fail(std::move(t.error()));
    const std::string path = rel + item->entry.name;
    const auto it = listed.find(item->entry.name);
    if (it == listed.end()) {
      removed(w, counts);
      continue;
    }
    site::emit_site_progress(w.emit, "clean",
                             format_text("Left {} on the server: {}.", {path, std::string(kStillListed)}));
    // The size comes from this new listing, not from the scan, so a later comparison uses the
    // latest one known.
    still[path] = it->second->size;
    all = false;
  }
  return all;
}

}  // namespace

// Works depth first with the session in `here`, naming entries by their bare name. The caller sets
// `emptied` to true beforehand; here it is only ever cleared.
Status clean_folder(Walk& w, const std::string& here, const std::string& rel, const RemoteFolder& folder,
                    const BackupRecord* record, CleanCounts& counts, StillThere& still, bool& emptied) {
  // A reason that already ends in a full stop, such as a server's "550 Permission denied.", does
  // not get a second one.
  const auto leave = [&](const std::string& path, const std::string& why) {
    const bool stop = why.ends_with('.');
    site::emit_site_progress(w.emit, "clean",
                             format_text("Left {} on the server: {}{}", {path, why, stop ? "" : "."}));
    emptied = false;
  };
  std::vector<const RemoteItem*> deleted;
  for (const auto& item : folder.items) {
    if (auto t = in_time(w); !t) return t;
    const RemoteEntry& e = item.entry;
    const std::string path = rel + e.name;
    if (e.kind == RemoteKind::other) {
      leave(path, e.why);
      if (record) ++counts.left;
      continue;
    }
    if (e.kind == RemoteKind::folder) {
      // A folder whose content is unknown stays as it is.
      std::string why;
      // `scanned` is tested first: an unscanned folder has no items and no `unreadable` text, so
      // it would otherwise pass for an empty one and be removed.
      if (!item.scanned) why = format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)});
      else if (!item.folder.unreadable.empty())
        why = format_text("its content could not be listed ({})", {item.folder.unreadable});
      if (!why.empty()) {
        leave(path, why);
        if (record) ++counts.left;
        continue;
      }
      auto child = enter(w, here, e.name);
      if (!child) return fail(std::move(child.error()));
      // The scan ends the publish when the walk is put elsewhere; here, where files may already be
      // gone, the folder is only left.
      if (child->path.empty()) {
        leave(path, child->refused.empty() ? child->elsewhere : child->refused);
        if (record) ++counts.left;
        continue;
      }
      // Each child gets its own flag, so something left in one folder does not keep its emptied
      // siblings from being removed.
      bool child_emptied = true;
      if (auto r = clean_folder(w, child->path, path + "/", item.folder, record, counts, still, child_emptied); !r)
        return r;
      (void)w.s.cdup();
      // The removal is sent only for an emptied child. If it is refused, this folder is not empty
      // either, and so its parents stay too.
      if (!child_emptied || !w.s.rmd(e.name)) emptied = false;
      continue;
    }
    if (record) {
      const auto saved = record->saved.find(path);
      if (saved == record->saved.end()) {
        leave(path, "it is not in the backup");
        ++counts.left;
        still[path] = e.size;
        continue;
      }
      // Right before the deletion: another writer may have changed the file since the backup.
      auto same = same_as_saved(w.s, e.name, e.size, saved->second, false);
      if (!same) return fail(std::move(same.error()));
      if (same->state != SameAsSaved::same) {
        leave(path, same->why);
        ++(same->state == SameAsSaved::changed ? counts.changed : counts.left);
        // A changed file has a size just read; otherwise the scan's size is kept, which may be
        // absent.
        still[path] = same->state == SameAsSaved::changed ? std::optional<std::uint64_t>(same->now) : e.size;
        continue;
      }
    }
    // A refused deletion is only warned about, and the file is noted in `still` so that the
    // upload's guard checks it before writing over it.
    if (auto d = w.s.dele(e.name); !d) {
      if (w.s.lost()) return d;
      w.warn(format_text("clean: failed to delete {}: {}", {e.name, d.error()}));
      emptied = false;
      still[path] = e.size;
      continue;
    }
    // A success reply is not yet counted; the pointer stays valid because the scanned folder is
    // const here.
    deleted.push_back(&item);
  }
  // One listing confirms all deletions of this folder together, and none is asked for when nothing
  // was deleted.
  if (!deleted.empty()) {
    auto all = confirm_removals(w, rel, deleted, counts, still);
    if (!all) return fail(std::move(all.error()));
    if (!*all) emptied = false;
  }
  return {};
}

}  // namespace ardeno::publish::detail
