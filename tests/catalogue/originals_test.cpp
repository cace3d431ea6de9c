/*
 * Checks how a photo id becomes a path on disk and how that path, or a link, reaches the desktop
 * opener. The fixture inserts source and photo rows into a test catalogue, and the code under test
 * joins root and relative path from them. A RecordingOpener stands in for the desktop, so a test
 * can compare exact targets and confirm that a refused request adds no call.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue.hpp"
#include "common/text.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;
using testing::TempDir;

class OriginalsTest : public CatalogueTest {
 protected:
  std::int64_t add(const std::string& root, const std::string& rel) {
    db::Guard g = db::conn().lock();
    auto src = g->prepare("INSERT INTO sources (label, root_path) VALUES ('s', ?1) ON CONFLICT(root_path) DO NOTHING");
    src->bind(1, root);
    EXPECT_TRUE(src->run());
    // The id is looked up by root because a repeated root inserts nothing, so last_insert_rowid
    // would not name its source.
    auto sid = g->prepare("SELECT id FROM sources WHERE root_path = ?1");
    sid->bind(1, root);
    EXPECT_TRUE(sid->step().value());
    auto ph = g->prepare("INSERT INTO photos (sha256, source_id, relative_path, filename) VALUES (?1, ?2, ?3, 'f')");
    // The counter gives each photo its own hash: h1, h2 and so on.
    ph->bind(1, "h" + std::to_string(++n_)).bind(2, sid->int64(0)).bind(3, rel);
    EXPECT_TRUE(ph->run());
    return g->last_insert_rowid();
  }
  int n_ = 0;
  TempDir files_;
};

TEST_F(OriginalsTest, PathIsRootJoinedWithRelativePath) {
  const struct {
    std::string root, rel, want;
  } cases[] = {
      {"/mnt/My Photos", "a, b.jpg", "/mnt/My Photos/a, b.jpg"},
      {"/mnt/My Photos/", "set/x.jpg", "/mnt/My Photos/set/x.jpg"},
      {"/mnt/q\"uote", "line\nbreak.jpg", "/mnt/q\"uote/line\nbreak.jpg"},
      {"/mnt/win", "a\\b.jpg", "/mnt/win/a\\b.jpg"},  // a backslash is part of a Linux name
      {"/mnt/r", "/etc/passwd", "/mnt/r//etc/passwd"},  // an absolute part stays below the root
      {"/", "top.jpg", "/top.jpg"},
  };
  for (const auto& c : cases) {
    auto p = original_path(add(c.root, c.rel));
    ASSERT_TRUE(p.has_value()) << p.error();
    // Compared as native text, since path equality would treat a doubled slash like a single one.
    EXPECT_EQ(p->native(), c.want);
  }
  auto missing = original_path(999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(OriginalsTest, OpenAndRevealHandTheFileToTheOpener) {
  const std::string root = (files_ / "My Photos").string();
  testing::write_bytes(files_ / "My Photos" / "a, \"b\".jpg", "jpeg");
  const std::int64_t here = add(root, "a, \"b\".jpg");
  // Recorded but never written to disk, so the id resolves while the file is missing.
  const std::int64_t offline = add(root, "gone.jpg");
  const std::string want = root + "/a, \"b\".jpg";

  RecordingOpener o;
  ASSERT_TRUE(open_original(here, o));
  ASSERT_TRUE(reveal_original(here, o));
  ASSERT_EQ(o.calls.size(), 2u);
  EXPECT_EQ(o.calls[0].kind, "open");
  EXPECT_EQ(o.calls[0].target, want);
  EXPECT_EQ(o.calls[1].kind, "reveal");
  EXPECT_EQ(o.calls[1].target, want);

  auto r = reveal_original(offline, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "file not found: " + root + "/gone.jpg");
  // Opening reports the system's error text, where revealing names the missing path.
  r = open_original(offline, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open failed: " + os_error_text(ENOENT));
  // A folder is no file to reveal.
  const std::int64_t folder = add(files_.path().string(), "My Photos");
  // The parent folder is the root here, so the joined path is the My Photos directory itself.
  EXPECT_EQ(reveal_original(folder, o).error(), "file not found: " + root);
  for (auto op : {open_original, reveal_original}) EXPECT_EQ(op(31337, o).error(), "Query returned no rows");
  // Still the two calls from before: none of the failures above reached the opener.
  EXPECT_EQ(o.calls.size(), 2u);

  // Set once, this error is expected from both calls below, each adding its own prefix.
  o.next_error = "no handler";
  EXPECT_EQ(open_original(here, o).error(), "open failed: no handler");
  EXPECT_EQ(reveal_original(here, o).error(), "explorer spawn failed: no handler");
}

TEST(OpenUrl, OnlyWebMailAndTelephoneLinks) {
  RecordingOpener o;
  for (std::string ok : {"http://127.0.0.1/x?a=1&b=2", "https://example.invalid/a b", "HTTPS://EXAMPLE.INVALID",
                         "mailto:someone@example.invalid?subject=Hi, there", "tel:+44 20 7946 0000"}) {
    EXPECT_TRUE(open_url(ok, o)) << ok;
  }
  ASSERT_EQ(o.calls.size(), 5u);
  EXPECT_EQ(o.calls[3].target, "mailto:someone@example.invalid?subject=Hi, there");
  // Besides other schemes, these cover option-like text, a missing or malformed scheme, and
  // control characters. A space is refused inside the scheme but accepted later in the link.
  for (std::string refused : {"", "file:///etc/passwd", "/home/user/Photos", "javascript:alert(1)", "ftp://x",
                              "-h", "--help", "smb://nas/share", "http", ":http://x", "http://a\nb", "https://x\x7f",
                              "h ttp://x", "1http://x"}) {
    auto r = open_url(refused, o);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), "Only http, https, mailto and tel links can be opened");
  }
  EXPECT_EQ(o.calls.size(), 5u);
  o.next_error = "boom";
  // The opener's error comes back without a prefix, unlike open_original's.
  EXPECT_EQ(open_url("https://x", o).error(), "boom");
}

}  // namespace
}  // namespace ardeno::catalogue
