#include "photos/sql_builder.hpp"

#include "common/result.hpp"

namespace ardeno::photos_internal {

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

}  // namespace ardeno::photos_internal
