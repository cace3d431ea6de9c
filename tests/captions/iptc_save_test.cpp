// Saving IPTC fields and caption templates against a real catalogue, real files and the real
// exiftool: what the catalogue stores is what the file holds afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <set>

#include "bench/libgen/libgen.hpp"
#include "bridge/bridge.hpp"
#include "captions/captions.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "metadata/metadata.hpp"
#include "metadata/tool_run.hpp"
#include "scanner/scanner.hpp"
#include "support/iptc_peer_names.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::captions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ardeno::testing;
using nlohmann::json;

// The IPTC fields exiftool finds in a file, under our keys; its own bookkeeping tags left out.
json peer_iptc(const fs::path& p) {
  const auto r = run_tool({"exiftool", "-j", "-IPTC:all", p.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  const json all = json::parse(r.out, nullptr, false);
  json out = json::object();
  if (!all.is_array() || all.empty()) return out;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) {
    if (it.key() == "SourceFile" || it.key() == "CodedCharacterSet" || it.key() == "ApplicationRecordVersion" ||
        it.key() == "EnvelopeRecordVersion")
      continue;
    std::string key = "?" + it.key();
    for (const auto& [ours, theirs] : kExiftoolIptcNames)
      if (it.key() == theirs) key = ours;
    out[key] = *it;
  }
  return out;
}

// One XMP tag as exiftool reads it.
json peer_tag(const fs::path& p, const std::string& tag) {
  const auto r = run_tool({"exiftool", "-j", "-" + tag, p.string()});
  const json all = json::parse(r.out, nullptr, false);
  const std::string name = tag.substr(tag.find(':') + 1);
  return all.is_array() && !all.empty() && all[0].contains(name) ? all[0][name] : json();
}

// A small still picture in the kind the name's extension gives; `codec` is put before the name.
fs::path ffmpeg_image(const fs::path& p, const std::vector<std::string>& codec = {}) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=blue:s=32x24", "-frames:v", "1"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(p.string());
  const auto r = run_tool(args);
  EXPECT_EQ(r.status, 0) << "ffmpeg could not make " << p;
  return p;
}

// A PDF of one blank page whose cross-reference offsets are right, so exiftool takes it for a PDF.
std::string small_pdf() {
  const char* objects[] = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                           "<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  return out + "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

std::string file_sha(const fs::path& p) { return sha256_file(p).value_or("<unreadable>"); }

bridge::Reply call(const std::string& name, const json& payload) {
  auto done = std::make_shared<std::promise<bridge::Reply>>();
  auto reply = done->get_future();
  bridge::ReplyHandle handle([done](bridge::Reply r) { done->set_value(std::move(r)); });
  EXPECT_TRUE(bridge::route_command({name, bridge::Payload::of_json(payload), handle, {}})) << name;
  if (reply.wait_for(120s) != std::future_status::ready) return {false, "<no reply>"};
  return reply.get();
}

class IptcSaveTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    sql("INSERT INTO sources (id, label, root_path) VALUES (1, 'lib', '" + lib_.path().string() + "')");
  }

  void sql(const std::string& text) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }

  // A photo row; the file itself is made by the test, or not at all.
  void add_photo(std::int64_t id, const std::string& rel, const char* mime, bool video = false,
                 std::optional<std::string> iptc = std::nullopt,
                 std::optional<std::string> taken_at = std::string("2024-03-15 10:20:30")) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(
        "INSERT INTO photos (id, sha256, source_id, relative_path, filename, mime, is_video, iptc_json, taken_at, "
        "width, height) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, 6000, 4000)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, id)
        .bind(2, "h" + std::to_string(id))
        .bind(3, rel)
        .bind(4, fs::path(rel).filename().string())
        .bind(5, mime)
        .bind(6, video)
        .bind(7, iptc)
        .bind(8, taken_at);
    ASSERT_TRUE(st->run());
  }

  fs::path jpeg(const std::string& rel, std::uint64_t seed = 1) {
    const fs::path p = lib_ / rel;
    write_bytes(p, libgen::make_jpeg(48, 32, seed, {}));
    return p;
  }

  std::optional<std::string> stored(std::int64_t id) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT iptc_json FROM photos WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return st->opt_text(0);
  }

  TempDir lib_;
};

