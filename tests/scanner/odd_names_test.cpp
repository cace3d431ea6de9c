// Files whose names are not valid UTF-8, from the walk to every place that reaches the file again:
// the row shows the name with U+FFFD, and the rescan, the original's path, the opener, the local
// server, the preview and the thumbnail makers all use the name's own bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <map>

#include "bench/libgen/libgen.hpp"
#include "catalogue/catalogue.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "photos/photos.hpp"
#include "scanner/scanner.hpp"
#include "server/server.hpp"
#include "support/loopback_client.hpp"
#include "support/source_catalogue.hpp"

namespace ardeno::scanner {
namespace {

namespace fs = std::filesystem;
using testing::SourceCatalogueTest;
using testing::TempDir;

const EventEmit kQuiet = [](std::string_view, const ojson&) {};

// One GET to the local server for the path of an address it handed out; the whole answer.
std::string fetch(const std::string& url) {
  const std::string http = "http://";
  const std::size_t slash = url.find('/', http.size());
  if (url.rfind(http, 0) != 0 || slash == std::string::npos) return "<not an http address: " + url + ">";
  const std::string host = url.substr(http.size(), slash - http.size());
  const auto colon = host.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1)));
  return testing::round_trip(port, "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

class OddNamesTest : public SourceCatalogueTest {
 protected:
  // Every row by the path below the root that original_path gives for it.
  std::map<std::string, std::int64_t> rows_by_path(const fs::path& root) {
    std::map<std::string, std::int64_t> out;
    std::vector<std::int64_t> ids;
    {
      db::Guard g = db::conn().lock();
      auto s = g->prepare("SELECT id FROM photos ORDER BY id");
      while (*s->step()) ids.push_back(s->int64(0));
    }
    for (const auto id : ids) {
      auto p = catalogue::original_path(id);
      EXPECT_TRUE(p) << p.error();
      if (!p) continue;
      const std::string prefix = root.native() + "/";
      EXPECT_EQ(p->native().rfind(prefix, 0), 0u) << p->native();
      out[p->native().substr(prefix.size())] = id;
    }
    return out;
  }
  TempDir lib_;
};

TEST_F(OddNamesTest, NamesThatAreNotUtf8AreShownLossilyAndReachTheirFiles) {
  // Two Latin-1 names that show alike, one true U+FFFD in a name that shows the same again, and a
  // set folder whose name is not UTF-8.
  const std::string shown = "caf\xEF\xBF\xBD.jpg";
  const struct {
    std::string path, relative_path, filename;
    std::optional<std::string> set_name;
  } files[] = {
      {"caf\xE9.jpg", shown, shown, std::nullopt},
      {"caf\xE8.jpg", shown, shown, std::nullopt},
      {shown, shown, shown, std::nullopt},
      {"\xFF\xFE set/inner.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD set/inner.jpg", "inner.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD set"},
      {"\xFF\xFE set/\xC0.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD set/\xEF\xBF\xBD.jpg", "\xEF\xBF\xBD.jpg",
       "\xEF\xBF\xBD\xEF\xBF\xBD set"},
  };
  std::map<std::string, std::string> content;
  std::uint64_t seed = 1;
  libgen::Meta meta;
  meta.rating = 2;  // something a rescan of a changed file reads again
  for (const auto& f : files) {
    content[f.path] = libgen::make_jpeg(16, 16, seed++, meta);
    testing::write_bytes(lib_ / f.path, content[f.path]);
  }
  const auto source = add_source(lib_.path());

  auto first = run_source_scan(kQuiet, source, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->added, std::size(files));
  EXPECT_EQ(first->errors, 0u);

  auto rows = rows_by_path(lib_.path());
  ASSERT_EQ(rows.size(), std::size(files)) << "each file has a row of its own whose path names it";
  for (const auto& f : files) {
    SCOPED_TRACE(f.relative_path);
    ASSERT_TRUE(rows.count(f.path));
    const auto id = rows[f.path];
    auto photo = photos::photo_by_id(id);
    ASSERT_TRUE(photo) << photo.error();
    const ojson record = to_json(*photo);
    EXPECT_NO_THROW((void)record.dump()) << "the record is valid UTF-8";
    EXPECT_EQ(record["relative_path"], f.relative_path);
    EXPECT_EQ(record["filename"], f.filename);
    EXPECT_EQ(record["set_name"].is_null() ? std::nullopt : std::optional(record["set_name"].get<std::string>()),
              f.set_name);
    EXPECT_TRUE(photo->thumb_ready);

    // Reached through the real local server, at the address the page is given.
    auto url = server::media_url(id);
    ASSERT_TRUE(url) << url.error();
    const std::string answer = fetch(*url);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 80);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content[f.path]));

    auto preview = media::original_data_url(id);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->rfind("data:image/jpeg;base64,", 0), 0u);
  }
  auto sets = photos::list_sets(source);
  ASSERT_TRUE(sets) << sets.error();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].name, "\xEF\xBF\xBD\xEF\xBF\xBD set");
  EXPECT_EQ((*sets)[0].count, 2);

  // Open and reveal hand the opener the real file.
  const auto cafe = rows["caf\xE9.jpg"];
  RecordingOpener opener;
  ASSERT_TRUE(catalogue::open_original(cafe, opener));
  ASSERT_TRUE(catalogue::reveal_original(cafe, opener));
  ASSERT_EQ(opener.calls.size(), 2u);
  EXPECT_EQ(opener.calls[0].target, (lib_ / "caf\xE9.jpg").native());
  EXPECT_EQ(opener.calls[1].target, (lib_ / "caf\xE9.jpg").native());

  // A rescan finds every file already in and adds nothing.
  auto second = run_source_scan(kQuiet, source, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->added, 0u);
  EXPECT_EQ(second->duplicates, 0u);
  EXPECT_EQ(second->already_in, std::size(files));
  EXPECT_EQ(q("SELECT count(*) FROM photos"), static_cast<std::int64_t>(std::size(files)));

  // A changed file refreshes its own row only, not the others that show the same name.
  struct utimbuf t {1000000000, 1000000000};
  ASSERT_EQ(::utime((lib_ / "caf\xE9.jpg").c_str(), &t), 0);
  auto third = run_source_scan(kQuiet, source, std::nullopt);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->added, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE file_mtime = '2001-09-09 01:46:40'"), 1);
  EXPECT_EQ(q("SELECT id FROM photos WHERE file_mtime = '2001-09-09 01:46:40'"), cafe);

  // Thumbnails made afterwards: by a rebuild, and by the next scan for a row still waiting for one.
  const auto other = rows["\xFF\xFE set/\xC0.jpg"];
  for (const auto id : {cafe, other}) {
    auto thumb = media::thumb_path(photos::photo_by_id(id)->sha256);
    ASSERT_TRUE(thumb);
    fs::remove(*thumb);
  }
  auto rebuilt = rebuild_thumbnail(cafe);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("UPDATE photos SET thumb_ready = 0 WHERE id = " + std::to_string(other)));
  }
  ASSERT_TRUE(run_source_scan(kQuiet, source, std::nullopt));
  EXPECT_EQ(q("SELECT count(*) FROM photos WHERE thumb_ready = 1"), static_cast<std::int64_t>(std::size(files)));
  for (const auto id : {cafe, other})
    EXPECT_TRUE(fs::is_regular_file(*media::thumb_path(photos::photo_by_id(id)->sha256)));
}

TEST_F(OddNamesTest, PathListKeepsTheBytesAndTheWalkFindsTheFileIn) {
  const std::string name = "d\xE9j\xE0 vu/\xFF.png";
  testing::write_bytes(lib_ / name, libgen::make_png(16, 16, 7));
  const auto source = add_source(lib_.path());
  auto listed = run_source_scan(kQuiet, source, std::nullopt, std::vector<fs::path>{lib_ / name});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->added, 1u);
  const auto rows = rows_by_path(lib_.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, name);

  auto walked = run_source_scan(kQuiet, source, std::nullopt);
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->added, 0u);
  EXPECT_EQ(walked->already_in, 1u);
  EXPECT_EQ(q("SELECT count(*) FROM photos"), 1);
}

}  // namespace
}  // namespace ardeno::scanner
