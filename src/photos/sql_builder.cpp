#include <algorithm>

#include "common/result.hpp"
#include "photos/sql_builder_int.hpp"

namespace ardeno::photos::detail {

void SqlBuilder::add(Fragment fragment, std::initializer_list<Value> values) {
  if (static_cast<std::size_t>(fragment.placeholders()) != values.size()) broken_ = true;
  sql_.append(fragment.text());
  values_.insert(values_.end(), values.begin(), values.end());
}

Result<db::Stmt> SqlBuilder::prepare(db::Connection& c) const {
  if (broken_)
    return fail(format_text("statement built with placeholders and values that differ in number: {}", {sql_}));
  auto st = c.prepare(sql_);
  if (!st) return fail(st.error());
  if (static_cast<std::size_t>(st->param_count()) != values_.size())
    return fail(format_text("statement has {} parameters but {} values: {}",
                            {std::to_string(st->param_count()), std::to_string(values_.size()), sql_}));
  int i = 1;
  for (const Value& v : values_) {
    if (const auto* n = std::get_if<std::int64_t>(&v))
      st->bind(i, *n);
    else
      st->bind(i, std::get<std::string>(v));
    ++i;
  }
  return st;
}

std::string like_contains_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out.push_back('%');
  for (char c : text) {
    // The backslash is the escape character itself, so it is escaped too: "a\b" must find "a\b".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::vector<std::string> trigram_pieces(std::string_view text) {
  // The full-text query parser reads its text only up to a NUL (and then finds a quote unclosed).
  if (text.find('\0') != std::string_view::npos) return {};
  // Start offsets of the UTF-8 characters (the tokenizer's unit), plus the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  // A few pieces narrow as well as all of them, and any subset still matches every true match.
  constexpr std::size_t kMaxPieces = 12;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i + 3 < starts.size() && pieces.size() < kMaxPieces; ++i) {
    std::string piece = "\"";
    for (char c : text.substr(starts[i], starts[i + 3] - starts[i])) {
      if (c == '"') piece.push_back('"');
      piece.push_back(c);
    }
    piece.push_back('"');
    if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string all_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += (out.empty() ? "" : " AND ") + piece;
  return out;
}

std::optional<std::string> trigram_candidates_query(std::string_view text) {
  const std::vector<std::string> pieces = trigram_pieces(text);
  if (pieces.empty()) return std::nullopt;
  return all_pieces(pieces);
}

}  // namespace ardeno::photos::detail