TEST_F(IptcSaveTest, SaveWritesTheJpegThenStoresTheTextAsSent) {
  const fs::path p = jpeg("a.jpg");
  add_photo(1, "a.jpg", "image/jpeg");
  // Key order and white space are the page's, and stay so in the catalogue.
  const std::string text = R"({ "title": "T\u00eate", "keywords": ["a", "b", "\u00e9t\u00e9"],
    "caption": "Line one\nline two \u2014 \u00e7a", "state": "Qu\u00e9bec", "city": "Montr\u00e9al", "alt_text": "x" })";
  ASSERT_EQ(call("save_iptc", {{"photoId", 1}, {"iptcJson", text}}).text, "null");
  EXPECT_EQ(stored(1), text);

  // The JPEG writer takes "state" for Province/State; keys it does not know stay in the catalogue only.
  const json want = {{"title", "T\xC3\xAAte"},
                     {"keywords", {"a", "b", "\xC3\xA9t\xC3\xA9"}},
                     {"caption", "Line one\nline two \xE2\x80\x94 \xC3\xA7" "a"},
                     {"province", "Qu\xC3\xA9" "bec"},
                     {"city", "Montr\xC3\xA9" "al"}};
  EXPECT_EQ(peer_iptc(p), want);
  EXPECT_EQ(metadata::read_iptc(p), want);

  // Saving again replaces every field: nothing of the first save is left in the file.
  ASSERT_EQ(call("save_iptc", {{"photoId", 1}, {"iptcJson", R"({"headline":"Only"})"}}).text, "null");
  EXPECT_EQ(peer_iptc(p), (json{{"headline", "Only"}}));
}

