// The drive and folder listings behind the page's own folder picker, and making a new folder.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "ingest/ingest.hpp"
#include "ingest/ingest_int.hpp"
#include "media/kinds.hpp"

namespace ardeno::ingest {

namespace fs = std::filesystem;

namespace {

// Undoes the kernel's escapes of mountinfo fields: a backslash and three octal digits.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    // The bound on i + 3 keeps the three digit reads inside the field. "\040" gives 0, 4 and 0, so
    // 4 << 3 = 32, a space. A backslash without three octal digits after it is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Undoes udev's escapes of /dev/disk/by-label names: "\x20" and the like.
std::string unescape_hex(std::string_view name) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The two digits are read only when the name is long enough to hold them. "\x20" becomes 2 *
    // 16 + 0 = 32, a space; a sequence that does not fit this shape is kept literally.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 && hex(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

// A run of spaces or tabs counts as one separator, so no empty field is produced and field numbers
// stay stable. The pieces are views into `line`, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// HOME wins when it is an absolute path; unset, empty or relative, it gives way to the user's
// passwd entry, held to the same test. With neither, the drive list has no "Home" entry.
std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

// Canonical device node -> file system label.
std::map<std::string, std::string> disk_labels() {
  std::map<std::string, std::string> out;
  const fs::path folder("/dev/disk/by-label");
  auto entries = list_folder(folder);
  if (!entries) return out;
  for (const ardeno::FolderEntry& e : *entries) {
    std::error_code ec;
    // Entries here are links to device nodes. Resolving them gives keys such as "/dev/sdb1", the
    // same form list_drives looks up after resolving a mount's source. A link that does not
    // resolve is skipped and the other labels are kept.
    const fs::path node = fs::canonical(folder / e.name, ec);
    if (ec) continue;
    out[node.string()] = utf8_lossy(unescape_hex(e.name));
  }
  return out;
}

// The disk's own "removable" flag; a partition asks the disk it belongs to.
bool removable_device(std::string_view device) {
  std::error_code ec;
  // The "major:minor" entry is itself a link, so it has to be resolved before its parent means
  // anything: for a partition the real folder ends in something like "sdb/sdb1", and one step up
  // is the disk that holds the flag. A device without an entry here counts as not removable.
  fs::path dev = fs::canonical(fs::path("/sys/dev/block") / std::string(device), ec);
  if (ec) return false;
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  auto flag = read_file(dev / "removable", 64);
  return flag && !flag->empty() && (*flag)[0] == '1';
}

std::string last_component(std::string_view mount_point) {
  const fs::path p{std::string(mount_point)};
  const std::string name = p.filename().string();
  // The mount point "/" has no last component, so it is shown as "/" rather than with an empty
  // label.
  return name.empty() ? std::string(mount_point) : utf8_lossy(name);
}

struct DirCounts {
  std::uint64_t media = 0;
  bool has_subdirs = false;
};

// One level only: a folder with many large sub-folders costs one read each, never a walk.
DirCounts count_inside(const fs::path& dir) {
  DirCounts c;
  WalkOptions opts;
  opts.follow_top = false;
  auto entries = list_folder(dir, opts);
  // A folder that cannot be read counts as empty, so it still appears in its parent's listing
  // instead of making that listing fail.
  if (!entries) return c;
  for (const ardeno::FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) c.has_subdirs = true;
    else if (e.kind == EntryKind::file && media::is_supported_media(fs::path(e.name)))
      ++c.media;
  }
  return c;
}

// Keeps a new folder directly inside its parent: a slash or ".." would lead elsewhere. A NUL byte
// is refused because the system call would end the path there and create a folder with a shorter
// name.
bool valid_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- drives ---------------------------------------------------------------------------------------

ojson to_json(const DriveInfo& d) {
  ojson j = ojson::object();
  j["label"] = d.label;
  j["path"] = d.path;
  j["removable"] = d.removable;
  return j;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  const auto f = split_spaces(line);
  // Six fixed fields and the "-" make seven, which also covers the fixed indexes used below.
  if (f.size() < 7) return std::nullopt;
  // The optional fields vary in number, so the type and source are found relative to the "-". In
  // "36 35 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw" the search starts at "shared:1" (6)
  // and stops at 7, leaving "vfat" at 8 and "/dev/sdb1" at 9.
  std::size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 2 >= f.size()) return std::nullopt;
  if (f[2].find(':') == std::string_view::npos) return std::nullopt;
  MountEntry m;
  m.device = std::string(f[2]);
  m.root = unescape_octal(f[3]);
  m.mount_point = unescape_octal(f[4]);
  m.fs_type = unescape_octal(f[dash + 1]);
  m.source = unescape_octal(f[dash + 2]);
  if (m.mount_point.empty() || m.mount_point[0] != '/') return std::nullopt;
  return m;
}

