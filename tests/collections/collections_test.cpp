/*
 * Runs the collection functions against a real SQLite catalogue supplied by the fixture's base
 * class. A test creates collections through the library and photo rows through plain SQL, calls
 * the function under test, then reads the result back from list_collections or a COUNT query.
 * Reading back matters because a returned record alone would not prove what was stored. Several
 * expectations name collection id 1, so they need a test to start with an empty collections table.
 */
#include "collections/collections.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/text.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::collections {
namespace {

using testing::CatalogueTest;

class CollectionsTest : public CatalogueTest {
 protected:
  // Holds the connection lock over both calls, so the rowid read belongs to this statement. The
  // answer means something only after an INSERT; the DELETE in CoverAndFocus ignores it.
  std::int64_t exec_id(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    EXPECT_TRUE(r.has_value()) << r.error();
    return g->last_insert_rowid();
  }
  // Creates the one source row on the first call and reuses it for later photos. The name doubles
  // as sha256, path and filename, and is put into the SQL text as it stands, so it must contain no
  // single quote.
  std::int64_t add_photo(const std::string& name, bool hidden = false) {
    if (source_ == 0) source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')");
    return exec_id("INSERT INTO photos (sha256, source_id, relative_path, filename, hidden) VALUES ('" + name + "', " +
                   std::to_string(source_) + ", '" + name + "', '" + name + "', " + (hidden ? "1" : "0") + ")");
  }
  // Meant for queries that yield a row, such as COUNT(*): it reads the first column of the first
  // row as an integer.
  std::int64_t scalar(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->int64(0);
  }
  // Looks the id up in the full listing, so these checks cover list_collections too. An unknown id
  // records a failure and yields a default Collection, as a fatal assertion cannot be used in a
  // function that returns a value.
  Collection find(std::int64_t id) {
    auto all = list_collections();
    EXPECT_TRUE(all.has_value()) << all.error();
    for (const Collection& c : *all)
      if (c.id == id) return c;
    ADD_FAILURE() << "no collection " << id;
    return {};
  }
  // Zero means no source row yet; SQLite numbers the rows of an empty table from 1.
  std::int64_t source_ = 0;
};

TEST_F(CollectionsTest, NamesAreTrimmedOfUnicodeSpaceAndBlankNamesRefused) {
  // Only the ends are trimmed: the double space inside "a  b" must survive.
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"  Trips  ", "Trips"},
      {"\t\n\r\v\fTrips\x0b", "Trips"},
      {"\u00a0\u3000\u2003Été en Provence\u2029\u0085", "Été en Provence"},
      {"\u1680\u202fa  b\u205f\u2028", "a  b"},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    auto made = create_collection(c.given);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->name, c.stored);
    EXPECT_EQ(find(made->id).name, c.stored);
    // The added "!" turns trailing space into inner space, which is kept: "  Trips  " becomes
    // "Trips  !", while the U+00A0 and U+3000 around it go.
    ASSERT_TRUE(rename_collection(made->id, "\u00a0" + c.given + "!\u3000"));
    EXPECT_EQ(find(made->id).name, std::string(trim_unicode(c.given + "!")));
  }
  const std::int64_t before = scalar("SELECT COUNT(*) FROM collections");
  for (std::string blank : {"", "   ", "\u00a0\u2000\u200a\u3000", "\t\r\n"}) {
    auto made = create_collection(blank);
    ASSERT_FALSE(made.has_value()) << blank;
    EXPECT_EQ(made.error(), "Collection name required");
    // Collection 1 exists from the first case above, so the refusal is due to the blank name and
    // not to a missing id.
    auto renamed = rename_collection(1, blank);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Collection name required");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), before);
  EXPECT_EQ(find(1).name, "Trips  !");
}

TEST_F(CollectionsTest, NewCollectionRecordAndJson) {
  auto made = create_collection("Trips");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->kind, "manual");
  EXPECT_EQ(made->count, 0);
  EXPECT_FALSE(made->cover_photo_id.has_value());
  EXPECT_EQ(made->cover_focus, 30.0);
  EXPECT_EQ(made->created_at.size(), 19u);
  // Comparing the dumped text also fixes the key order, the null for an absent cover and 30.0
  // rather than 30.
  EXPECT_EQ(to_json(*made).dump(), "{\"id\":1,\"name\":\"Trips\",\"kind\":\"manual\",\"count\":0,\"cover_photo_id\":null,"
                                   "\"cover_focus\":30.0,\"created_at\":\"" + made->created_at + "\"}");
  // Equal names make a second collection.
  auto again = create_collection("Trips");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, made->id);
}

TEST_F(CollectionsTest, ListIsOrderedByFoldedNameAndCountsEveryMember) {
  // Created out of order, so ids cannot produce the expected listing. A plain byte sort would give
  // Banana, Zebra, _under, apple instead.
  const std::int64_t b = create_collection("Banana")->id;
  const std::int64_t a = create_collection("apple")->id;
  const std::int64_t z = create_collection("Zebra")->id;
  create_collection("_under");  // NOCASE folds to lower case, and "_" sorts before "a"
  const std::int64_t p1 = add_photo("p1", true), p2 = add_photo("p2", true), p3 = add_photo("p3");
  const std::int64_t ids[] = {p1, p2, p3};
  ASSERT_EQ(add_photos_to_collection(b, ids).value(), 3);

  auto all = list_collections();
  ASSERT_TRUE(all.has_value()) << all.error();
  std::vector<std::string> names;
  for (const Collection& c : *all) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"_under", "apple", "Banana", "Zebra"}));
  EXPECT_EQ(find(b).count, 3);  // hidden members count too
  EXPECT_EQ(find(a).count, 0);
  EXPECT_EQ(find(z).count, 0);
  EXPECT_EQ(to_json(*all).size(), 4u);
}