TEST_F(IptcSaveTest, SaveRefusesBadInputAndChangesNothing) {
  const fs::path p = jpeg("a.jpg");
  add_photo(1, "a.jpg", "image/jpeg", false, R"({"city":"Old"})");
  const std::string before = file_sha(p);
  std::string deep(100, '[');
  const struct {
    std::int64_t id;
    std::string text;
    std::string want;  // the whole error, or its start when it ends in "..."
  } cases[] = {
      {1, "{", "invalid JSON: parse error at line 1, column 2: ..."},
      {1, "", "invalid JSON: parse error at line 1, column 1: ..."},
      {1, "{\"a\":1} x", "invalid JSON: parse error at line 1, column 9: ..."},
      {1, deep + std::string(100, ']'), "invalid JSON: JSON nested deeper than 64 levels"},
      {1, "[]", "iptc_json must be an object"},
      {1, "\"s\"", "iptc_json must be an object"},
      {1, "null", "iptc_json must be an object"},
      {99, "{}", "Query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = save_iptc(c.id, c.text);
    ASSERT_FALSE(r.has_value());
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_EQ(stored(1), R"({"city":"Old"})");
  EXPECT_EQ(file_sha(p), before);
}

TEST_F(IptcSaveTest, SaveStoresWithoutWritingWhenThereIsNoJpegToWrite) {
  // A JPEG that is offline, a PNG, a video and a file with the JPEG type that is not a regular file.
  const fs::path png = lib_ / "b.png";
  write_bytes(png, libgen::make_png(8, 8, 1));
  const fs::path clip = lib_ / "c.jpg";
  write_bytes(clip, "not really a video");
  fs::create_directories(lib_ / "d.jpg");
  add_photo(1, "gone/a.jpg", "image/jpeg");
  add_photo(2, "b.png", "image/png");
  add_photo(3, "c.jpg", "image/jpeg", true);
  add_photo(4, "d.jpg", "image/jpeg");
  const std::string png_sha = file_sha(png), clip_sha = file_sha(clip);
  for (std::int64_t id = 1; id <= 4; ++id) {
    const std::string text = R"({"city":"Oslo )" + std::to_string(id) + "\"}";
    EXPECT_EQ(save_iptc(id, text), Status{}) << id;
    EXPECT_EQ(stored(id), text);
  }
  EXPECT_FALSE(fs::exists(lib_ / "gone"));
  EXPECT_EQ(file_sha(png), png_sha);
  EXPECT_EQ(file_sha(clip), clip_sha);
}

// Ways a JPEG write-back fails that work for root as well: each is set up, the save is sent as the
// page sends it, and the original must keep its exact bytes and the catalogue its old text.
TEST_F(IptcSaveTest, FailedWriteBackKeepsFileAndCatalogueAndAnswersTheReason) {
  struct Case {
    const char* what;
    std::string rel;
    std::function<bool(const fs::path&)> break_it;  // false: this machine cannot set it up
    std::function<void(const fs::path&)> repair;
    std::string cause_ends;
  };
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const Case cases[] = {
      {"a temporary name too long for the file system", std::string(240, 'n') + ".jpg", [](const fs::path&) { return true; },
       [](const fs::path&) {}, ".tvtmp: " + os_error_text(ENAMETOOLONG)},
      // A file size limit stops the new file part-way, as a full disk does.
      {"a file size limit below the new file's size", "limit/a.jpg",
       [](const fs::path& p) {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit l{};
         ::getrlimit(RLIMIT_FSIZE, &l);
         l.rlim_cur = fs::file_size(p);
         return ::setrlimit(RLIMIT_FSIZE, &l) == 0;
       },
       [&](const fs::path&) { ::setrlimit(RLIMIT_FSIZE, &old_limit); }, ".tvtmp: " + os_error_text(EFBIG)},
      // A read-only folder; root needs the immutable flag, which some file systems lack.
      {"a read-only folder", "ro/a.jpg",
       [](const fs::path& p) {
         const fs::path dir = p.parent_path();
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         if (::geteuid() == 0) {
           const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           int flags = 0;
           if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
             flags |= FS_IMMUTABLE_FL;
             ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
           }
           if (fd >= 0) ::close(fd);
         }
         const fs::path probe = dir / "probe";
         const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         if (made < 0) return true;
         ::close(made);
         ::unlink(probe.c_str());
         return false;
       },
       [](const fs::path& p) {
         const fs::path dir = p.parent_path();
         const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         int flags = 0;
         if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
           flags &= ~FS_IMMUTABLE_FL;
           ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
         }
         if (fd >= 0) ::close(fd);
         fs::permissions(dir, fs::perms::owner_all);
       },
       ".tvtmp: " + os_error_text(::geteuid() == 0 ? EPERM : EACCES)},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const fs::path p = jpeg(c.rel, static_cast<std::uint64_t>(id));
    add_photo(id, c.rel, "image/jpeg", false, R"({"city":"Old"})");
    const std::string before = file_sha(p);
    if (!c.break_it(p)) {
      c.repair(p);
      std::cout << "[ SKIPPED  ] " << c.what << ": not possible on this machine\n";
      continue;
    }
    const bridge::Reply r = call("save_iptc", {{"photoId", id}, {"iptcJson", R"({"city":"New"})"}});
    c.repair(p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("JPEG write-back failed: write tmp " + p.string() + ".")) << r.text;
    EXPECT_TRUE(r.text.ends_with(c.cause_ends)) << r.text;
    EXPECT_EQ(file_sha(p), before);
    EXPECT_EQ(stored(id), R"({"city":"Old"})");
    // No temporary file is left beside the original.
    for (const auto& e : fs::directory_iterator(p.parent_path()))
      EXPECT_FALSE(e.path().native().ends_with(".tvtmp")) << e.path();
    EXPECT_EQ(peer_iptc(p), json::object());
  }
}

