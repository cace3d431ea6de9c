#include <vector>

#include "db/db.hpp"
#include "photos/photos.hpp"
#include "sources/sources.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::sources {
namespace {

using testing::CatalogueTest;
namespace fs = std::filesystem;

class SourcesTest : public CatalogueTest {
 protected:
  std::string folder(const std::string& name) {
    fs::create_directories(home_.path() / name);
    return (home_.path() / name).string();
  }
  static void exec(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static std::int64_t scalar(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value() && *st->step());
    return st->int64(0);
  }
};

TEST_F(SourcesTest, AddListAndOrder) {
  EXPECT_TRUE(list_sources()->empty());

  auto beta = add_source("beta", folder("b"), "");
  ASSERT_TRUE(beta.has_value()) << beta.error();
  EXPECT_EQ(beta->kind, "local");
  EXPECT_TRUE(beta->active);
  EXPECT_TRUE(beta->online_now);
  EXPECT_EQ(beta->photo_count, 0);
  EXPECT_EQ(beta->last_seen_at, std::nullopt);
  EXPECT_EQ(beta->created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  ASSERT_TRUE(add_source("Alpha", folder("A"), " usb ").has_value());
  ASSERT_TRUE(add_source("alpha", folder("a"), "nas").has_value());

  auto list = list_sources();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> labels, kinds;
  for (const Source& s : *list) labels.push_back(s.label), kinds.push_back(s.kind);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{" usb ", "nas", "local"}));  // stored as given

  const ojson j = to_json(list->back());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "root_path", "kind", "active", "last_seen_at", "created_at",
                                            "online_now", "photo_count"}));
  EXPECT_TRUE(j["last_seen_at"].is_null());
  EXPECT_EQ(j["root_path"], home_.path().string() + "/b");
}

TEST_F(SourcesTest, AddRefusals) {
  const std::string root = folder("pics");
  ASSERT_TRUE(add_source("one", root, "").has_value());
  // The same text again is refused; another spelling of the same folder is a second source.
  EXPECT_EQ(add_source("two", root, "").error(), "insert source");
  EXPECT_TRUE(add_source("three", root + "/", "").has_value());

  testing::write_bytes(home_.path() / "file.jpg", "x");
  const std::string file = (home_.path() / "file.jpg").string();
  const std::string missing = (home_.path() / "gone").string();
  EXPECT_EQ(add_source("f", file, "").error(), "path does not exist or is not a directory: " + file);
  EXPECT_EQ(add_source("m", missing, "").error(), "path does not exist or is not a directory: " + missing);
  EXPECT_EQ(add_source("q", "it's'; DROP TABLE sources; --", "").error(),
            "path does not exist or is not a directory: it's'; DROP TABLE sources; --");
  const std::string with_nul = root + std::string(1, '\0') + "x";
  EXPECT_EQ(add_source("n", with_nul, "").error(), "path does not exist or is not a directory: " + with_nul);
  EXPECT_EQ(list_sources()->size(), 2u);
}

TEST_F(SourcesTest, CountsOnlineStateAndRemoval) {
  const std::string kept = folder("kept"), gone = folder("gone");
  const std::int64_t a = add_source("a", kept, "")->id;
  const std::int64_t b = add_source("b", gone, "")->id;
  exec("INSERT INTO photos (id, sha256, source_id, relative_path, filename, hidden) VALUES "
       "(1, 'h1', " + std::to_string(a) + ", '1.jpg', '1.jpg', 0), (2, 'h2', " + std::to_string(a) +
       ", '2.jpg', '2.jpg', 1), (3, 'h3', " + std::to_string(b) + ", '3.jpg', '3.jpg', 0), (4, 'h4', " +
       std::to_string(b) + ", '4.jpg', '4.jpg', 0)");
  exec("INSERT INTO collections (id, name) VALUES (1, 'c')");
  exec("INSERT INTO collection_photos (collection_id, photo_id) VALUES (1, 1), (1, 3), (1, 4)");
  fs::remove(gone);  // a disconnected drive

  auto list = list_sources();
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].online_now);
  EXPECT_EQ((*list)[0].photo_count, 1);  // the hidden photo is not counted
  EXPECT_FALSE((*list)[1].online_now);
  EXPECT_EQ((*list)[1].photo_count, 2);

  ASSERT_TRUE(remove_source(b).has_value());
  ASSERT_TRUE(remove_source(12345).has_value());  // no such source is still success
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_photos"), 1);
  EXPECT_EQ(list_sources()->size(), 1u);
}

TEST_F(SourcesTest, IdByRootMatchesExactText) {
  const std::string root = folder("Exact");
  const std::int64_t id = add_source("e", root, "")->id;
  db::Guard g = db::conn().lock();
  EXPECT_EQ(source_id_by_root(*g, root).value(), std::optional<std::int64_t>(id));
  EXPECT_EQ(source_id_by_root(*g, root + "/").value(), std::nullopt);
  EXPECT_EQ(source_id_by_root(*g, home_.path().string() + "/exact").value(), std::nullopt);
}

}  // namespace
}  // namespace ardeno::sources
