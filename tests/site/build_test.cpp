// The site build on a real catalogue and real files: slugs, progress, reuse, the clean-up (links
// never followed), the portrait, its failures and one job at a time.
#include "site/build.hpp"

#include <sys/stat.h>

#include <mutex>

#include "collections/collections.hpp"
#include "common/file_faults.hpp"
#include "common/text.hpp"
#include "media/media_fixtures.hpp"
#include "site/config.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::site {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// The table pins the rule: lower-case the name, keep ASCII letters and digits, turn each run of
// other characters into one "-", and drop it at either end. In "Café Noir" the é and the space are
// one run, so the result is "caf-noir". The second argument, 7, shows up only where nothing is
// left to keep, as in "gallery-7".
TEST(GallerySlug, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Weddings & Events 2024", "weddings-events-2024"},
      {"Café Noir", "caf-noir"},
      {" Portraits ", "portraits"},
      {"İstanbul", "i-stanbul"},           // lower-cased to i and a combining dot
      {"\u212A\u212Aelvin", "kkelvin"},    // the Kelvin sign lower-cases to k
      {"Москва", "gallery-7"},             // no ASCII letter or digit
      {"---  ", "gallery-7"},
      {"", "gallery-7"},
      {"A--B__c", "a-b-c"},
      {"Black & White", "black-white"},    // two names, one slug
      {"black white", "black-white"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(gallery_slug(name, 7), want) << name;

  // Long names are cut to a length that still fits a file name, never ending in "-".
  const std::pair<std::string, std::string> long_cases[] = {
      {std::string(300, 'a'), std::string(100, 'a')},
      {std::string(99, 'b') + " and more", std::string(99, 'b')},
      {"\xC3\xA9t\xC3\xA9 " + std::string(120, 'z'), "t-" + std::string(98, 'z')},
  };
  // The limit is 100 characters, and the dash is dropped after the cut: 99 b's plus the dash for "
  // and" make exactly 100, which leaves 99. In the last case the leading é vanishes, the "t"
  // stays, é and the space become one dash, and 98 z's fill the rest: 2 + 98 = 100.
  for (const auto& [name, want] : long_cases) EXPECT_EQ(gallery_slug(name, 7), want) << name;
}

// The check is a list of allowed schemes (http, https, mailto), not of forbidden ones, so tel: and
// file: fail as javascript: does. Case is ignored and leading blanks are skipped before the scheme
// is read. An address without a scheme is refused, even one starting with "//".
TEST(PublishableAddress, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://instagram.example/jane", true},
      {"http://example.test", true},
      {"HTTPS://EXAMPLE.TEST", true},
      {"mailto:jane@example.test", true},
      {"  https://example.test", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" \t\x01javascript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox(1)", false},
      {"tel:+4412345", false},
      {"file:///etc/passwd", false},
      {"instagram.example/jane", false},
      {"//example.test/x", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(publishable_address(url), ok) << url;
}

// Each test puts photo files into files_, registers them with photo(), groups them with
// collection(), stores the settings with configure() and then runs build(). The order matters,
// since each step needs the ids or the record of the one before.
class SiteBuild : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // The guard lives until the end of SetUp, so the insert and last_insert_rowid() run under one
    // lock. photo() relies on the same pairing for the id it returns.
    db::Guard g = db::conn().lock();
    auto st = g->prepare("INSERT INTO sources (label, root_path) VALUES ('s', ?1)");
    st->bind(1, files_.path().string());
    ASSERT_TRUE(st->run());
    source_ = g->last_insert_rowid();
  }

  // A photo file in the source with the given size; taken_at orders the gallery (newest first).
  std::int64_t photo(const std::string& name, std::uint32_t w, std::uint32_t h, const std::string& taken,
                     const std::string& iptc = "", bool hidden = false) {
    // The bytes are a real JPEG, because the build decodes and scales what it finds. A test that
    // wants an offline photo deletes the file after its row exists.
    write_bytes(files_ / name, testing::jpeg_of(testing::gradient_image(w, h), 85));
    std::string hash(64, '0');
    const std::string n = std::to_string(++count_);
    // The running count overwrites the front of 64 zeros, so the third photo of a test has the
    // hash "3000...". Exported files are named after the first 20 characters of the hash, which is
    // why the tests can spell out names such as 10000000000000000000.jpg. The hashes are distinct
    // for counts 1 to 9, more than any test here uses.
    hash.replace(0, n.size(), n);
    db::Guard g = db::conn().lock();
    auto st = g->prepare(
        "INSERT INTO photos (sha256, source_id, relative_path, filename, taken_at, iptc_json, hidden) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6)");
    st->bind(1, hash).bind(2, source_).bind(3, name).bind(4, taken);
    // No IPTC text is stored as NULL rather than as an empty string, which would not be valid
    // JSON.
    if (iptc.empty()) st->bind(5, std::optional<std::string>());
    else st->bind(5, iptc);
    st->bind(6, std::int64_t(hidden));
    // An ASSERT cannot be used here, because it returns from the function without a value; a
    // failed insert is reported and the test goes on.
    EXPECT_TRUE(st->run());
    return g->last_insert_rowid();
  }

  std::int64_t collection(const std::string& name, std::vector<std::int64_t> photos) {
    auto c = collections::create_collection(name);
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(collections::add_photos_to_collection(c->id, photos));
    return c->id;
  }

  // Stores the record that build_site() reads. The padded address with its extra slashes and the
  // mixed line ends of the about text are there on purpose: the first test checks that they come
  // out as one clean address and three paragraphs. portrait_ is read here, so a test has to set it
  // before calling this.
  void configure(std::vector<std::int64_t> ids, std::string theme = "mono") {
    SiteConfig cfg = default_site_config();
    cfg.template_id = std::move(theme);
    cfg.collection_ids = std::move(ids);
    cfg.site_title = "Studio";
    cfg.site_url = "  https://example.test//  ";
    cfg.portrait_path = portrait_;
    cfg.about_text = "One.\r\n\r\nTwo.\n\n\n\nThree.";
    ASSERT_TRUE(save_site_config(cfg));
  }

  Result<SiteBuildResult> build() {
    // Cleared first, so that lines_ holds the progress of the latest build alone.
    lines_.clear();
    return build_site([this](std::string_view name, const ojson& payload) {
      // Guards lines_ against callbacks from more than one thread. The tests read lines_ without
      // the lock, which holds only because they do so after build_site() has returned.
      std::lock_guard lock(m_);
      EXPECT_EQ(name, "site-progress");
      EXPECT_EQ(payload["stage"], "build");
      lines_.push_back(payload["message"].get<std::string>());
    });
  }

  fs::path staging() const { return catalogue() / "site_build"; }

  testing::TempDir files_;
  std::int64_t source_ = 0;
  int count_ = 0;
  // Stays empty in most tests, which means a site without a portrait.
  std::string portrait_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Covers one full build and then a second one with nothing changed. The photos are numbered in the
// order they are made: a is 1, b is 2, the hidden one 3, the offline one 4 and c is 5.
TEST_F(SiteBuild, BuildsGalleriesWithProgressAndReusesOnRebuild) {
  const auto a = photo("a.jpg", 640, 480, "2024-01-01", R"({"caption":"Old"})");
  const auto b = photo("b.jpg", 1200, 800, "2024-03-01", R"({"caption":"It's <b>"})");
  const auto hidden = photo("h.jpg", 64, 48, "2024-05-01", "", true);
  const auto offline = photo("gone.jpg", 64, 48, "2024-02-01");
  fs::remove(files_ / "gone.jpg");
  const auto c = photo("c.jpg", 4000, 3000, "2024-04-01");
  const auto weddings = collection("Weddings & Events", {a, b, hidden, offline, c});
  // The cover is the oldest photo, so newest-first order alone would put it last; the order check
  // below can pass only if the cover is moved to the front.
  ASSERT_TRUE(collections::set_collection_cover(weddings, a));
  ASSERT_TRUE(collections::set_collection_cover_focus(weddings, 40));
  const auto empty = collection("Москва", {});
  // Mixes the awkward selections: an id that no collection has, a gallery without photos and the
  // same gallery twice.
  configure({weddings, 999, empty, weddings});

  auto r = build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->staging_dir, staging().string());
  EXPECT_EQ(r->galleries, 3u);  // the unknown id counts nowhere; the repeat counts twice
  // a, b and c are exported in both passes over the first gallery and the empty one adds nothing:
  // 3 + 0 + 3 = 6. The hidden photo counts neither as an image nor as skipped.
  EXPECT_EQ(r->images, 6u);
  EXPECT_EQ(r->skipped, 2u);    // the offline photo, once per pass
  EXPECT_EQ(lines_, (std::vector<std::string>{"Preparing staging folder...", "Exporting collection \"Weddings & Events\"...",
                                              "Exporting collection \"Москва\"...",
                                              "Exporting collection \"Weddings & Events\"...", "Rendering template...",
                                              "Build complete."}));
  const std::string html = read_bytes(staging() / "index.html");
  EXPECT_NE(html.find("id=\"weddings-events\""), std::string::npos);
  // The name has no ASCII letter or digit, so the slug falls back to the collection's own id.
  EXPECT_NE(html.find("id=\"gallery-" + std::to_string(empty) + "\""), std::string::npos);
  // The cover leads although it is older; the hidden photo is not in the site.
  EXPECT_LT(html.find("images&#x2F;weddings-events&#x2F;1000000000"), html.find("images&#x2F;weddings-events&#x2F;2000000000"));
  // The hidden photo was the third one made, so its hash would begin with these characters.
  EXPECT_EQ(html.find("3000000000"), std::string::npos);
  EXPECT_NE(html.find("data-cap=\"It&#x27;s &lt;b&gt;\""), std::string::npos);
  EXPECT_NE(html.find("data-focus=\"40\""), std::string::npos);
  EXPECT_NE(html.find("data-w=\"4000\" data-h=\"3000\""), std::string::npos);  // a fresh export: the file's size
  EXPECT_NE(html.find("var SITE_URL = 'https://example.test';"), std::string::npos);
  EXPECT_NE(html.find("<p>One.</p><p>Two.</p><p>Three.</p>"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(staging() / "contact.php"));
  EXPECT_TRUE(fs::is_regular_file(staging() / "images/weddings-events/10000000000000000000.jpg"));
  EXPECT_TRUE(fs::is_regular_file(staging() / "thumbs/weddings-events/20000000000000000000.jpg"));

  // The inode tells whether the file was kept: a new file put in its place would have another
  // number, even with the same bytes.
  struct stat before {};
  ::stat((staging() / "images/weddings-events/10000000000000000000.jpg").c_str(), &before);
  // Nothing has changed, so the exports are reused but still count as images. The large photo is
  // now reported with the size of its stored copy: the long side of 4000 is fitted to 2048, and
  // 3000 * 2048 / 4000 = 1536.
  auto again = build();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->images, 6u);
  struct stat after {};
  ::stat((staging() / "images/weddings-events/10000000000000000000.jpg").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A reused copy reports its own size.
  EXPECT_NE(read_bytes(staging() / "index.html").find("data-w=\"2048\" data-h=\"1536\""), std::string::npos);
}

// The first build lays down the folders, then stale files and links are planted among them and a
// second build has to sort them out. Loose files and links directly under images/ stay. Inside the
// folder of a current gallery, files and links that belong to no photo go, while subfolders stay.
TEST_F(SiteBuild, CleanRemovesStaleExportsAndNeverFollowsALink) {
  const auto a = photo("a.jpg", 64, 48, "2024-01-01");
  const auto b = photo("b.jpg", 64, 48, "2024-01-02");
  const auto gal = collection("Street", {a, b});
  configure({gal});
  ASSERT_TRUE(build());

  // Stale things of earlier builds, and things that are not ours to delete.
  testing::TempDir outside;
  write_bytes(outside / "keep.jpg", "precious");
  write_bytes(outside / "deep/keep.jpg", "precious");
  // This link sits beside the gallery folders and survives; the next one sits inside a gallery
  // folder and is removed. In neither case may the clean-up reach what lies behind it.
  fs::create_directory_symlink(outside.path(), staging() / "images/linked");
  fs::create_directory_symlink(outside.path(), staging() / "thumbs/street/inner-link");
  fs::create_symlink(outside / "keep.jpg", staging() / "images/street/ffffffffffffffffffff.jpg");
  write_bytes(staging() / "images/old-gallery/x.jpg", "stale");
  write_bytes(staging() / "images/old-gallery/sub/y.jpg", "stale");
  write_bytes(staging() / "images/street/00000000000000000099.jpg", "stale");
  write_bytes(staging() / "images/street/sub/z.jpg", "a folder inside a gallery folder stays");
  write_bytes(staging() / "images/loose.txt", "a plain file at the top stays");
  write_bytes(staging() / "notes.txt", "the top of the staging folder is left alone");

  // Makes the second photo's image and thumbnail stale without touching its source file.
  ASSERT_TRUE(collections::remove_photos_from_collection(gal, std::vector<std::int64_t>{b}));
  auto r = build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->images, 1u);
  EXPECT_TRUE(fs::exists(staging() / "images/street/10000000000000000000.jpg"));
  EXPECT_FALSE(fs::exists(staging() / "images/street/20000000000000000000.jpg"));
  EXPECT_FALSE(fs::exists(staging() / "thumbs/street/20000000000000000000.jpg"));
  EXPECT_FALSE(fs::exists(staging() / "images/street/00000000000000000099.jpg"));
  // A folder that matches no current gallery goes with all it holds, its subfolder included.
  EXPECT_FALSE(fs::exists(staging() / "images/old-gallery"));
  EXPECT_FALSE(fs::is_symlink(staging() / "images/street/ffffffffffffffffffff.jpg"));  // the link went, not its target
  EXPECT_TRUE(fs::exists(staging() / "images/street/sub/z.jpg"));
  EXPECT_TRUE(fs::exists(staging() / "images/loose.txt"));
  EXPECT_TRUE(fs::exists(staging() / "notes.txt"));
  // is_symlink looks at the link itself, whereas exists would follow it and answer for the target.
  EXPECT_TRUE(fs::is_symlink(staging() / "images/linked"));
  EXPECT_FALSE(fs::is_symlink(staging() / "thumbs/street/inner-link"));  // removed as a link, not followed
  EXPECT_EQ(read_bytes(outside / "keep.jpg"), "precious");
  EXPECT_EQ(read_bytes(outside / "deep/keep.jpg"), "precious");

  // A gallery folder that is a link is never written through; the gallery cannot be written, so the
  // build fails rather than publish it empty.
  fs::remove_all(staging() / "thumbs/street");
  fs::create_directory_symlink(outside.path(), staging() / "thumbs/street");
  auto linked = build();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (staging() / "thumbs/street").string() + " is a symbolic link");
  // The photo's thumbnail would have landed here under its usual name had the link been followed.
  EXPECT_FALSE(fs::exists(outside / "10000000000000000000.jpg"));
}

