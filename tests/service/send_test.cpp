// Sending photos to the fake service: the parts in order with their names, file names, types and
// metadata, what is left out, the service's answers, and every failure that stops a send before a
// byte goes out.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "service/service.hpp"
#include "service/service_fixture.hpp"

namespace ardeno::service {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;

class ServiceSend : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(seal_and_store_token());
    db::Guard g = db::conn().lock();
    auto st = g->prepare("INSERT INTO sources (label, root_path) VALUES ('lib', ?1)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, root_.path().string());
    ASSERT_TRUE(st->run().has_value());
    source_ = g->last_insert_rowid();
  }

  // A catalogued photo; `bytes` none leaves the original missing.
  std::int64_t add_photo(const std::string& relative, const std::string& filename,
                         const std::optional<std::string>& iptc, const std::optional<std::string>& bytes) {
    if (bytes) testing::write_bytes(root_.path() / relative, *bytes);
    db::Guard g = db::conn().lock();
    auto st = g->prepare(
        "INSERT INTO photos (sha256, source_id, relative_path, filename, iptc_json) VALUES (?1, ?2, ?3, ?4, ?5)");
    EXPECT_TRUE(st.has_value());
    st->bind(1, "sha-" + relative).bind(2, source_).bind(3, relative).bind(4, filename).bind(5, iptc);
    EXPECT_TRUE(st->run().has_value());
    return g->last_insert_rowid();
  }

  std::string send_payload(const std::vector<std::int64_t>& ids, const std::string& rest) {
    std::string list;
    for (auto id : ids) {
      if (!list.empty()) list += ',';
      list += std::to_string(id);
    }
    return R"({"photoIds":[)" + list + "]," + rest + "}";
  }

  testing::TempDir root_;
  std::int64_t source_ = 0;
};

struct Want {
  std::string name, filename, content_type, content;
};

void expect_parts(const std::vector<FakeService::Part>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i) + " " + want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].filename, want[i].filename);
    EXPECT_EQ(got[i].content_type, want[i].content_type);
    EXPECT_EQ(got[i].content, want[i].content);
  }
}

TEST_F(ServiceSend, PartsArriveInOrderWithNamesTypesAndMetadata) {
  // The catalogue name differs from the name on disk; the type follows the disk name's extension.
  const auto a = add_photo("day1/IMG_1.JPG", "Harbour.jpg", R"({ "headline": "Boats", "byline": "Ann" })",
                           std::string("\xFF\xD8jpeg bytes\0\x01", 15));
  const auto b = add_photo("day1/clip.xyz", "clip.xyz", std::nullopt, "odd bytes");
  fake_.script("/api/v1/ardeno-send", 200, R"({"sent":3,"message":"Queued"})");

  auto r = command("corvane_send",
                   send_payload({a, b, a}, R"("listId":-5,"recipients":"x@example.org, y@example.org",)"
                                           R"("subject":"Photos · 2026-01-02","message":" two words ",)"
                                           R"("deliveryMode":"zipped_link")")
                       .c_str());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"message":"Queued","sent":3})");

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/ardeno-send");
  EXPECT_EQ(seen[0].authorization, "Bearer stored tok");
  EXPECT_FALSE(seen[0].has_user_agent);
  const std::string meta_a = R"({"iptc":{"byline":"Ann","headline":"Boats"}})";
  const std::string bytes_a("\xFF\xD8jpeg bytes\0\x01", 15);
  expect_parts(seen[0].parts, {
                                  {"subject", "", "", "Photos · 2026-01-02"},
                                  {"message", "", "", " two words "},
                                  {"delivery_mode", "", "", "zipped_link"},
                                  {"list_id", "", "", "-5"},
                                  {"recipients", "", "", "x@example.org, y@example.org"},
                                  {"photos[]", "Harbour.jpg", "image/jpeg", bytes_a},
                                  {"metadata[]", "Harbour.jpg.json", "application/json", meta_a},
                                  {"photos[]", "clip.xyz", "application/octet-stream", "odd bytes"},
                                  {"metadata[]", "clip.xyz.json", "application/json", R"({"iptc":{}})"},
                                  {"photos[]", "Harbour.jpg", "image/jpeg", bytes_a},
                                  {"metadata[]", "Harbour.jpg.json", "application/json", meta_a},
                              });
}

