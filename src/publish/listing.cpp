// Reading FTP folder listings: MLSD's facts, and the Unix form of LIST that servers without MLSD give.
// What matters is the kind of each entry: the walk enters only what both forms call a plain folder.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "common/text.hpp"
#include "publish/listing_int.hpp"

namespace ardeno::publish::detail {

namespace {

std::optional<std::uint64_t> number_of(std::string_view digits) {
  std::uint64_t n = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool is_month(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = ascii_lower(word);
  for (auto m : kMonths)
    if (lower == m) return true;
  return false;
}

// "12:00" or "2024".
bool is_time_or_year(std::string_view word) {
  if (word.size() == 4) return number_of(word).has_value();
  const auto colon = word.find(':');
  return colon != std::string_view::npos && number_of(word.substr(0, colon)) && number_of(word.substr(colon + 1));
}

}  // namespace

std::optional<RemoteEntry> parse_mlsd_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The facts end at the first space; the name is everything after it, spaces included.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  if (facts.find('=') == std::string_view::npos) return std::nullopt;  // no facts: not a listing line
  RemoteEntry e;
  e.name = std::string(line.substr(space + 1));
  std::string type;
  while (!facts.empty()) {
    const auto semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
    const auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ascii_lower(fact.substr(0, eq));
    const std::string_view value = fact.substr(eq + 1);
    if (key == "type") type = ascii_lower(value);
    else if (key == "size") e.size = number_of(value);
  }
  if (type == "cdir" || type == "pdir") return std::nullopt;
  if (type == "dir") {
    e.kind = RemoteKind::folder;
  } else if (type == "file") {
    e.kind = RemoteKind::file;
  } else {
    // "OS.unix=symlink", "OS.unix=slink:/target" and every kind this walk does not know.
    e.why = type.find("link") != std::string::npos ? "a link is not followed"
                                                    : format_text("its type \"{}\" is not a plain file or folder",
                                                                  {type.empty() ? "none" : type});
  }
  return e;
}

std::optional<RemoteEntry> parse_list_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 10) return std::nullopt;
  const char mark = line[0];
  if (std::string_view("-dlbcps").find(mark) == std::string_view::npos) return std::nullopt;
  // The name follows the date ("Jan  1 12:00" or "Jan  1 2024"): finding the date copes with the
  // servers that leave out the group column. Names keep their inner and trailing spaces.
  struct Word {
    std::size_t at;
    std::string_view text;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 12;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    words.push_back({i, line.substr(i, j - i)});
    i = j;
  }
  for (std::size_t w = 3; w + 2 < words.size(); ++w) {
    if (!is_month(words[w].text) || !number_of(words[w + 1].text) || !is_time_or_year(words[w + 2].text)) continue;
    const std::size_t name_at = words[w + 2].at + words[w + 2].text.size() + 1;
    if (name_at >= line.size()) return std::nullopt;
    RemoteEntry e;
    e.name = std::string(line.substr(name_at));
    e.size = number_of(words[w - 1].text);
    if (mark == 'd') {
      e.kind = RemoteKind::folder;
    } else if (mark == '-') {
      e.kind = RemoteKind::file;
    } else if (mark == 'l') {
      // "name -> target": the arrow is the server's, the name is before one of them; the first is
      // shown until MLSD tells which.
      e.link_text = e.name;
      if (auto arrow = e.name.find(" -> "); arrow != std::string::npos) e.name.resize(arrow);
      e.why = "a link is not followed";
    } else {
      e.why = "it is not a plain file or folder";
    }
    return e;
  }
  return std::nullopt;
}

bool ListingReader::add(std::string_view bytes) {
  while (!over_ && !bytes.empty()) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    if (pending_.empty()) {
      take_line(bytes.substr(0, end + 1));
    } else {
      pending_.append(bytes.substr(0, end + 1));
      take_line(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  return !over_;
}

void ListingReader::finish() {
  if (!over_ && !pending_.empty()) take_line(pending_);
  pending_.clear();
  if (over_) return;
  entries_.reserve(held_.size());
  for (const Held& h : held_) {
    const std::string_view text = std::string_view(blocks_[h.block]).substr(h.at, h.size);
    RemoteEntry e = *parse(text.substr(0, h.first));
    // The rest of its name, from the line break on.
    if (const std::string_view rest = text.substr(h.first); !rest.empty()) {
      if (e.link_text.empty()) {
        e.name.append(rest);
      } else {
        e.link_text.append(rest);
        e.name = e.link_text.substr(0, e.link_text.find(" -> "));
      }
    }
    entries_.push_back(std::move(e));
  }
  blocks_.clear();
  held_.clear();
}

std::optional<RemoteEntry> ListingReader::parse(std::string_view line) const {
  return form_ == Form::mlsd ? parse_mlsd_line(line) : parse_list_line(line);
}

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

}  // namespace

void ListingReader::hold(std::string_view text) {
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlock, text.size()));
  }
  std::string& block = blocks_.back();
  held_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                   static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(text.size())});
  block.append(text);
}

