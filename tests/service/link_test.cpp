// The service link against a fake service on 127.0.0.1: pairing and what it stores, the status and
// unpairing, the lists, the refused addresses, and that the token never lies in the catalogue in
// the clear.
#include <gtest/gtest.h>

#include "common/secret_box.hpp"
#include "db/db.hpp"
#include "service/http_int.hpp"
#include "service/service.hpp"
#include "service/service_fixture.hpp"

namespace ardeno::service {
namespace {

using testing::FakeService;

using ServiceLink = testing::ServiceTest;

TEST_F(ServiceLink, PairingWithAGoodTokenStoresItSealedWithEmailAndPlan) {
  fake_.script("/api/v1/me", 200, R"({"user":{"email":"ann@example.org","name":"Ann"},"subscription":{"plan":"pro"}})");
  auto r = corvane_pair(" \n tok-0123456789abcdef\t ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), R"({"subscription":{"plan":"pro"},"user":{"email":"ann@example.org","name":"Ann"}})");

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/me");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-0123456789abcdef");  // trimmed
  EXPECT_FALSE(seen[0].has_user_agent);

  const auto stored = db::sync_state_get(kTokenKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(is_sealed(*stored));
  EXPECT_EQ(open_secret(*stored, "test"), "tok-0123456789abcdef");
  EXPECT_EQ(db::sync_state_get(kEmailKey), "ann@example.org");
  EXPECT_EQ(db::sync_state_get(kPlanKey), "pro");

  // The status tells the page who is paired, never the token.
  auto status = command("corvane_status", "{}");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.text, R"({"email":"ann@example.org","paired":true,"plan":"pro"})");

  // Through the router the reply keeps its keys in byte order.
  auto again = command("corvane_pair", R"({"token":"tok-0123456789abcdef"})");
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.text, R"({"subscription":{"plan":"pro"},"user":{"email":"ann@example.org","name":"Ann"}})");
}

TEST_F(ServiceLink, TheCatalogueFilesNeverHoldThePlainToken) {
  const std::string token = "plain-token-7f3a9c1e55d04b2a";
  fake_.script("/api/v1/me", 200, R"({"user":{"email":"ann@example.org"}})");
  ASSERT_TRUE(corvane_pair(token).has_value());
  fake_.script("/api/v1/lists", 200, R"({"lists":[]})");
  ASSERT_TRUE(corvane_lists().has_value());
  EXPECT_EQ(fake_.seen().back().authorization, "Bearer " + token);

  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(catalogue())) {
    if (!e.is_regular_file() || e.path().filename().string().rfind("catalogue.db", 0) != 0) continue;
    ++files;
    EXPECT_EQ(testing::read_bytes(e.path()).find(token), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 1);
}

TEST_F(ServiceLink, PairingReplyTable) {
  struct Case {
    const char* name;
    FakeService::Script reply;
    std::string expected;  // the error text, or "" for a success
    bool stores_email;
  };
  auto script = [](int status, std::string body, std::string type = "application/json") {
    FakeService::Script s;
    s.status = status;
    s.body = std::move(body);
    s.content_type = std::move(type);
    return s;
  };
  FakeService::Script redirect = script(302, R"({"moved":true})");
  redirect.location = "/elsewhere";
  const std::vector<Case> cases = {
      {"401 with JSON", script(401, R"({"error":"bad token"})"), std::string(kTokenNotRecognised), false},
      {"401 with HTML", script(401, "<html>no</html>", "text/html"),
       "error decoding response body: not valid JSON at byte 1",
       false},
      {"401 empty", script(401, ""),
       "error decoding response body: not valid JSON at byte 1",
       false},
      {"200 not JSON", script(200, "ok"),
       "error decoding response body: not valid JSON at byte 1",
       false},
      {"404", script(404, R"({ "error" : "nope" })"), R"(Tolvanic Online said 404 Not Found: {"error":"nope"})", false},
      {"599", script(599, "[1, 2]"), "Tolvanic Online said 599 <unknown status code>: [1,2]", false},
      {"redirect not followed", redirect, R"(Tolvanic Online said 302 Found: {"moved":true})", false},
      {"a number no double holds", script(200, R"({"user":{"email":"b@example.org"},"n":1e400})"),
       "error decoding response body: not valid JSON: a number too large to hold", false},
      {"too deep", script(200, std::string(200, '[') + std::string(200, ']')),
       "error decoding response body: JSON nested deeper than 64 levels", false},
      {"200 without user", script(200, R"({"user":{"email":5},"subscription":{}})"), "", false},
      {"200 with email", script(200, R"({"user":{"email":"b@example.org"}})"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_unpair();
    db::sync_state_set(kEmailKey, "older@example.org");
    fake_.script("/api/v1/me", c.reply);
    fake_.script("/elsewhere", 200, R"({"user":{"email":"wrong@example.org"}})");
    auto r = corvane_pair("tok");
    if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(corvane_status().paired);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected);
      EXPECT_FALSE(corvane_status().paired);  // nothing stored
    }
    // A missing e-mail leaves the older one as it was.
    EXPECT_EQ(db::sync_state_get(kEmailKey), c.stores_email ? "b@example.org" : "older@example.org");
  }
  for (const auto& s : fake_.seen()) EXPECT_EQ(s.path, "/api/v1/me");  // the redirect was never followed
}

TEST_F(ServiceLink, StatusAndUnpair) {
  EXPECT_EQ(command("corvane_status", "{}").text, R"({"email":null,"paired":false,"plan":null})");
  db::sync_state_set(kTokenKey, "");  // an empty token row still counts as paired
  EXPECT_EQ(command("corvane_status", "{}").text, R"({"email":null,"paired":true,"plan":null})");
  db::sync_state_set(kPlanKey, "free");
  EXPECT_EQ(command("corvane_status", "{}").text, R"({"email":null,"paired":true,"plan":"free"})");
  for (int i = 0; i < 2; ++i) {
    auto r = command("corvane_unpair", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
  }
  EXPECT_EQ(command("corvane_status", "{}").text, R"({"email":null,"paired":false,"plan":null})");
  EXPECT_EQ(db::sync_state_get(kBaseUrlKey), fake_.base());  // the base URL outlives the pairing
  EXPECT_TRUE(fake_.seen().empty());
}

// Pairing is answered only once the pairing is stored, and unpairing only once it is gone: when the
// catalogue refuses one of the keys (another program's trigger here), nothing of either changes and
// the page reads why.
TEST_F(ServiceLink, PairingAndUnpairingAnswerWhatTheCatalogueKept) {
  fake_.script("/api/v1/me", 200, R"({"user":{"email":"new@example.org"},"subscription":{"plan":"pro"}})");
  const auto refuse = [](const char* when, const char* key) {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("DROP TRIGGER IF EXISTS refuse_key"));
    ASSERT_TRUE(g->exec(std::string("CREATE TRIGGER refuse_key BEFORE ") + when + " ON sync_state WHEN " +
                        (std::string_view(when) == "DELETE" ? "OLD" : "NEW") + ".key = '" + key +
                        "' BEGIN SELECT RAISE(ABORT, 'refused here'); END"));
  };
  const auto state = [] {
    return db::sync_state_get(kTokenKey).has_value() ? "paired as " + db::sync_state_get(kEmailKey).value_or("-") +
                                                            " " + db::sync_state_get(kPlanKey).value_or("-")
                                                      : std::string("not paired");
  };
  const struct {
    const char* what;
    const char* command;
    const char* payload;
    const char* refused_when;
    const char* refused_key;
    std::string answer;
    std::string after;
  } steps[] = {
      {"a pairing whose plan is refused", "corvane_pair", R"({"token":"tok"})", "INSERT", "corvane_plan",
       "store the token: refused here", "not paired"},
      {"a pairing", "corvane_pair", R"({"token":"tok"})", nullptr, nullptr,
       R"({"subscription":{"plan":"pro"},"user":{"email":"new@example.org"}})", "paired as new@example.org pro"},
      {"an unpairing whose e-mail is refused", "corvane_unpair", "{}", "DELETE", "corvane_email",
       "forget the pairing: refused here", "paired as new@example.org pro"},
      {"an unpairing", "corvane_unpair", "{}", nullptr, nullptr, "null", "not paired"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.refused_when) refuse(s.refused_when, s.refused_key);
    auto r = command(s.command, s.payload);
    EXPECT_EQ(r.ok, s.refused_when == nullptr);
    EXPECT_EQ(r.text, s.answer);
    EXPECT_EQ(state(), s.after);
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("DROP TRIGGER IF EXISTS refuse_key"));
  }
}

