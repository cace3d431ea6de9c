// A fresh catalogue with the two things scan tests keep asking of it: a source to scan and a number
// from a query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::testing {

class SourceCatalogueTest : public CatalogueTest {
 protected:
  std::int64_t add_source(const std::filesystem::path& root) {
    db::Guard g = db::conn().lock();
    auto s = g->prepare("INSERT INTO sources(label, root_path) VALUES ('lib', ?1)");
    s->bind(1, root.string());
    EXPECT_TRUE(s->run());
    return g->last_insert_rowid();
  }
  // The first column of the first row of a query that must give one.
  std::int64_t q(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto s = g->prepare(sql);
    EXPECT_TRUE(s) << s.error();
    EXPECT_TRUE(*s->step()) << sql;
    return s->int64(0);
  }
};

}  // namespace ardeno::testing
