// Reading FTP folder listings: MLSD's facts, and the Unix form of LIST that servers without MLSD give.
// Private to src/publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardeno::publish::detail {

// What a folder listing says an entry is. Only a plain folder is ever entered and only a plain file
// fetched or deleted; a link, or anything the listing cannot tell, is left where it is.
enum class RemoteKind { file, folder, other };

struct RemoteEntry {
  std::string name;
  RemoteKind kind = RemoteKind::other;
  std::optional<std::uint64_t> size;  // as listed: a hint, never trusted as a bound
  std::string why;                    // for `other`: why it is left alone
  // A LIST line of a link: "name -> target". The name is the text before one of its " -> ", but
  // which one only another listing can tell, since a name may itself hold " -> ".
  std::string link_text;
};

// Whether the entry may be the one called `name`: its name, or for a LIST line of a link, any text
// before a " -> " of that line.
bool may_be_named(const RemoteEntry& e, std::string_view name);

// One line of an MLSD listing ("type=file;size=3; name"); none for a line that names no entry of the
// folder (its own "cdir" and "pdir" lines, or a line that is not a listing line).
std::optional<RemoteEntry> parse_mlsd_line(std::string_view line);
// One line of a Unix-style LIST listing ("drwxr-xr-x 2 u g 4096 Jan  1 12:00 name"); none for a line
// of another form (such as "total 12").
std::optional<RemoteEntry> parse_list_line(std::string_view line);

// MLSD's entries with each kind confirmed by the same folder's LIST lines (none: LIST failed with
// `list_error`). Some servers describe a link in MLSD by what it points at, while their Unix LIST
// marks it "l"; so a folder or file stays one only when a LIST line of the same name says the same.
// Everything else is left alone as `other`: a link, an entry that LIST does not show or shows as
// something else (a DOS-form LIST matches nothing), and an entry that only LIST shows. A size that
// MLSD leaves out is taken from LIST.
std::vector<RemoteEntry> confirm_kinds(std::vector<RemoteEntry> mlsd, const std::vector<std::string>* list_lines,
                                       std::string_view list_error);

}  // namespace ardeno::publish::detail