TEST_F(ServiceLink, ListsWithoutATokenSendNothing) {
  auto r = command("corvane_lists", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, kNotPaired);
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(ServiceLink, ListsReplyTable) {
  ASSERT_TRUE(seal_and_store_token());
  struct Case {
    int status;
    std::string body;
    std::string expected;  // reply JSON or error text
    bool ok;
  } cases[] = {
      {200, R"({"lists":[{"name":"Desk","id":3,"count":12}]})", R"({"lists":[{"count":12,"id":3,"name":"Desk"}]})", true},
      {500, R"({"error":"down"})", R"({"error":"down"})", true},
      {401, "not even JSON", std::string(kPairingExpired), false},
      {404, "[1, 2", "error decoding response body: not valid JSON at byte 6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.script("/api/v1/lists", c.status, c.body);
    auto r = command("corvane_lists", "{}");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(fake_.seen().back().authorization, "Bearer stored tok");  // the stored token, not trimmed again
  }
  EXPECT_TRUE(corvane_status().paired);  // a 401 leaves the pairing in place
}

TEST_F(ServiceLink, APeerThatStopsAnsweringTimesOut) {
  FakeService::Script hang;
  hang.hang = true;
  fake_.script("/api/v1/me", hang);
  auto r = corvane_pair("tok", kQuick);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Could not reach Tolvanic Online: Operation timed out after ")) << r.error();
  EXPECT_FALSE(corvane_status().paired);

  ASSERT_TRUE(seal_and_store_token());
  fake_.script("/api/v1/lists", hang);
  auto l = corvane_lists(kQuick);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().starts_with("Could not reach Tolvanic Online: Operation timed out after ")) << l.error();
}

TEST_F(ServiceLink, RefusedAddressesAreNeverContacted) {
  struct Case {
    std::string base;
    std::string cause;
  } cases[] = {
      {"file:///etc", "the URL scheme \"file\" is not allowed; only http and https are"},
      {"ftp://127.0.0.1:21", "the URL scheme \"ftp\" is not allowed; only http and https are"},
      {"http://example.org", "plain http is allowed only to this computer; example.org needs https"},
      {"http://10.0.0.1:8080", "plain http is allowed only to this computer; 10.0.0.1 needs https"},
      {"not a url", "invalid URL: Bad scheme"},
  };
  ASSERT_TRUE(seal_and_store_token());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    db::sync_state_set(kBaseUrlKey, c.base);
    auto p = corvane_pair("tok");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "Could not reach Tolvanic Online: " + c.cause);
    auto l = corvane_lists();
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), "Could not reach Tolvanic Online: " + c.cause);
    auto s = corvane_send({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "Upload failed: " + c.cause);
  }
  // This computer in its spellings is reachable over plain http; anything else needs https.
  for (const auto* url : {"http://localhost:1/", "http://LOCALHOST/", "http://127.0.0.1:1/", "http://127.1.2.3/",
                          "http://[::1]:8/", "https://example.org/api"}) {
    EXPECT_TRUE(detail::check_url(url).has_value()) << url;
  }
  for (const auto* url : {"http://128.0.0.1/", "http://localhost.example.org/", "http://[::2]/", "http://0.0.0.0/"}) {
    EXPECT_FALSE(detail::check_url(url).has_value()) << url;
  }
}

TEST_F(ServiceLink, ATokenThatWouldBreakTheHeaderIsRefusedWithoutQuotingIt) {
  auto r = corvane_pair("secret-part\r\nX-Evil: 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not reach Tolvanic Online: invalid header value: the token holds a line break");
  EXPECT_TRUE(fake_.seen().empty());
}

}  // namespace
}  // namespace ardeno::service