TEST_F(ServiceSend, BlankTextsAreLeftOutAndAnEmptyModeIsKept) {
  fake_.script("/api/v1/ardeno-send", 202, "{}");
  struct Case {
    const char* rest;
    std::vector<Want> parts;
  } cases[] = {
      {R"("subject":"S","message":"  \n ","recipients":" \t")", {{"subject", "", "", "S"}}},
      {R"("subject":"","message":null,"recipients":null,"listId":null,"deliveryMode":"")",
       {{"subject", "", "", ""}, {"delivery_mode", "", "", ""}}},
      {R"("subject":"S","listId":7,"recipients":"a@example.org","deliveryMode":"attach")",
       {{"subject", "", "", "S"}, {"delivery_mode", "", "", "attach"}, {"list_id", "", "", "7"},
        {"recipients", "", "", "a@example.org"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto r = command("corvane_send", send_payload({}, c.rest).c_str());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "{}");
    expect_parts(fake_.seen().back().parts, c.parts);
  }
}

TEST_F(ServiceSend, MetadataAndContentTypes) {
  const std::pair<std::optional<std::string>, std::string> metadata[] = {
      {std::nullopt, R"({"iptc":{}})"},
      {"null", R"({"iptc":null})"},
      {"not json", R"({"iptc":{}})"},
      {"", R"({"iptc":{}})"},
      {R"({"b": 1, "a": [1, 2], "c": {"z": true, "y": "é"}})", R"({"iptc":{"a":[1,2],"b":1,"c":{"y":"é","z":true}}})"},
      {"\"text\"", R"({"iptc":"text"})"},
      {std::string(300, '[') + std::string(300, ']'), R"({"iptc":{}})"},
  };
  for (const auto& [stored, want] : metadata) EXPECT_EQ(metadata_json(stored), want) << stored.value_or("<none>");

  const std::pair<const char*, const char*> types[] = {
      {"a.jpg", "image/jpeg"},          {"IMG_1.JPG", "image/jpeg"},         {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},           {"a.tif", "image/tiff"},             {"a.TIFF", "image/tiff"},
      {"a.heic", "image/heic"},         {"a.mov", "video/quicktime"},        {"a.mp4", "video/mp4"},
      {"a.pdf", "application/pdf"},     {"a.cr2", "image/x-canon-cr2"},      {"a.cr3", "image/x-canon-cr3"},
      {"a.nef", "image/x-nikon-nef"},   {"a.arw", "image/x-sony-arw"},       {"a.dng", "image/x-adobe-dng"},
      {"a.orf", "image/x-olympus-orf"}, {"a.raf", "image/x-fuji-raf"},       {"a.rw2", "image/x-panasonic-rw2"},
      {"a.xyz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"dir.jpg/file", "application/octet-stream"},
  };
  for (const auto& [path, want] : types) EXPECT_EQ(upload_content_type(path), want) << path;
}

TEST_F(ServiceSend, TheServicesAnswers) {
  const auto id = add_photo("a.jpg", "a.jpg", std::nullopt, "x");
  FakeService::Script moved;
  moved.status = 307;
  moved.body = R"({"message":"moved"})";
  moved.location = "/elsewhere";
  struct Case {
    FakeService::Script reply;
    bool ok;
    std::string text;
  };
  auto script = [](int status, std::string body) {
    FakeService::Script s;
    s.status = status;
    s.body = std::move(body);
    return s;
  };
  const std::vector<Case> cases = {
      {script(200, "queued!"), true, R"({"error":"unreadable response"})"},
      {script(500, "<html>"), false, "500 - unreadable response"},
      {script(422, R"({"message":"M","error":"E"})"), false, "422 - E"},
      {script(422, R"({"message":"M"})"), false, "422 - M"},
      {script(422, R"({"error":5,"message":"M"})"), false, "422 - unknown error"},
      {script(400, "[1]"), false, "400 - unknown error"},
      {script(401, R"({"error":"Token expired"})"), false, "401 - Token expired"},
      {moved, false, "307 - moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake_.script("/api/v1/ardeno-send", c.reply);
    fake_.script("/elsewhere", 200, R"({"message":"followed"})");
    auto r = command("corvane_send", send_payload({id}, R"("subject":"S")").c_str());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  for (const auto& s : fake_.seen()) EXPECT_EQ(s.path, "/api/v1/ardeno-send");
  EXPECT_TRUE(corvane_status().paired);  // a 401 leaves the pairing alone
}

// A service that echoes the token in its replies, failed or successful, plainly, as a key or
// \u-escaped: pairing, lists and sending all hand the page "***" in its place, and so does the
// e-mail address a pairing keeps.
TEST_F(ServiceSend, RepliesThatEchoTheTokenReachThePageWithoutIt) {
  const auto id = add_photo("a.jpg", "a.jpg", std::nullopt, "x");
  const std::string send = send_payload({id}, R"("subject":"S")");
  struct Case {
    std::string command, payload, path;
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"corvane_pair", R"({"token":"  stored tok "})", "/api/v1/me", 404, R"({"error":"no such token: stored tok"})",
       false, R"(Tolvanic Online said 404 Not Found: {"error":"no such token: ***"})"},
      {"corvane_pair", R"({"token":"stored tok"})", "/api/v1/me", 500, R"({"stored tok":["stored tokstored tok"]})",
       false, R"(Tolvanic Online said 500 Internal Server Error: {"***":["******"]})"},
      {"corvane_pair", R"({"token":"stored tok"})", "/api/v1/me", 500, R"({"e":"\u0073tored tok"})", false,
       R"(Tolvanic Online said 500 Internal Server Error: {"e":"***"})"},
      {"corvane_pair", R"({"token":" stored tok "})", "/api/v1/me", 200,
       R"({"user":{"email":"stored tok"},"note":"token stored tok accepted"})", true,
       R"({"note":"token *** accepted","user":{"email":"***"}})"},
      {"corvane_pair", R"({"token":"stored tok"})", "/api/v1/me", 200, R"({"stored tok":{"plan":"x"}})", true,
       R"({"***":{"plan":"x"}})"},
      {"corvane_pair", R"({"token":"stored tok"})", "/api/v1/me", 201, R"({"t":"\u0073tored\u0020tok!"})", true,
       R"({"t":"***!"})"},
      {"corvane_lists", "{}", "/api/v1/lists", 500, R"({"error":"stored tok unknown","stored tok":[1,"stored tok"]})",
       true, R"({"***":[1,"***"],"error":"*** unknown"})"},
      {"corvane_lists", "{}", "/api/v1/lists", 200, R"({"lists":[{"name":"stored tok"}]})", true,
       R"({"lists":[{"name":"***"}]})"},
      {"corvane_lists", "{}", "/api/v1/lists", 200, R"({"stored tok":[]})", true, R"({"***":[]})"},
      {"corvane_lists", "{}", "/api/v1/lists", 200, R"(["\u0073\u0074ored tok"])", true, R"(["***"])"},
      {"corvane_lists", "{}", "/api/v1/lists", 200,
       R"({"next":"https://x.example/login?t=stored%20tok&u=%73tored+tok","form":"t=%73%74%6F%72%65%64%20%74%6f%6b"})",
       true, R"({"form":"t=***","next":"https://x.example/login?t=***&u=***"})"},
      {"corvane_pair", R"({"token":"stored tok"})", "/api/v1/me", 302,
       R"({"location":"https://x.example/?token=stored%20tok"})", false,
       R"(Tolvanic Online said 302 Found: {"location":"https://x.example/?token=***"})"},
      {"corvane_send", send, "/api/v1/ardeno-send", 307, R"({"error":"moved to /retry?token=stored+tok"})", false,
       "307 - moved to /retry?token=***"},
      {"corvane_send", send, "/api/v1/ardeno-send", 422, R"({"error":"token stored tok refused"})", false,
       "422 - token *** refused"},
      {"corvane_send", send, "/api/v1/ardeno-send", 401, R"({"message":"Bearer stored tok"})", false,
       "401 - Bearer ***"},
      {"corvane_send", send, "/api/v1/ardeno-send", 422, R"({"error":"\u0073tored tok"})", false, "422 - ***"},
      {"corvane_send", send, "/api/v1/ardeno-send", 200, R"({"message":"sent for stored tok"})", true,
       R"({"message":"sent for ***"})"},
      {"corvane_send", send, "/api/v1/ardeno-send", 202, R"({"stored tok":true})", true, R"({"***":true})"},
      {"corvane_send", send, "/api/v1/ardeno-send", 200, R"({"m":"\u0073tored tok"})", true, R"({"m":"***"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status) + " " + c.body);
    ASSERT_TRUE(seal_and_store_token());
    db::sync_state_set(kEmailKey, std::nullopt);
    fake_.script(c.path, c.status, c.body);
    auto r = command(c.command, c.payload.c_str());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(fake_.seen().back().authorization, "Bearer stored tok");
    const auto status = command("corvane_status", "{}");
    EXPECT_EQ(status.text.find("stored tok"), std::string::npos) << status.text;
  }
}

TEST_F(ServiceSend, NothingIsSentWhenAnyPhotoFailsItsChecks) {
  const auto good = add_photo("good.jpg", "good.jpg", std::nullopt, "x");
  const auto missing = add_photo("gone/missing.jpg", "missing.jpg", std::nullopt, std::nullopt);
  fs::create_directories(root_.path() / "folder.jpg");
  const auto folder = add_photo("folder.jpg", "folder.jpg", std::nullopt, std::nullopt);
  fs::create_symlink(root_.path() / "nowhere.jpg", root_.path() / "broken.jpg");
  const auto broken = add_photo("broken.jpg", "broken.jpg", std::nullopt, std::nullopt);
  fake_.script("/api/v1/ardeno-send", 200, "{}");

  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{good, missing}, "Original offline: " + (root_.path() / "gone/missing.jpg").string()},
      {{good, folder}, "Original offline: " + (root_.path() / "folder.jpg").string()},
      {{broken, good}, "Original offline: " + (root_.path() / "broken.jpg").string()},
      {{good, 999999}, "Query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = command("corvane_send", send_payload(c.ids, R"("subject":"S")").c_str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
  corvane_unpair();
  auto r = command("corvane_send", send_payload({good}, R"("subject":"S")").c_str());
  EXPECT_EQ(r.text, kNotPaired);
  EXPECT_TRUE(fake_.seen().empty());

  // A bad argument is answered by the bridge before anything else.
  auto bad = command("corvane_send", R"({"photoIds":[1],"subject":5})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid args `subject` for command `corvane_send`: invalid type: integer `5`, expected a string");
}

TEST_F(ServiceSend, APeerThatStopsAnsweringEndsTheUploadWithAClearText) {
  const auto id = add_photo("a.jpg", "a.jpg", std::nullopt, "x");
  FakeService::Script hang;
  hang.hang = true;
  fake_.script("/api/v1/ardeno-send", hang);
  SendArgs args;
  args.photo_ids = {id};
  args.subject = "S";
  auto r = corvane_send(args, kQuick);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Upload failed: Operation too slow. Less than 1 bytes/sec transferred the last 1 "
                                    "seconds"))
      << r.error();
}

}  // namespace
}  // namespace ardeno::service