TEST_F(IptcSaveTest, WrittenOriginalsKeepTheirRowsOnRescan) {
  const fs::path a = jpeg("set/a.jpg", 1), b = jpeg("b.jpg", 2);
  // Old modification times, so the rescan sees that both files changed.
  const utimbuf old{1000000000, 1000000000};
  ::utime(a.c_str(), &old);
  ::utime(b.c_str(), &old);
  auto first = scanner::run_source_scan([](std::string_view, const ojson&) {}, 1, 1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->added, 2u);
  auto rows = [&] {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT group_concat(id || ' ' || sha256 || ' ' || relative_path, '|') FROM photos");
    EXPECT_TRUE(*st->step());
    return st->text(0);
  };
  const std::string before = rows();
  const std::string a_sha = file_sha(a);

  std::vector<std::int64_t> ids;
  {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT id FROM photos ORDER BY relative_path DESC");
    while (*st->step()) ids.push_back(st->int64(0));
  }
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(save_iptc(ids[0], R"({"headline":"Saved"})"), Status{});
  EXPECT_NE(file_sha(a), a_sha);
  const bridge::Reply applied = call("caption_apply", {{"photoIds", ids}, {"templateJson", R"({"credit":"C {seq}"})"},
                                                       {"overwrite", true}});
  EXPECT_EQ(applied.text, R"({"written":2,"indexed_only":0,"failed":0})");

  auto again = scanner::run_source_scan([](std::string_view, const ojson&) {}, 1, 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->duplicates, 0u);
  EXPECT_EQ(again->already_in, 2u);
  EXPECT_EQ(rows(), before);
  // The rescan left the saved fields alone.
  EXPECT_EQ(stored(ids[0]), R"({"credit":"C 001","headline":"Saved"})");
  EXPECT_EQ(stored(ids[1]), R"({"credit":"C 002"})");
  EXPECT_EQ(metadata::read_iptc(a), (json{{"credit", "C 001"}, {"headline", "Saved"}}));
}