TEST_F(SiteBuild, AGalleryWhoseImagesCannotBeWrittenFailsTheBuild) {
  configure({collection("Solo", {photo("a.jpg", 64, 48, "2024-01-01")})});
  // Armed only after the photo, the collection and the record are stored, and disarmed before the
  // checks, so the fault covers the build alone.
  file_faults::arm(file_faults::Call::write, 1, ENOSPC, true);
  ::testing::internal::CaptureStderr();
  auto r = build();
  ::testing::internal::GetCapturedStderr();
  file_faults::disarm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write " + (staging() / "images/solo/").string())) << r.error();
  EXPECT_TRUE(r.error().ends_with(": " + os_error_text(ENOSPC))) << r.error();
  // The page is rendered after the galleries, so a gallery that fails leaves no index.html behind.
  EXPECT_FALSE(fs::exists(staging() / "index.html"));
}

// The same record is built once with every template, because each has its own markup for the links
// and must leave out the refused ones.
TEST_F(SiteBuild, OnlyWebAndMailAddressesArePublishedAndLongNamesStillGetTheirGallery) {
  const std::string long_name(300, 'L');
  const auto gal = collection(long_name, {photo("a.jpg", 64, 48, "2024-01-01")});
  SiteConfig cfg = default_site_config();
  cfg.template_id = "editorial";
  cfg.collection_ids = {gal};
  cfg.site_title = "Studio";
  // The site address goes through the same check as the social links.
  cfg.site_url = "javascript:alert('site')";
  cfg.socials = {{"Instagram", "https://instagram.example/jane", "instagram"},
                 {"Mail", "mailto:jane@example.test", "mail"},
                 {"Evil", "javascript:alert('x')", "x"},
                 {"Data", "data:text/html,<script>alert(1)</script>", "x"},
                 {"Bare", "example.test/jane", "x"}};
  ASSERT_TRUE(save_site_config(cfg));

  for (const std::string& theme : list_site_templates()) {
    SCOPED_TRACE(theme);
    cfg.template_id = theme;
    ASSERT_TRUE(save_site_config(cfg));
    auto r = build();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->images, 1u);
    // 300 letters are lower-cased and cut to the limit of 100; the uncut name would be longer than
    // the 255 bytes that common file systems allow.
    const std::string slug(100, 'l');
    EXPECT_TRUE(fs::is_regular_file(staging() / "images" / slug / "10000000000000000000.jpg"));
    const std::string html = read_bytes(staging() / "index.html");
    EXPECT_NE(html.find("instagram.example"), std::string::npos);
    EXPECT_NE(html.find("mailto:jane@example.test"), std::string::npos);
    // The last probe is the bare link in its escaped form. It cannot match the mail address, which
    // has no slash after "example.test".
    for (const char* gone : {"javascript:", "data:text", "example.test&#x2F;jane"})
      EXPECT_EQ(html.find(gone), std::string::npos) << gone;
    // A refused site address becomes empty both in the page's script and in the contact form's
    // host.
    EXPECT_NE(html.find("var SITE_URL = '';"), std::string::npos);
    EXPECT_NE(read_bytes(staging() / "contact.php").find("$host = '';"), std::string::npos);
    // Each refused address is also reported as a progress line, so that the user learns why a link
    // is not on the site.
    const std::vector<std::string> dropped = {
        "Left out the website address \"javascript:alert('site')\": only http, https and mailto addresses are published.",
        "Left out the link Evil \"javascript:alert('x')\": only http, https and mailto addresses are published.",
        "Left out the link Data \"data:text/html,<script>alert(1)</script>\": only http, https and mailto addresses are "
        "published.",
        "Left out the link Bare \"example.test/jane\": only http, https and mailto addresses are published.",
    };
    for (const auto& line : dropped)
      EXPECT_NE(std::find(lines_.begin(), lines_.end(), line), lines_.end()) << line;
  }
}