void ListingReader::continue_last(std::string_view text) {
  Held& last = held_.back();
  std::string* block = &blocks_[last.block];
  if (block->capacity() - block->size() < text.size()) {
    // The last entry's text moves to a block of its own with room for the rest.
    std::string moved;
    moved.reserve(std::max(kBlock, std::size_t(last.size) + text.size()));
    moved.append(*block, last.at, last.size);
    block->resize(last.at);
    blocks_.push_back(std::move(moved));
    block = &blocks_.back();
    last.block = static_cast<std::uint32_t>(blocks_.size() - 1);
    last.at = 0;
  }
  block->append(text);
  last.size += static_cast<std::uint32_t>(text.size());
}

void ListingReader::take_line(std::string_view line) {
  std::string_view end;
  if (line.ends_with("\r\n")) end = "\r\n";
  else if (line.ends_with('\n')) end = "\n";
  line.remove_suffix(end.size());
  if (line.empty()) return;
  const bool continued = continues_;
  const std::string previous_end = std::exchange(last_end_, std::string(end));
  const bool entry = parse(line).has_value();
  bool listing_line = entry;
  if (form_ == Form::mlsd) {
    const auto space = line.find(' ');
    listing_line = space != std::string_view::npos && line.substr(0, space).find('=') != std::string_view::npos;
  } else if (!entry) {
    listing_line = line.starts_with("total ");
  }
  if (entry) {
    if (held_.size() >= most_) {
      over_ = true;
      return;
    }
    hold(line);
    continues_ = true;
    return;
  }
  continues_ = false;
  if (listing_line) return;  // MLSD's own cdir and pdir lines, LIST's "total"
  if (continued) {
    // The rest of the last entry's name, after a line break of its own.
    continue_last(previous_end);
    continue_last(line);
    continues_ = true;
    return;
  }
  if (form_ == Form::list && !odd_) odd_ = std::string(line);
}

namespace {

// What the LIST lines that may give an entry one name say of it, each by the first such line in the
// listing's order.
struct ListedAs {
  std::size_t first[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};  // by RemoteKind
  std::size_t first_sized = SIZE_MAX;
  bool matched = false;
};

// Each name a LIST entry may be called: its name, or for a link line every text before a " -> ".
template <class Fn>
void each_name(const RemoteEntry& l, Fn fn) {
  if (l.link_text.empty()) {
    fn(std::string_view(l.name));
    return;
  }
  const std::string_view text = l.link_text;
  for (auto at = text.find(" -> "); at != std::string_view::npos; at = text.find(" -> ", at + 1))
    if (text.size() > at + 4) fn(text.substr(0, at));
}

}  // namespace

bool may_be_named(const RemoteEntry& e, std::string_view name) {
  bool named = false;
  each_name(e, [&](std::string_view n) { named = named || n == name; });
  return named;
}

Result<std::vector<RemoteEntry>> confirm_kinds(std::vector<RemoteEntry> mlsd, std::vector<RemoteEntry>* listed,
                                               std::string_view list_error, const PublishDeadline* deadline) {
  std::vector<RemoteEntry> none;
  std::vector<RemoteEntry>& lines = listed ? *listed : none;
  const auto late = [&] { return deadline && deadline->passed(); };
  std::unordered_map<std::string_view, ListedAs> by_name;
  by_name.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (late()) return fail(deadline->text());
    each_name(lines[i], [&](std::string_view name) {
      ListedAs& as = by_name[name];
      std::size_t& first = as.first[static_cast<int>(lines[i].kind)];
      first = std::min(first, i);
      if (lines[i].size) as.first_sized = std::min(as.first_sized, i);
    });
  }
  for (auto& e : mlsd) {
    if (late()) return fail(deadline->text());
    const auto it = by_name.find(e.name);
    ListedAs* as = it == by_name.end() ? nullptr : &it->second;
    if (as) as->matched = true;
    if (e.kind == RemoteKind::other) continue;
    std::string why;
    if (as) {
      // The first line in the listing's order that says otherwise gives the reason.
      std::size_t differs = SIZE_MAX;
      for (int k = 0; k < 3; ++k)
        if (k != static_cast<int>(e.kind)) differs = std::min(differs, as->first[k]);
      if (differs != SIZE_MAX)
        why = lines[differs].kind == RemoteKind::other ? lines[differs].why : "MLSD and LIST disagree on what it is";
      // Without a listed size a copy cut short but reported whole could not be told from the file.
      if (!e.size && as->first_sized != SIZE_MAX) e.size = lines[as->first_sized].size;
    }
    if (!listed) why = format_text("its kind is not confirmed by LIST ({})", {list_error});
    else if (!as) why = "its kind is not confirmed by LIST";
    if (!why.empty()) {
      e.kind = RemoteKind::other;
      e.why = std::move(why);
    }
  }
  std::vector<bool> matched(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (late()) return fail(deadline->text());
    each_name(lines[i], [&](std::string_view name) { matched[i] = matched[i] || by_name.at(name).matched; });
  }
  by_name.clear();  // its keys are views of the lines moved below
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (matched[i]) continue;
    RemoteEntry only = std::move(lines[i]);
    if (only.kind != RemoteKind::other) only.why = "only LIST shows it";
    only.kind = RemoteKind::other;
    mlsd.push_back(std::move(only));
  }
  return mlsd;
}

}  // namespace ardeno::publish::detail