bool is_pseudo_file_system(std::string_view fs_type) {
  // Names are compared whole, so "fuse.portal" is dropped while another "fuse." type is still
  // offered. The array size must equal the number of names: a larger one would add empty names
  // that match an empty type.
  static constexpr std::array<std::string_view, 30> kPseudo = {
      "proc",      "sysfs",     "devtmpfs",   "devpts",   "tmpfs",       "ramfs",     "cgroup",   "cgroup2",
      "mqueue",    "debugfs",   "tracefs",    "securityfs", "pstore",    "bpf",       "configfs", "fusectl",
      "hugetlbfs", "autofs",    "binfmt_misc", "efivarfs", "nsfs",       "rpc_pipefs", "selinuxfs", "squashfs",
      "nfsd",      "overlay",   "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse", "rootfs"};
  return std::find(kPseudo.begin(), kPseudo.end(), fs_type) != kPseudo.end();
}

bool is_system_mount_point(std::string_view mp) {
  const auto under = [&](std::string_view top) {
    // The character after the prefix must be a slash, so "/dev/shm" is under "/dev" but "/device"
    // is not.
    return mp == top || (mp.starts_with(top) && mp.size() > top.size() && mp[top.size()] == '/');
  };
  // Tested before the general list, because removable media are commonly mounted below /run/media
  // while the rest of /run is hidden.
  if (under("/run")) return !under("/run/media");
  return under("/proc") || under("/sys") || under("/dev") || under("/boot") || under("/snap") ||
         under("/var/lib/docker") || under("/var/snap");
}

std::vector<MountEntry> drive_mounts(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t nl = mountinfo.find('\n', pos);
    if (nl == std::string_view::npos) nl = mountinfo.size();
    const std::string_view line = mountinfo.substr(pos, nl - pos);
    // Steps past the newline. A last line without one ends at the text's size, so this moves
    // beyond it and the loop stops.
    pos = nl + 1;
    auto m = parse_mountinfo_line(line);
    if (!m || is_pseudo_file_system(m->fs_type) || is_system_mount_point(m->mount_point)) continue;
    // A later mount on the same point hides the earlier one: list the point once, where it was first.
    auto same = std::find_if(out.begin(), out.end(), [&](const MountEntry& e) { return e.mount_point == m->mount_point; });
    if (same != out.end()) *same = std::move(*m);
    else out.push_back(std::move(*m));
  }
  return out;
}