// The name says fitted, and that includes enlarging: 300 x 200 grows by 900 / 300 = 3 to 600 in
// height, which keeps the proportions.
TEST_F(SiteBuild, PortraitIsFittedIntoNineHundred) {
  portrait_ = (files_ / "me.png").string();
  std::vector<unsigned char> rgba(300 * 200 * 4, 200);
  write_bytes(portrait_, testing::png_rgba(300, 200, rgba));
  configure({collection("Solo", {photo("a.jpg", 64, 48, "2024-01-01")})});
  ASSERT_TRUE(build());
  const std::string jpeg = read_bytes(staging() / "assets/portrait.jpg");
  auto size = media::read_image_size({reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()}, media::ImageFormat::Jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (media::Size{900, 600}));
  EXPECT_NE(read_bytes(staging() / "index.html").find("src=\"assets&#x2F;portrait.jpg\""), std::string::npos);

  // Not an image: no portrait, no error, and the old one is gone.
  write_bytes(portrait_, "not a png");
  // The stored record still names the same path, so only the file's content has changed since the
  // first build.
  ASSERT_TRUE(build());
  EXPECT_FALSE(fs::exists(staging() / "assets/portrait.jpg"));
  EXPECT_EQ(read_bytes(staging() / "index.html").find("portrait.jpg"), std::string::npos);
}