TEST_F(IptcSaveTest, TemplatesAreKeptByTrimmedName) {
  const struct {
    const char* name;
    const char* fields;
    std::string want;  // "" for success
  } saves[] = {
      {"  Beta \t", R"({"city":"B"})", ""},
      {"alpha", "42", ""},  // any JSON value is kept as sent
      {"gamma", R"({ "credit" : "G" })", ""},
      {"Beta", R"({"city":"B2"})", ""},  // same name, same letter case: replaced
      {"beta", R"({"city":"b"})", ""},   // other letter case: a second template
      {" \u3000 ", "{}", "Template name required"},
      {"x", "{oops", "invalid JSON: parse error at line 1, column 2: ..."},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    const bridge::Reply r = call("save_iptc_template", {{"name", s.name}, {"fieldsJson", s.fields}});
    if (s.want.empty()) {
      EXPECT_EQ(r.text, "null");
    } else if (s.want.ends_with("...")) {
      EXPECT_TRUE(r.text.starts_with(s.want.substr(0, s.want.size() - 3))) << r.text;
    } else {
      EXPECT_EQ(r.text, s.want);
    }
  }
  bridge::Reply list = call("list_iptc_templates", json::object());
  ASSERT_TRUE(list.ok) << list.text;
  nlohmann::ordered_json got = nlohmann::ordered_json::parse(list.text);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["name"], "alpha");
  EXPECT_EQ(got[0]["fields_json"], "42");
  EXPECT_EQ(got[1]["id"], 1) << "replacing keeps the id";
  EXPECT_EQ(got[1]["fields_json"], R"({"city":"B2"})");
  EXPECT_EQ(got[3]["name"], "gamma");
  EXPECT_EQ(got[3]["fields_json"], R"({ "credit" : "G" })");
  std::set<std::string> middle = {got[1]["name"].get<std::string>(), got[2]["name"].get<std::string>()};
  EXPECT_EQ(middle, (std::set<std::string>{"Beta", "beta"}));
  // Keys in the record's order, none null.
  const std::regex shape(R"(\{"id":\d+,"name":"[^"]*","fields_json":".*","updated_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})");
  for (const auto& t : got) EXPECT_TRUE(std::regex_match(t.dump(), shape)) << t.dump();
  EXPECT_TRUE(list.text.starts_with(R"([{"id":2,"name":"alpha","fields_json":"42","updated_at":")")) << list.text;

  EXPECT_EQ(call("delete_iptc_template", {{"id", 2}}).text, "null");
  EXPECT_EQ(call("delete_iptc_template", {{"id", 2}}).text, "null");  // already gone: no error
  EXPECT_EQ(json::parse(call("list_iptc_templates", json::object()).text).size(), 3u);
}

TEST_F(IptcSaveTest, ExiftoolWritesPngAndTiff) {
  const json fields = {
      {"caption", "L\xC3\xA9gende \xE2\x80\x94 two"},
      {"keywords", {"sea", "\xC3\xA9t\xC3\xA9", 7}},
      {"title", "Title"},
      {"province", "Prov"},
      {"state", "St"},  // "province" wins when both hold text
      {"country_code", "FRA"},  // not in this writer's table
      {"credit", 3},           // only texts are written
      {"event", "Fair"},
      {"persons_shown", "Ann"},
  };
  for (const char* name : {"a.png", "a.tif"}) {
    SCOPED_TRACE(name);
    const fs::path p = ffmpeg_image(lib_ / name);
    ASSERT_EQ(exiftool_write_iptc(p, fields), FileWrite::changed);
    EXPECT_EQ(peer_iptc(p), (json{{"caption", fields["caption"]},
                                  {"keywords", {"sea", "\xC3\xA9t\xC3\xA9"}},
                                  {"title", "Title"},
                                  {"province", "Prov"}}));
    EXPECT_EQ(peer_tag(p, "XMP:Event"), "Fair");
    EXPECT_EQ(peer_tag(p, "XMP:PersonInImage"), "Ann");
    // "state" alone reaches Province/State too; an empty keyword list clears the file's keywords.
    ASSERT_EQ(exiftool_write_iptc(p, {{"state", "St"}, {"keywords", json::array()}}), FileWrite::changed);
    const json after = peer_iptc(p);
    EXPECT_EQ(after.value("province", json()), "St");
    EXPECT_FALSE(after.contains("keywords"));
  }
  // Nothing to write: exiftool is not started and the file keeps its bytes.
  const fs::path p = lib_ / "a.png";
  const std::string sha = file_sha(p);
  for (const json& none : {json::object(), json{{"keywords", json::array()}}, json{{"credit", 1}, {"fixture_id", "F"}}}) {
    EXPECT_EQ(exiftool_write_iptc(p, none), FileWrite::unchanged) << none.dump();
    EXPECT_EQ(file_sha(p), sha);
  }
  // exiftool's own complaint comes back whole.
  write_bytes(lib_ / "bad.png", "not a png at all");
  auto bad = exiftool_write_iptc(lib_ / "bad.png", {{"city", "X"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("exiftool write failed: ")) << bad.error();
  EXPECT_NE(bad.error().find("bad.png"), std::string::npos) << bad.error();
}

TEST(ExiftoolArgs, TagTableOrderAndPath) {
  const fs::path p = "/pics/a.tif";
  const struct {
    json fields;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {{{"caption", "Hi"}, {"keywords", {"a", 1, "b"}}},
       std::vector<std::string>{"-overwrite_original", "-codedcharacterset=utf8", "-IPTC:Caption-Abstract=Hi",
                                "-IPTC:Keywords=", "-IPTC:Keywords=a", "-IPTC:Keywords=b", "/pics/a.tif"}},
      // Every key of the table, in byte order; a value starting with "-" stays inside its assignment.
      {{{"alt_text", "1"}, {"byline", "2"}, {"byline_title", "3"}, {"caption_writer", "4"}, {"city", "-5"},
        {"copyright", "6"}, {"country", "7"}, {"credit", "8"}, {"event", "9"}, {"headline", "10"},
        {"instructions", "11"}, {"persons_shown", "12"}, {"rights_url", "13"}, {"rights_usage", "14"},
        {"source", "15"}, {"state", "16"}, {"title", "17"}, {"trans_ref", "18"}},
       std::vector<std::string>{"-overwrite_original", "-codedcharacterset=utf8", "-XMP:AltTextAccessibility=1",
                                "-IPTC:By-line=2", "-IPTC:By-lineTitle=3", "-IPTC:Writer-Editor=4", "-IPTC:City=-5",
                                "-IPTC:CopyrightNotice=6", "-IPTC:Country-PrimaryLocationName=7", "-IPTC:Credit=8",
                                "-XMP:Event=9", "-IPTC:Headline=10", "-IPTC:SpecialInstructions=11",
                                "-XMP:PersonInImage=12", "-XMP:WebStatement=13", "-XMP:UsageTerms=14",
                                "-IPTC:Source=15", "-IPTC:Province-State=16", "-IPTC:ObjectName=17",
                                "-IPTC:OriginalTransmissionReference=18", "/pics/a.tif"}},
      {{{"province", "P"}, {"state", "S"}},
       std::vector<std::string>{"-overwrite_original", "-codedcharacterset=utf8", "-IPTC:Province-State=P", "/pics/a.tif"}},
      {{{"province", 5}, {"state", "S"}},
       std::vector<std::string>{"-overwrite_original", "-codedcharacterset=utf8", "-IPTC:Province-State=S", "/pics/a.tif"}},
      {{{"city", ""}}, std::vector<std::string>{"-overwrite_original", "-codedcharacterset=utf8", "-IPTC:City=", "/pics/a.tif"}},
      {{{"keywords", json::array()}}, std::nullopt},
      {{{"keywords", "not a list"}, {"city", nullptr}, {"Caption", "case differs"}}, std::nullopt},
      {json::array({"caption"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exiftool_iptc_args(p, c.fields), c.want) << c.fields.dump();
  // A relative path that looks like an option is not read as one.
  EXPECT_EQ(exiftool_iptc_args("-x.tif", {{"city", "C"}})->back(), "./-x.tif");
}

// caption_apply end to end: counts, numbering, the merge into stored fields, and the files.
TEST_F(IptcSaveTest, CaptionApplyWritesEachPhotoInListOrder) {
  const fs::path a = jpeg("a.jpg", 1), b = jpeg("b.jpg", 2);
  const fs::path png = ffmpeg_image(lib_ / "c.png");
  write_bytes(lib_ / "v.mp4", "video bytes");
  add_photo(1, "a.jpg", "image/jpeg", false, R"({"caption":"","city":"Oslo","keywords":["old"]})");
  add_photo(2, "b.jpg", "image/jpeg", false, R"([1,2])", std::nullopt);  // not an object: starts empty
  add_photo(3, "c.png", "image/png");
  add_photo(4, "v.mp4", "video/mp4", true);
  add_photo(5, "offline/x.jpg", "image/jpeg");
  const std::string video_sha = file_sha(lib_ / "v.mp4");

  const json tmpl = {{"caption", "{basename} #{seq} {date}"}, {"headline", "{date}"}, {"keywords", {"{city}", "k"}},
                     {"city", "Paris"}, {"rating", 4}};
  const bridge::Reply r = call("caption_apply", {{"photoIds", {1, 999, 2, 3, 4, 5}}, {"templateJson", tmpl.dump()},
                                                 {"overwrite", false}});
  EXPECT_EQ(r.text, R"({"written":3,"indexed_only":2,"failed":1})");

  // Photo 1 kept its caption, city and keywords (overwrite off); photo 2 has no date, so no headline.
  EXPECT_EQ(stored(1), R"({"caption":"","city":"Oslo","headline":"2024-03-15","keywords":["old"],"rating":4})");
  EXPECT_EQ(stored(2), R"({"caption":"b #003 ","city":"Paris","keywords":["Paris","k"],"rating":4})");
  EXPECT_EQ(stored(3), R"({"caption":"c #004 2024-03-15","city":"Paris","headline":"2024-03-15","keywords":["Paris","k"],"rating":4})");
  EXPECT_EQ(stored(4), R"({"caption":"v #005 2024-03-15","city":"Paris","headline":"2024-03-15","keywords":["Paris","k"],"rating":4})");
  EXPECT_TRUE(stored(5).has_value());

  // What each file holds is what the catalogue holds (as far as IPTC reaches: no rating).
  EXPECT_EQ(peer_iptc(a), (json{{"caption", ""}, {"city", "Oslo"}, {"headline", "2024-03-15"}, {"keywords", "old"}}));
  EXPECT_EQ(peer_iptc(b), (json{{"caption", "b #003 "}, {"city", "Paris"}, {"keywords", {"Paris", "k"}}}));
  EXPECT_EQ(peer_iptc(png), (json{{"caption", "c #004 2024-03-15"}, {"city", "Paris"}, {"headline", "2024-03-15"},
                                  {"keywords", {"Paris", "k"}}}));
  EXPECT_EQ(file_sha(lib_ / "v.mp4"), video_sha);
  EXPECT_FALSE(fs::exists(lib_ / "offline"));

  // With overwrite the rendered fields replace the stored ones; stored keys the template lacks stay.
  EXPECT_EQ(call("caption_apply", {{"photoIds", {1}}, {"templateJson", R"({"caption":"{filename}","credit":"  "})"},
                                   {"overwrite", true}})
                .text,
            R"({"written":1,"indexed_only":0,"failed":0})");
  EXPECT_EQ(stored(1), R"({"caption":"a.jpg","city":"Oslo","headline":"2024-03-15","keywords":["old"],"rating":4})");
  EXPECT_EQ(peer_iptc(a)["caption"], "a.jpg");

  // An empty list, and the template checks.
  EXPECT_EQ(call("caption_apply", {{"photoIds", json::array()}, {"templateJson", "{}"}, {"overwrite", true}}).text,
            R"({"written":0,"indexed_only":0,"failed":0})");
  EXPECT_EQ(call("caption_apply", {{"photoIds", {1}}, {"templateJson", "[]"}, {"overwrite", true}}).text,
            "template must be an object");
  EXPECT_TRUE(call("caption_apply", {{"photoIds", {1}}, {"templateJson", "{"}, {"overwrite", true}})
                  .text.starts_with("parse error at line 1, column 2: "));
}

// A file counts as written only when it changed: exiftool ends well, with "0 image files updated",
// for the kinds it cannot put IPTC into. The catalogue takes the fields either way.
TEST_F(IptcSaveTest, CaptionApplyCountsAFileWrittenOnlyWhenItChanged) {
  const struct {
    const char* name;
    const char* mime;
    std::function<void(const fs::path&)> make;
    bool written;
  } cases[] = {
      {"a.png", "image/png", [](const fs::path& p) { ffmpeg_image(p); }, true},
      {"a.jpg", "image/jpeg", [](const fs::path& p) { write_bytes(p, libgen::make_jpeg(48, 32, 1, {})); }, true},
      {"a.webp", "image/webp", [](const fs::path& p) { ffmpeg_image(p); }, false},
      // A HEIF file (AV1 inside); exiftool treats every HEIF brand alike.
      {"a.avif", "image/avif", [](const fs::path& p) { ffmpeg_image(p, {"-c:v", "libaom-av1", "-still-picture", "1"}); },
       false},
      {"a.pdf", "application/pdf", [](const fs::path& p) { write_bytes(p, small_pdf()); }, false},
      // exiftool refuses it: an error, not a change.
      {"bad.png", "image/png", [](const fs::path& p) { write_bytes(p, "not a png at all"); }, false},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = lib_ / c.name;
    c.make(p);
    add_photo(++id, c.name, c.mime);
    const std::string before = file_sha(p);
    const std::vector<std::int64_t> ids{id};
    EXPECT_EQ(to_json_text(caption_apply_task(ids, {{"city", "Paris"}}, true)),
              c.written ? R"({"written":1,"indexed_only":0,"failed":0})" : R"({"written":0,"indexed_only":1,"failed":0})");
    EXPECT_EQ(stored(id), R"({"city":"Paris"})");
    EXPECT_EQ(file_sha(p) != before, c.written);
    if (c.written) { EXPECT_EQ(peer_iptc(p).value("city", json()), "Paris"); }
  }
  // An original reached through a link: the real file takes the fields and the link stays a link.
  const fs::path real = ffmpeg_image(lib_ / "real.png");
  fs::create_symlink(real, lib_ / "linked.png");
  add_photo(++id, "linked.png", "image/png");
  EXPECT_EQ(to_json_text(caption_apply_task(std::vector<std::int64_t>{id}, {{"city", "Linked"}}, true)),
            R"({"written":1,"indexed_only":0,"failed":0})");
  EXPECT_TRUE(fs::is_symlink(lib_ / "linked.png"));
  EXPECT_EQ(peer_iptc(real).value("city", json()), "Linked");

  // The report itself: only a one-file update counts.
  EXPECT_TRUE(exiftool_reports_updated("    1 image files updated\n"));
  EXPECT_FALSE(exiftool_reports_updated("    0 image files updated\n    1 image files unchanged\n"));
  EXPECT_FALSE(exiftool_reports_updated("   11 image files updated\n"));
  EXPECT_FALSE(exiftool_reports_updated(""));
}

// Catalogue-only means the row took the fields, and a save that the row did not take is no
// success. Another program's trigger refuses the update, or skips it as a row removed meanwhile
// would: a caption whose file was not written then failed, and the save answers why.
TEST_F(IptcSaveTest, AStoreTheRowDidNotTakeIsNeverCountedOrAnsweredAsDone) {
  const struct {
    const char* name;
    bool jpeg_on_disk;
    const char* trigger_action;  // none: the update goes through
    const char* counts;
    const char* save_answer;  // "": success
  } cases[] = {
      {"offline, stored", false, nullptr, R"({"written":0,"indexed_only":1,"failed":0})", ""},
      {"offline, refused", false, "SELECT RAISE(ABORT, 'read-only here')", R"({"written":0,"indexed_only":0,"failed":1})",
       "read-only here"},
      {"offline, row skipped", false, "SELECT RAISE(IGNORE)", R"({"written":0,"indexed_only":0,"failed":1})",
       "Query returned no rows"},
      {"written, refused", true, "SELECT RAISE(ABORT, 'read-only here')", R"({"written":1,"indexed_only":0,"failed":0})",
       "read-only here"},
      {"written, row skipped", true, "SELECT RAISE(IGNORE)", R"({"written":1,"indexed_only":0,"failed":0})",
       "Query returned no rows"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(++id) + ".jpg";
    if (c.jpeg_on_disk) jpeg(name);
    add_photo(id, name, "image/jpeg");
    if (c.trigger_action)
      sql("CREATE TRIGGER refuse_" + std::to_string(id) + " BEFORE UPDATE OF iptc_json ON photos WHEN NEW.id = " +
          std::to_string(id) + " BEGIN " + c.trigger_action + "; END");
    EXPECT_EQ(to_json_text(caption_apply_task(std::vector<std::int64_t>{id}, {{"city", "Paris"}}, true)), c.counts);
    EXPECT_EQ(stored(id), c.trigger_action ? std::nullopt : std::optional<std::string>(R"({"city":"Paris"})"));
    if (c.jpeg_on_disk) { EXPECT_EQ(peer_iptc(lib_ / name).value("city", json()), "Paris"); }

    const auto saved = save_iptc(id, R"({"city":"Rome"})");
    EXPECT_EQ(saved ? std::string() : saved.error(), c.save_answer);
    EXPECT_EQ(stored(id), c.trigger_action ? std::nullopt : std::optional<std::string>(R"({"city":"Rome"})"));
  }
}

TEST_F(IptcSaveTest, CaptionPreviewRendersForOnePhotoAndStoresNothing) {
  const fs::path a = jpeg("IMG_0042.JPG");
  add_photo(1, "IMG_0042.JPG", "image/jpeg", false, R"({"city":"Old"})");
  const std::string sha = file_sha(a);
  const bridge::Reply r = call("caption_preview", {{"photoId", 1},
                                                   {"templateJson", R"j({"headline":"{basename} ({seq})","z":1,"a":"<b>x</b>","m":"  "})j"}});
  // Keys in byte order, markup as plain text.
  EXPECT_EQ(r.text, R"j({"a":"<b>x</b>","headline":"IMG_0042 (001)","z":1})j");
  EXPECT_EQ(stored(1), R"({"city":"Old"})");
  EXPECT_EQ(file_sha(a), sha);
  EXPECT_EQ(call("caption_preview", {{"photoId", 2}, {"templateJson", "{}"}}).text, "Query returned no rows");
  EXPECT_EQ(call("caption_preview", {{"photoId", 1}, {"templateJson", "3"}}).text, "template must be an object");
}

TEST_F(IptcSaveTest, WithoutExiftoolOtherFilesAreStoredOnly) {
  // exiftool is looked for once per process; this test's process finds none.
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const fs::path png = lib_ / "c.png";
  write_bytes(png, libgen::make_png(8, 8, 1));
  const std::string sha = file_sha(png);
  add_photo(1, "c.png", "image/png");
  EXPECT_EQ(exiftool_write_iptc(png, {{"city", "X"}}).error(), "exiftool unavailable");
  EXPECT_EQ(to_json_text(caption_apply_task(std::vector<std::int64_t>{1}, {{"city", "X"}}, true)),
            R"({"written":0,"indexed_only":1,"failed":0})");
  EXPECT_EQ(stored(1), R"({"city":"X"})");
  EXPECT_EQ(file_sha(png), sha);
}

}  // namespace
}  // namespace ardeno::captions
