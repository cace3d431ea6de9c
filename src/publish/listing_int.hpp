// Reading FTP folder listings: MLSD's facts, and the Unix form of LIST that servers without MLSD give.
// Private to src/publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "publish/limits_int.hpp"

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

// Reads one listing (MLSD's or LIST's) as its bytes arrive: one entry a line, and no more than `most`
// entries held; past them the rest is not read. Until the listing ends only each entry's own line is
// held, in blocks that are never copied as they grow, so a listing cut off at the cap costs less
// than its own bytes. A line that is no listing line of its own right after an entry continues that
// entry's name: servers send a name that holds a line break as it is, and the name is kept as they
// sent it (such a name cannot be sent back, so the walk leaves it alone).
class ListingReader {
 public:
  enum class Form { mlsd, list };
  ListingReader(Form form, std::uint64_t most) : form_(form), most_(most) {}
  // The next bytes; false once the listing has shown more than `most` entries.
  bool add(std::string_view bytes);
  // The listing's end: a last line without its line end is read too, and the entries are made.
  void finish();
  bool over() const { return over_; }
  // After finish().
  std::vector<RemoteEntry>& entries() { return entries_; }
  // The first LIST line of no form this reader knows that continues no entry (none for MLSD, whose
  // other lines say nothing of the folder); a listing from LIST alone must hold none.
  const std::optional<std::string>& odd_line() const { return odd_; }

 private:
  // One entry's line, and the rest of its name after a line break when it continues, as sent.
  struct Held {
    std::uint32_t block;
    std::uint32_t at;
    std::uint32_t first;  // its own line's length
    std::uint32_t size;
  };
  void take_line(std::string_view line);
  void hold(std::string_view text);
  void continue_last(std::string_view text);
  std::optional<RemoteEntry> parse(std::string_view line) const;

  Form form_;
  std::uint64_t most_;
  std::string pending_;  // the start of a line whose end has not arrived
  std::vector<std::string> blocks_;
  std::vector<Held> held_;
  std::vector<RemoteEntry> entries_;
  bool continues_ = false;  // the last line was an entry, or continued one
  std::string last_end_;    // that line's end, "\n" or "\r\n"
  std::optional<std::string> odd_;
  bool over_ = false;
};

// MLSD's entries with each kind confirmed by the same folder's LIST entries (none: LIST failed with
// `list_error`). Some servers describe a link in MLSD by what it points at, while their Unix LIST
// marks it "l"; so a folder or file stays one only when a LIST line of the same name says the same.
// Everything else is left alone as `other`: a link, an entry that LIST does not show or shows as
// something else (a DOS-form LIST matches nothing), and an entry that only LIST shows. A size that
// MLSD leaves out is taken from LIST. Each entry is looked up by name, so a listing of any length is
// confirmed in time linear in it; past the deadline (when one is given) it ends with its text.
Result<std::vector<RemoteEntry>> confirm_kinds(std::vector<RemoteEntry> mlsd, std::vector<RemoteEntry>* listed,
                                               std::string_view list_error, const PublishDeadline* deadline);

}  // namespace ardeno::publish::detail