// The two failures come at different points: without collections the build stops before it creates
// the staging folder, while an unknown template is noticed only after the images are exported.
TEST_F(SiteBuild, FailuresEndTheBuildWithTheirText) {
  configure({});
  auto none = build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoCollections);
  EXPECT_FALSE(fs::exists(staging()));

  // Template ids match exactly, so the capital letter alone makes this one unknown.
  configure({collection("Solo", {photo("a.jpg", 64, 48, "2024-01-01")})}, "Mono");
  auto wrong = build();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kUnknownTemplate);
  EXPECT_TRUE(fs::exists(staging() / "images/solo/10000000000000000000.jpg"));
  EXPECT_FALSE(fs::exists(staging() / "index.html"));
  EXPECT_EQ(lines_.back(), "Rendering template...");
}

TEST_F(SiteBuild, OneJobAtATime) {
  configure({collection("Solo", {photo("a.jpg", 64, 48, "2024-01-01")})});
  {
    // Holding the guard stands for another running job. It is released at the end of the block,
    // and the build after it then succeeds.
    auto job = BusyGuard::acquire();
    ASSERT_TRUE(job);
    // The refusal does not depend on the thread: the holder cannot take the guard a second time
    // either.
    EXPECT_EQ(BusyGuard::acquire().error(), kSiteBusyText);
    auto refused = build();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSiteBusyText);
    EXPECT_FALSE(fs::exists(staging()));
  }
  EXPECT_TRUE(build());
  // Shows that the finished build gave its own guard back.
  EXPECT_TRUE(BusyGuard::acquire());
}

// Compares the order as well as the ids, so adding or moving a template has to be reflected here.
TEST(SiteTemplates, SixIdsInTheirOrder) {
  EXPECT_EQ(list_site_templates(), (std::vector<std::string>{"mono", "editorial", "noir", "gallery-white", "frontline", "album"}));
}

}  // namespace
}  // namespace ardeno::site
