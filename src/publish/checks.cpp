// The checks of what the build writes, before the first change on the server.
#include <algorithm>
#include <map>
#include <memory>

#include "common/text.hpp"
#include "publish/checks_int.hpp"
#include "publish/names_int.hpp"
#include "publish/texts_int.hpp"

namespace ardeno::publish::detail {

LooseRecord::LooseRecord(const BackupRecord& r) {
  // The first path in byte order stands for all that read alike.
  for (const auto& entry : r.missed) missed.emplace(loose_path(entry.first), &entry);
  for (const auto& entry : r.unlisted) unlisted.emplace(loose_path(entry.first), &entry);
}

std::optional<std::string> in_the_way(FtpSession& s, const std::string& rel, const RemoteFolder& site,
                                      const BackupRecord* record, std::string& unlisted, std::string& unseen) {
  const RemoteFolder* level = &site;
  std::string folder;  // the level's path as the server names it; "" for the site folder
  const auto parts = parts_of(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!level->unreadable.empty()) {
      unlisted = format_text(kNotListed, {folder.empty() ? "The site folder" : folder, level->unreadable});
      return std::nullopt;
    }
    // Of the entries the name may reach, one the walk leaves alone decides.
    const RemoteItem* found = nullptr;
    for (const RemoteItem* item : level->loosely(parts[i]))
      if (!found || item->entry.kind == RemoteKind::other) found = item;
    if (!found) {
      unseen = (folder.empty() ? "" : folder + "/") + parts[i];
      return std::nullopt;
    }
    const RemoteEntry& e = found->entry;
    const std::string remote = (folder.empty() ? "" : folder + "/") + e.name;
    if (e.kind == RemoteKind::other) return format_text(kNotPlainOnServer, {remote, e.why});
    if (e.kind == RemoteKind::file) {
      // A file the backup holds is deleted by the clean before the upload, while it is still the one
      // saved: the scan's listing is fresh, and one another writer changed stops the publish now.
      if (!record) return std::nullopt;
      if (const auto saved = record->saved.find(remote); saved != record->saved.end()) {
        auto same = same_as_saved(s, remote, e.size, saved->second, true);
        if (!same) return std::move(same.error());
        if (same->state == SameAsSaved::changed)
          return format_text(kChangedBeforeAnyChange,
                             {remote, std::to_string(same->now), std::to_string(saved->second)});
        if (same->state == SameAsSaved::unknown) return format_text(kNotBackedUp, {rel, same->why});
        return std::nullopt;
      }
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
    level = &found->folder;
    folder = remote;
  }
  return std::nullopt;
}

std::optional<std::string> unsaved_in_the_way(const std::string& rel, const LooseRecord& loose) {
  std::string at;
  for (const auto& part : parts_of(rel)) {
    if (auto it = loose.unlisted.find(loose_path(at)); it != loose.unlisted.end()) {
      const auto& [folder, why] = *it->second;
      return format_text(kNotBackedUp,
                         {rel, format_text("{} could not be listed: {}", {folder.empty() ? "the site folder" : folder, why})});
    }
    at += (at.empty() ? "" : "/") + part;
    if (auto it = loose.missed.find(loose_path(at)); it != loose.missed.end()) {
      const auto& [path, why] = *it->second;
      return format_text(kNotBackedUp, {rel, path == rel ? why : path + ": " + why});
    }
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

StoreGuard unchanged_since_backup(FtpSession& s, const BackupRecord& record, const StillThere& still) {
  // The server's paths by their loose form, as the build's names may reach them.
  auto by_loose = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& [path, size] : still) by_loose->emplace(loose_path(path), path);
  return [&s, &record, &still, by_loose](const std::string& rel, std::string_view name) -> Status {
    const auto it = by_loose->find(loose_path(rel));
    if (it == by_loose->end()) return {};
    const std::string& path = it->second;
    const auto saved = record.saved.find(path);
    if (saved == record.saved.end()) {
      // The checks before the clean stopped any such path; a server that lists it only now is not
      // written over either.
      return fail(format_text(kNotBackedUpMidway, {rel, "the backup does not hold it"}));
    }
    auto same = same_as_saved(s, name, still.at(path), saved->second, false);
    if (!same) return fail(std::move(same.error()));
    if (same->state == SameAsSaved::changed)
      return fail(format_text(kChangedMidway, {path, std::to_string(same->now), std::to_string(saved->second)}));
    if (same->state == SameAsSaved::unknown) return fail(format_text(kNotBackedUpMidway, {rel, same->why}));
    return {};
  };
}

}  // namespace ardeno::publish::detail
