// Ingest and export: listing what a memory card or folder holds for import, copying the chosen files
// into the library's storage (optionally stamping an IPTC template into the copies) and cataloguing
// exactly those copies, copying originals out to a folder, and the drive and folder listings of the
// page's own folder picker.
//
// Copies never replace anything: each is written under a temporary name and published under the
// file's own name or the next free "{stem} ({n}).{ext}", also when two copies race for one name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/records.hpp"
#include "common/result.hpp"
#include "scanner/scanner.hpp"

namespace ardeno::ingest {

// The command's answer: one JSON object, keys in this order, every key present and none null.
struct ExportResult {
  std::uint64_t copied = 0;
  std::uint64_t failed = 0;
};

struct IngestResult {
  std::uint64_t copied = 0;
  std::uint64_t failed = 0;
  std::string dest;
  bool cancelled = false;
  std::vector<std::string> paths;
};

ojson to_json(const ExportResult& r);
ojson to_json(const IngestResult& r);

using ojson = nlohmann::ordered_json;

// ---- the preview of a card or folder -----------------------------------------------------------

struct IngestCandidate {
  std::string path;      // text of the full path, U+FFFD for bytes that are not UTF-8
  std::string filename;  // the same for the last component
  std::uint64_t size_bytes = 0;         // 0 when the file's status could not be had
  std::optional<std::string> modified;  // local time "%Y-%m-%d %H:%M"
  bool is_video = false;
  bool is_pdf = false;
  bool duplicate = false;  // the catalogue holds a photo of the same file name and size
};

// {path, filename, size_bytes, modified, is_video, is_pdf, duplicate} in this order.
ojson to_json(const IngestCandidate& c);

// Every supported media file under source_dir (links not followed, except source_dir itself), by
// file name in byte order, the walk's order among equal names. Never fails: what cannot be read is
// left out. Writes nothing.
std::vector<IngestCandidate> ingest_preview(const std::filesystem::path& source_dir);

// ---- the copy ----------------------------------------------------------------------------------

// The process-wide cancel flag: `ingest_cancel` sets it; a copy run clears it once its folder exists
// and tests it before each file.
std::atomic<bool>& cancel_flag();

// The fields of a saved IPTC template: none when the id is none, or when the saved text is not a
// JSON object. Fails with "IPTC template not found" when no saved template has the id.
Result<std::optional<nlohmann::json>> template_fields(std::optional<std::int64_t> template_id);

// The folder a run copies into: dest_root joined with the trimmed subfolder (an absolute subfolder
// replaces the root; an empty one leaves the root with a "/" at its end).
std::filesystem::path destination_folder(std::string_view dest_root, std::string_view subfolder);

// Copies each of `files` (in order) into the destination folder under a free name, stamping
// `fields` into JPEG copies, with one "ingest-progress" event before each file and one after the
// last, and stops before the next file once the cancel flag is set. Fails only when the folder
// cannot be created ("create {}: {}"); per-file failures are counted and printed.
Result<IngestResult> ingest_run(const EventEmit& emit, const std::optional<nlohmann::json>& fields,
                                std::string_view dest_root, std::string_view subfolder,
                                const std::vector<std::string>& files);

// Makes dest_root a source when no source has that folder (compared with repeated and trailing
// slashes ignored), then catalogues exactly `paths` through the source scan and answers the
// source's id. Fails with the database's or the scan's error text; a source added stays.
Result<std::int64_t> ingest_index(const EventEmit& emit, const std::vector<std::string>& paths,
                                  std::string_view dest_root);

// ---- export ------------------------------------------------------------------------------------

// Copies the original of each photo (in order, repeats included) into `dest` under a free name.
// Fails with "Not a folder: {}" when dest is not an existing folder; every other failure is a photo
// counted in `failed` (a failed copy also prints "export copy failed {}: {}").
Result<ExportResult> export_photos(std::string_view dest, const std::vector<std::int64_t>& photo_ids);

// ---- drive and folder pickers ------------------------------------------------------------------

struct DriveInfo {
  std::string label;
  std::string path;
  bool removable = false;
};
ojson to_json(const DriveInfo& d);  // {label, path, removable}

// One line of /proc/self/mountinfo, with the octal escapes (\040 and the like) undone.
struct MountEntry {
  std::string device;       // "major:minor"
  std::string root;         // the folder of the file system mounted here; not "/" for a bind mount
  std::string mount_point;
  std::string fs_type;
  std::string source;       // "/dev/sdb1", "tmpfs", ...
};

// Parses one line; none for a line that does not have the kernel's shape.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);
// File systems of the kernel's own (proc, sysfs, tmpfs, cgroup, ...) and read-only package images,
// which hold no photos.
bool is_pseudo_file_system(std::string_view fs_type);
// Where a mount point shows no user folders (/proc, /sys, /dev, /run except /run/media, /boot).
bool is_system_mount_point(std::string_view mount_point);

// The mounted file systems worth offering, in mountinfo order: pseudo file systems and system mount
// points left out, a mount point mounted over again listed once. Pure, for tests.
std::vector<MountEntry> drive_mounts(std::string_view mountinfo);

// "Home" first when the home folder is known, then each mounted file system that is an existing
// folder: its file system label (from /dev/disk/by-label) or its folder's name as label, removable
// from sysfs. Never fails.
std::vector<DriveInfo> list_drives();

struct FolderEntry {
  std::string name;
  std::string path;
  std::uint64_t media_count = 0;  // supported media files directly inside
  bool has_subdirs = false;
};

struct FolderListing {
  std::string path;  // as the caller gave it
  std::optional<std::string> parent;
  std::vector<FolderEntry> dirs;
  std::uint64_t media_here = 0;
};
// {dirs, media_here, parent, path}, each entry {has_subdirs, media_count, name, path}: sorted keys.
ojson to_json(const FolderListing& l);

// The sub-folders of one folder (dot names left out, links ignored) by case-insensitive name, each
// with its media files counted one level down. Fails with "Not a folder: {}" or "{}: {}".
Result<FolderListing> list_dirs(std::string_view path);

// Creates the folder `name` (trimmed) in parent, with missing parents; an existing folder is no
// failure. `name` must be one path component: "", ".", ".." and names holding "/" are refused with
// "Not a folder name: {}". Answers the new folder's path.
Result<std::string> create_dir(std::string_view parent, std::string_view name);

}  // namespace ardeno::ingest
