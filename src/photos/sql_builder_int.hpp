// Builds a statement whose shape depends on optional filters from fixed text fragments only. A
// fragment can only be made from a compile-time constant, so a value can never end up in the
// statement text; each fragment carries its count of "?" and must be added with exactly that many
// values, which are bound by position in the order they were added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "db/search_text.hpp"
#include "db/sqlite.hpp"

namespace ardeno::photos::detail {

class Fragment {
 public:
  // consteval: only literals and other constants become fragments.
  consteval Fragment(const char* text) : Fragment(std::string_view(text)) {}
  // A condition of the search text's table (db/search_text.hpp), constant text as well.
  static constexpr Fragment condition(db::TextFlag f) { return Fragment(db::text_condition(f)); }

  std::string_view text() const { return text_; }
  int placeholders() const { return placeholders_; }

 private:
  constexpr explicit Fragment(std::string_view text) : text_(text) {
    for (char c : text)
      if (c == '?') ++placeholders_;
  }

  std::string_view text_;
  int placeholders_ = 0;
};

class SqlBuilder {
 public:
  using Value = std::variant<std::int64_t, std::string>;

  explicit SqlBuilder(Fragment head) { add(head, {}); }

  // Appends the fragment and its values. A count that differs from the fragment's "?" marks the
  // statement broken; prepare() then refuses it.
  void add(Fragment fragment, std::initializer_list<Value> values = {});

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }

  // Prepares the statement and binds every value by position (1, 2, 3 ...). Fails without running
  // anything when the placeholders and the values differ in number.
  Result<db::Stmt> prepare(db::Connection& c) const;

 private:
  std::string sql_;
  std::vector<Value> values_;
  bool broken_ = false;
};

// The LIKE pattern that finds `text` anywhere, with "\" as the escape character: "\", "%" and "_" in
// the text match only themselves.
std::string like_contains_pattern(std::string_view text);

// The text's three-character pieces (up to 12, each once), each quoted for the full-text query
// parser; none when the text is shorter than three characters or holds a NUL.
std::vector<std::string> trigram_pieces(std::string_view text);
// The full-text query that asks for all of these pieces.
std::string all_pieces(const std::vector<std::string>& pieces);

// A full-text query for the trigram index `photos_search` that every row whose file name or IPTC
// text contains `text` (ASCII case ignored) matches: some of the text's three-character pieces,
// each quoted, joined by AND. None when the text is shorter than three characters, which the index
// cannot narrow, or holds a NUL, which the query parser cannot take. Rows it matches still need the LIKE check: it folds case beyond ASCII and does not
// look at the pieces' order.
std::optional<std::string> trigram_candidates_query(std::string_view text);

}  // namespace ardeno::photos::detail