std::vector<DriveInfo> list_drives() {
  std::vector<DriveInfo> out;
  const auto home = home_folder();
  if (home) out.push_back({"Home", utf8_lossy(*home), false});
  auto info = read_file("/proc/self/mountinfo", 16u << 20);
  // Without the mount table the answer is still useful: it holds Home when that is known.
  if (!info) return out;
  const auto labels = disk_labels();
  for (const MountEntry& m : drive_mounts(*info)) {
    if (!is_folder_at(m.mount_point)) continue;
    if (home && m.mount_point == *home) continue;  // already first, as Home
    DriveInfo d;
    std::error_code ec;
    // Only a source under /dev can have a disk label. Others, and nodes that do not resolve, leave
    // the path empty or set `ec`, and the mount point's folder name becomes the label.
    const fs::path node = m.source.starts_with("/dev/") ? fs::canonical(m.source, ec) : fs::path();
    const auto label = ec || node.empty() ? labels.end() : labels.find(node.string());
    d.label = label != labels.end() ? label->second : last_component(m.mount_point);
    // The lossy text is for the answer only; the folder and home checks above use the original
    // bytes, which a replaced character would no longer match.
    d.path = utf8_lossy(m.mount_point);
    d.removable = removable_device(m.device);
    out.push_back(std::move(d));
  }
  return out;
}

// ---- folders --------------------------------------------------------------------------------------

ojson to_json(const FolderListing& l) {
  ojson dirs = ojson::array();
  for (const FolderEntry& e : l.dirs) {
    ojson j = ojson::object();
    // An ordered object keeps insertion order, so the sorted key order here and below comes from
    // the order of these statements.
    j["has_subdirs"] = e.has_subdirs;
    j["media_count"] = e.media_count;
    j["name"] = e.name;
    j["path"] = e.path;
    dirs.push_back(std::move(j));
  }
  ojson j = ojson::object();
  j["dirs"] = std::move(dirs);
  j["media_here"] = l.media_here;
  // A missing parent is written as null, so the key is present in every listing.
  j["parent"] = l.parent ? ojson(*l.parent) : ojson(nullptr);
  j["path"] = l.path;
  return j;
}

Result<FolderListing> list_dirs(std::string_view path_text_in) {
  const std::string text(path_text_in);
  const fs::path dir(text);
  if (text.empty() || !is_folder_at(dir)) return fail(format_text("Not a folder: {}", {text}));
  auto entries = list_folder(dir);
  if (!entries) return fail(format_text("{}: {}", {text, entries.error()}));
  FolderListing l;
  l.path = text;
  for (const ardeno::FolderEntry& e : *entries) {
    // Tested before the kind, so a dot-named media file is left out of `media_here` just as a
    // dot-named folder is left out of `dirs`.
    if (e.name.starts_with('.')) continue;
    if (e.kind == EntryKind::folder) {
      const fs::path sub = dir / e.name;
      const DirCounts c = count_inside(sub);
      l.dirs.push_back({utf8_lossy(e.name), path_text(sub), c.media, c.has_subdirs});
    } else if (e.kind == EntryKind::file && media::is_supported_media(fs::path(e.name))) {
      ++l.media_here;
    }
  }
  // Stable, so names that differ only in case, such as "Photos" and "photos", keep the order in
  // which the folder was read.
  std::stable_sort(l.dirs.begin(), l.dirs.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return unicode_lower(a.name) < unicode_lower(b.name);
  });
  // A trailing slash would make parent_path return the same folder: "/media/card/" gives
  // "/media/card", while the normalised text gives "/media". The root is its own parent_path and a
  // relative name such as "photos" has an empty one; both are listed without a parent.
  const std::string plain = detail::folder_form(text);
  const fs::path parent = fs::path(plain).parent_path();
  if (plain != "/" && !parent.empty()) l.parent = path_text(parent);
  return l;
}

Result<std::string> create_dir(std::string_view parent, std::string_view name) {
  // Only valid UTF-8 is trimmed; other bytes are used unchanged. The name is checked after
  // trimming, so one made only of spaces is refused as empty.
  const std::string_view trimmed = is_valid_utf8(name) ? trim_unicode(name) : name;
  if (!valid_component(trimmed)) return fail(format_text("Not a folder name: {}", {trimmed}));
  const fs::path target = fs::path(std::string(parent)) / std::string(trimmed);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(os_error_text(ec));
  return path_text(target);
}

}  // namespace ardeno::ingest
