// The checks of what the build writes, before the first change on the server.
#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "publish/checks_int.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"

namespace ardeno::publish::detail {

namespace {

// Whether the entry may be the one the build calls `name` on such a server; for a LIST line of a
// link, under any name the line may give it.
bool may_be_loosely(const RemoteEntry& e, std::string_view name) {
  const std::string want = loose_name(name);
  if (e.link_text.empty()) return loose_name(e.name) == want;
  const std::string_view text = e.link_text;
  for (auto at = text.find(" -> "); at != std::string_view::npos; at = text.find(" -> ", at + 1))
    if (loose_name(text.substr(0, at)) == want) return true;
  return false;
}

// The entry of `m` whose path is `rel` in the loose form, if any.
template <class Map>
typename Map::const_iterator find_loose(const Map& m, const std::string& rel) {
  const std::string want = loose_path(rel);
  for (auto it = m.begin(); it != m.end(); ++it)
    if (loose_path(it->first) == want) return it;
  return m.end();
}

}  // namespace

std::optional<std::string> in_the_way(const std::string& rel, const std::vector<RemoteItem>& site,
                                      const std::string& site_unreadable, const BackupRecord* record,
                                      std::string& unlisted, std::string& unseen) {
  const std::vector<RemoteItem>* level = &site;
  const std::string* unreadable = &site_unreadable;
  std::string folder;  // the level's path as the server names it; "" for the site folder
  const auto parts = parts_of(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!unreadable->empty()) {
      unlisted = format_text(kNotListed, {folder.empty() ? "The site folder" : folder, *unreadable});
      return std::nullopt;
    }
    const RemoteItem* found = nullptr;
    for (const auto& item : *level)
      if (may_be_loosely(item.entry, parts[i]) && (!found || item.entry.kind == RemoteKind::other)) found = &item;
    if (!found) {
      unseen = (folder.empty() ? "" : folder + "/") + parts[i];
      return std::nullopt;
    }
    const RemoteEntry& e = found->entry;
    const std::string remote = (folder.empty() ? "" : folder + "/") + e.name;
    if (e.kind == RemoteKind::other) return format_text(kNotPlainOnServer, {remote, e.why});
    if (e.kind == RemoteKind::file) {
      // A file the backup holds is deleted by the clean before the upload.
      if (!record || record->saved.contains(remote)) return std::nullopt;
      const auto missed = record->missed.find(remote);
      const std::string why = missed != record->missed.end() ? missed->second : "the backup does not hold it";
      return format_text(kNotBackedUp, {rel, remote == rel ? why : remote + ": " + why});
    }
    if (i + 1 == parts.size()) return std::nullopt;  // a folder where the build has a file: the store fails
    if (!found->scanned) {
      unlisted =
          format_text(kNotListed, {remote, format_text("it is more than {} folders deep", {std::to_string(kMaxRemoteDepth)})});
      return std::nullopt;
    }
    level = &found->children;
    unreadable = &found->unreadable;
    folder = remote;
  }
  return std::nullopt;
}

std::optional<std::string> unsaved_in_the_way(const std::string& rel, const BackupRecord& record) {
  std::string at;
  for (const auto& part : parts_of(rel)) {
    if (auto it = find_loose(record.unlisted, at); it != record.unlisted.end()) {
      const std::string folder = it->first.empty() ? "the site folder" : it->first;
      return format_text(kNotBackedUp, {rel, format_text("{} could not be listed: {}", {folder, it->second})});
    }
    at += (at.empty() ? "" : "/") + part;
    if (auto it = find_loose(record.missed, at); it != record.missed.end())
      return format_text(kNotBackedUp, {rel, it->first == rel ? it->second : it->first + ": " + it->second});
  }
  return std::nullopt;
}

std::optional<std::string> hidden_in_the_way(FtpSession& s, const std::string& site,
                                             const std::vector<std::pair<std::string, std::string>>& unseen,
                                             const BackupRecord* record) {
  std::map<std::string, bool> folder_there;
  for (const auto& [rel, first] : unseen) {
    const bool folder = std::count(first.begin(), first.end(), '/') < std::count(rel.begin(), rel.end(), '/');
    if (folder) {
      auto [it, fresh] = folder_there.try_emplace(first, false);
      if (fresh) {
        auto in = s.cwd(child_path(site, first));
        if (!in && s.lost()) return std::move(in.error());
        it->second = in.has_value();
        if (in) (void)s.cdup();
      }
      if (it->second) return format_text(kHiddenOnServer, {first, std::string(kHiddenFromListing)});
      continue;
    }
    auto there = s.has_file(rel);
    if (!there && s.lost()) return std::move(there.error());
    if (!there) {
      if (record) return format_text(kNotBackedUp, {rel, format_text(kNotSaidIfThere, {there.error()})});
      continue;  // without a backup, a server that will not say is taken at its listing
    }
    if (!*there) continue;
    if (record && !record->saved.contains(rel)) return format_text(kNotBackedUp, {rel, std::string(kHiddenFromListing)});
    return format_text(kHiddenOnServer, {rel, std::string(kHiddenFromListing)});
  }
  return std::nullopt;
}

}  // namespace ardeno::publish::detail
