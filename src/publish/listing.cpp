// Reading FTP folder listings: MLSD's facts, and the Unix form of LIST that servers without MLSD give.
// What matters is the kind of each entry: the walk enters only what both forms call a plain folder.
#include <array>
#include <charconv>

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

bool may_be_named(const RemoteEntry& e, std::string_view name) {
  if (e.link_text.empty()) return e.name == name;
  const std::string_view text = e.link_text;
  return text.size() > name.size() + 4 && text.starts_with(name) && text.substr(name.size()).starts_with(" -> ");
}

std::vector<RemoteEntry> confirm_kinds(std::vector<RemoteEntry> mlsd, const std::vector<std::string>* list_lines,
                                       std::string_view list_error) {
  std::vector<RemoteEntry> listed;
  if (list_lines)
    for (const auto& line : *list_lines)
      if (auto e = parse_list_line(line)) listed.push_back(std::move(*e));
  std::vector<bool> matched(listed.size(), false);
  for (auto& e : mlsd) {
    if (e.kind == RemoteKind::other) continue;
    bool seen = false;
    std::string why;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const RemoteEntry& l = listed[i];
      if (!may_be_named(l, e.name)) continue;
      matched[i] = true;
      seen = true;
      if (l.kind != e.kind && why.empty())
        why = l.kind == RemoteKind::other ? l.why : "MLSD and LIST disagree on what it is";
      // Without a listed size a copy cut short but reported whole could not be told from the file.
      if (!e.size) e.size = l.size;
    }
    if (!list_lines) why = format_text("its kind is not confirmed by LIST ({})", {list_error});
    else if (!seen) why = "its kind is not confirmed by LIST";
    if (!why.empty()) {
      e.kind = RemoteKind::other;
      e.why = std::move(why);
    }
  }
  for (auto& e : mlsd) {
    if (e.kind != RemoteKind::other) continue;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (may_be_named(listed[i], e.name)) matched[i] = true;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (matched[i]) continue;
    RemoteEntry only = std::move(listed[i]);
    if (only.kind != RemoteKind::other) only.why = "only LIST shows it";
    only.kind = RemoteKind::other;
    mlsd.push_back(std::move(only));
  }
  return mlsd;
}

}  // namespace ardeno::publish::detail
