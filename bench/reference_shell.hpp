// The reference side of the photo-list benchmarks: a catalogue of our schema as its statements create
// it, without the indexes, tables and triggers our start-up adds, and the plain statements timed on
// it through the sqlite3 shell, whose first answer each must equal ours.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "photos/photo_query_int.hpp"
#include "photos/photos.hpp"

namespace ardeno::bench {

// Ends the benchmark with what went wrong, after the program's name.
[[noreturn]] inline void die(const std::string& what) {
  std::cerr << program_invocation_short_name << ": " << what << "\n";
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view step) {
  if (!r) die(std::string(step) + ": " + r.error());
  return std::move(*r);
}
inline void must(Status r, std::string_view step) {
  if (!r) die(std::string(step) + ": " + r.error());
}

// Indexes the schema and its migrations create.
inline constexpr std::string_view kSchemaIndexes[] = {"idx_photos_source", "idx_photos_taken", "idx_photos_filename",
                                                      "idx_photos_set", "idx_photos_gps"};

// Drops every other index, every trigger and the tables start-up derives from the photos.
inline Status keep_schema_only(db::Connection& c) {
  std::vector<std::string> drops;
  {
    auto st = c.prepare("SELECT type, name FROM sqlite_master WHERE (type = 'index' AND sql IS NOT NULL) "
                        "OR type = 'trigger'");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const std::string type = st->text(0), name = st->text(1);
      if (type == "trigger" ||
          std::find(std::begin(kSchemaIndexes), std::end(kSchemaIndexes), name) == std::end(kSchemaIndexes))
        drops.push_back("DROP " + type + " \"" + name + "\"");
    }
  }
  for (std::string_view table : db::kDerivedTables) drops.push_back("DROP TABLE IF EXISTS " + std::string(table));
  for (const std::string& sql : drops)
    if (auto s = c.exec(sql); !s) return s;
  return {};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of one case, in milliseconds: elapsed and processor time.
struct Figure {
  double wall = 0;
  double cpu = 0;
};

// The rows of an answer as the shell prints them, fields joined by '|'.
using Answer = std::vector<std::string>;

// One timed call of ours and its plain statement. `ours` answers its rows, or none where they are
// not compared; a list answers only its ids, the first field of each of the statement's rows.
struct Case {
  std::string name;
  std::function<std::optional<Answer>()> ours;
  std::string sql;
  std::vector<photos::detail::SqlBuilder::Value> values;
  std::string target;
  bool ids_only = false;
};

// A page of `list_photos` (the default page size) and its statement.
inline Case list_case(std::string name, const photos::PhotoFilter& f, std::int64_t offset, std::string target,
                      std::string sort = "") {
  auto b = photos::detail::build_photo_list(f, sort, photos::kDefaultPhotoLimit, offset);
  return {std::move(name),
          [f, offset, sort] {
            auto r = photos::list_photos(f, sort, photos::kDefaultPhotoLimit, offset);
            if (!r || r->empty()) die("list_photos: " + (r ? std::string("no rows") : r.error()));
            Answer ids;
            for (const photos::Photo& p : *r) ids.push_back(std::to_string(p.id));
            return ids;
          },
          b.sql(), b.values(), std::move(target), true};
}

// `count_photos` and its statement.
inline Case count_case(std::string name, const photos::PhotoFilter& f, std::string target) {
  auto b = photos::detail::build_photo_count(f);
  return {std::move(name), [f] { return Answer{std::to_string(must(photos::count_photos(f), "count_photos"))}; },
          b.sql(), b.values(), std::move(target)};
}

inline std::string sql_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Every case's statement, runs + 1 times each in one sqlite3 shell; the first run is not timed, and
// its rows go into `answers`.
inline Result<std::vector<Figure>> run_shell(const std::filesystem::path& db_file, const std::vector<Case>& cases,
                                             int runs, const std::filesystem::path& dir, std::vector<Answer>& answers) {
  const std::filesystem::path script = dir / "reference.sql", out = dir / "reference.out";
  constexpr std::string_view kBegin = "-- answer begins", kEnd = "-- answer ends";
  {
    std::ofstream s(script);
    for (const Case& c : cases) {
      s << ".param clear\n";
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        s << ".param set ?" << i + 1 << ' ';
        if (const auto* n = std::get_if<std::int64_t>(&c.values[i]))
          s << *n;
        else
          s << '"' << sql_quote(std::get<std::string>(c.values[i])) << '"';
        s << "\n";
      }
      s << ".output stdout\n.print " << kBegin << "\n" << c.sql << ";\n.print " << kEnd << "\n.output /dev/null\n";
      s << ".timer on\n";
      for (int r = 0; r < runs; ++r) s << c.sql << ";\n";
      s << ".timer off\n";
    }
  }
  const std::string cmd = "sqlite3 '" + db_file.string() + "' < '" + script.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return fail("sqlite3 shell failed: " + cmd);
  std::ifstream in(out);
  std::vector<double> walls, cpus;
  answers.clear();
  bool in_answer = false;
  for (std::string line; std::getline(in, line);) {
    double real = 0, user = 0, sys = 0;
    if (line == kBegin) {
      answers.emplace_back();
      in_answer = true;
    } else if (line == kEnd) {
      in_answer = false;
    } else if (in_answer) {
      answers.back().push_back(cases.at(answers.size() - 1).ids_only ? line.substr(0, line.find('|')) : line);
    } else if (std::sscanf(line.c_str(), "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3) {
      walls.push_back(real * 1000.0);
      cpus.push_back((user + sys) * 1000.0);
    }
  }
  if (walls.size() != cases.size() * static_cast<std::size_t>(runs) || answers.size() != cases.size())
    return fail("unexpected shell output in " + out.string());
  std::vector<Figure> medians;
  for (std::size_t c = 0; c < cases.size(); ++c)
    medians.push_back({median({walls.begin() + c * runs, walls.begin() + (c + 1) * runs}),
                       median({cpus.begin() + c * runs, cpus.begin() + (c + 1) * runs})});
  return medians;
}

// The first case whose answer differs from its statement's, described; none when all agree.
inline std::optional<std::string> first_difference(const std::vector<Case>& cases,
                                                   const std::vector<std::optional<Answer>>& ours,
                                                   const std::vector<Answer>& reference) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!ours[i] || *ours[i] == reference[i]) continue;
    std::string what = "\"" + cases[i].name + "\" answers " + std::to_string(ours[i]->size()) +
                       " rows, the plain statement " + std::to_string(reference[i].size());
    const auto [a, b] = std::mismatch(ours[i]->begin(), ours[i]->end(), reference[i].begin(), reference[i].end());
    if (a != ours[i]->end() && b != reference[i].end()) what += "; first difference: " + *a + " against " + *b;
    return what;
  }
  return std::nullopt;
}

}  // namespace ardeno::bench