TEST_F(CollectionsTest, MembershipChangesAreAllOrNothing) {
  const std::int64_t c = create_collection("c")->id;
  const std::int64_t p1 = add_photo("p1"), p2 = add_photo("p2"), p3 = add_photo("p3");

  EXPECT_EQ(add_photos_to_collection(c, std::vector<std::int64_t>{}).value(), 0);
  // The result counts new memberships, not ids passed: p1 given twice adds one, and p1 given again
  // adds none.
  EXPECT_EQ(add_photos_to_collection(c, std::vector<std::int64_t>{p1, p1}).value(), 1);
  EXPECT_EQ(add_photos_to_collection(c, std::vector<std::int64_t>{p1}).value(), 0);

  // One id that names no photo fails the whole call.
  auto bad = add_photos_to_collection(c, std::vector<std::int64_t>{p2, 9999, p3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
  // p2 stood before the bad id in the list, so a count of 1 shows that its insertion was undone as
  // well.
  EXPECT_EQ(find(c).count, 1);
  // So does a collection that does not exist.
  EXPECT_FALSE(add_photos_to_collection(777, std::vector<std::int64_t>{p2}).has_value());

  // Answering 2 confirms again that the failed calls left neither p2 nor p3 behind.
  EXPECT_EQ(add_photos_to_collection(c, std::vector<std::int64_t>{p2, p3}).value(), 2);
  EXPECT_EQ(remove_photos_from_collection(c, std::vector<std::int64_t>{}).value(), 0);
  EXPECT_EQ(remove_photos_from_collection(c, std::vector<std::int64_t>{9999, 12345}).value(), 0);
  // Removal counts the memberships that really went, so the repeated p3 counts once and p2 is what
  // remains.
  EXPECT_EQ(remove_photos_from_collection(c, std::vector<std::int64_t>{p1, p3, p3}).value(), 2);
  EXPECT_EQ(find(c).count, 1);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_EQ(add_photos_to_collection(c, std::vector<std::int64_t>{p1}).value(), 1);
}

TEST_F(CollectionsTest, CoverAndFocus) {
  const std::int64_t c = create_collection("c")->id;
  const std::int64_t p1 = add_photo("p1"), p2 = add_photo("p2");

  // Values outside 0 to 100 are clamped to the nearer end, and values inside are stored unrounded:
  // -5 gives 0, 250 gives 100, 42.5 stays 42.5.
  const struct {
    double given, stored;
  } focus[] = {{-5, 0}, {250, 100}, {42.5, 42.5}, {0, 0}, {100, 100}, {-0.0001, 0}, {99.999, 99.999}};
  for (const auto& f : focus) {
    ASSERT_TRUE(set_collection_cover_focus(c, f.given));
    EXPECT_EQ(find(c).cover_focus, f.stored) << f.given;
  }

  ASSERT_TRUE(set_collection_cover(c, p1));  // need not be a member
  EXPECT_EQ(find(c).cover_photo_id, p1);
  ASSERT_TRUE(set_collection_cover(c, std::nullopt));
  EXPECT_FALSE(find(c).cover_photo_id.has_value());
  auto bad = set_collection_cover(c, 9999);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(set_collection_cover(c, p2));
  // Deleting the cover photo must clear the cover and leave the collection in place; find would
  // report a failure if the collection had gone with it.
  exec_id("DELETE FROM photos WHERE id = " + std::to_string(p2));
  EXPECT_FALSE(find(c).cover_photo_id.has_value());
}

// A change of a collection that is not there (deleted meanwhile by another program) is refused, so
// the page never says "Cover set" for nothing; deleting it again is no error, as it is gone either way.
TEST_F(CollectionsTest, AChangeOfAMissingCollectionIsRefusedAndDeleteKeepsPhotos) {
  const std::int64_t kept = create_collection("kept")->id;
  const std::int64_t p = add_photo("p");
  // Holding the changes as functions of the id lets the same call run on a missing and on an
  // existing collection. Clearing the cover is listed apart because a null cover breaks no foreign
  // key, so its refusal has to come from the missing collection itself.
  const struct {
    const char* what;
    std::function<Status(std::int64_t)> change;
  } changes[] = {
      {"rename", [](std::int64_t id) { return rename_collection(id, "x"); }},
      {"cover", [&](std::int64_t id) { return set_collection_cover(id, p); }},
      {"no cover", [](std::int64_t id) { return set_collection_cover(id, std::nullopt); }},
      {"focus", [](std::int64_t id) { return set_collection_cover_focus(id, 50); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.change(404), fail(std::string(kCollectionNotFound)));
    // Success with the same arguments shows that the id alone caused the refusal.
    EXPECT_TRUE(c.change(kept));
  }
  EXPECT_TRUE(delete_collection(404));
  ASSERT_TRUE(delete_collection(kept));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), 0);

  // The photo belongs to both collections, so deleting one must drop just its own membership row:
  // the photo, b's count and one collection_photos row remain.
  const std::int64_t a = create_collection("a")->id, b = create_collection("b")->id;
  ASSERT_EQ(add_photos_to_collection(a, std::vector<std::int64_t>{p}).value(), 1);
  ASSERT_EQ(add_photos_to_collection(b, std::vector<std::int64_t>{p}).value(), 1);
  ASSERT_TRUE(delete_collection(a));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(find(b).count, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_photos"), 1);
}

}  // namespace
}  // namespace ardeno::collections
