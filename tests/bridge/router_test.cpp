// The router: synchronous replies before it returns, asynchronous ones later from a worker, the order of
// events against replies, tasks that throw, a pool that grows, and the real command table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "bridge/bridge.hpp"
#include "ingest/ingest.hpp"
#include "db/db.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::bridge {
namespace {

using namespace std::chrono_literals;

// Collects the one reply of a request and the thread it came from.
class Capture {
 public:
  // The callback keeps a pointer to this Capture, so the Capture must still exist when the reply
  // arrives.
  ReplyHandle handle() {
    return ReplyHandle([this](Reply r) {
      std::lock_guard lock(m_);
      reply_ = std::move(r);
      thread_ = std::this_thread::get_id();
      ++count_;
      // Called with the lock held, so a waiter cannot return and destroy the Capture while
      // notify_all is still running.
      cv_.notify_all();
    });
  }
  // Looks without waiting. An empty result means that no reply has come yet, which is how the
  // tests tell an answer given inside route() from a later one.
  std::optional<Reply> now() {
    std::lock_guard lock(m_);
    return reply_;
  }
  Reply wait() {
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return reply_.has_value(); })) << "no reply";
    return reply_.value_or(Reply{false, "<none>"});
  }
  // Holds the default id, which belongs to no running thread, until a reply has come; ask only
  // after now() or wait() has shown one.
  std::thread::id thread() {
    std::lock_guard lock(m_);
    return thread_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  std::thread::id thread_;
  int count_ = 0;
};

// The payload has to be valid JSON, as parse throws otherwise. A bytes payload cannot be made here
// and is built by hand where a test needs it.
Request request(std::string name, const char* payload, ReplyHandle h, App app = {}) {
  return Request{std::move(name), Payload::of_json(json::parse(payload)), std::move(h), std::move(app)};
}

// Eight threads send through copies of one handle. delivered counts runs of the callback and wins
// counts sends that returned true; both must be 1, so a sender that came too late is told so.
TEST(ReplyHandle, AnswersOnceFromManyThreads) {
  std::atomic<int> delivered{0};
  ReplyHandle h([&](Reply) { ++delivered; });
  std::vector<std::thread> ts;
  std::atomic<int> wins{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([h, &wins] {
      if (h.send(reply_error("x"))) ++wins;
    });
  // Joined before the counters are read, so that no send is still under way.
  for (auto& t : ts) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(h.answered());
}

TEST(Router, SyncRepliesBeforeReturningAndAsyncLaterFromAWorker) {
  Executor ex;
  // Holds the "slow" command back until the test lets it go, so the check that no reply has come
  // yet needs no sleep and cannot lose a race.
  std::promise<void> release;
  // A shared_future can be copied into the command's function, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  Router router(
      {
          {"add", Run::Sync, {int_arg("a"), int_arg("b")},
           [](const Args& a) -> Result<ojson> { return ojson(a.i64("a") + a.i64("b")); }},
          {"nothing", Run::Sync, {}, [](const Args&) -> Result<ojson> { return ojson(nullptr); }},
          {"refuse", Run::Sync, {}, [](const Args&) -> Result<ojson> { return fail("file not found: /x \"y\""); }},
          {"slow", Run::Async, {text_arg("t")},
           [released](const Args& a) -> Result<ojson> {
             released.wait();
             return ojson(a.text("t"));
           }},
      },
      ex);

  Capture sync;
  // "extra" is not among the command's arguments and is passed over; 2 + 40 gives the 42 below.
  ASSERT_TRUE(router.route(request("add", R"({"a":2,"b":40,"extra":"ignored"})", sync.handle())));
  ASSERT_TRUE(sync.now().has_value());  // given before route() returned
  EXPECT_TRUE(sync.now()->ok);
  EXPECT_EQ(sync.now()->text, "42");
  // Synchronous work answers on the thread that called route().
  EXPECT_EQ(sync.thread(), std::this_thread::get_id());

  Capture none, refused;
  router.route(request("nothing", "{}", none.handle()));
  // A command with nothing to say still answers, with the JSON text null, so the page is not left
  // waiting.
  EXPECT_EQ(none.now()->text, "null");
  router.route(request("refuse", "{}", refused.handle()));
  EXPECT_FALSE(refused.now()->ok);
  EXPECT_EQ(refused.now()->text, "file not found: /x \"y\"");  // unchanged, not JSON-quoted

  Capture async;
  ASSERT_TRUE(router.route(request("slow", R"({"t":"done"})", async.handle())));
  EXPECT_FALSE(async.now().has_value());  // route() returned while the work still waits
  // Only now can the work finish; before this line the asynchronous reply was impossible.
  release.set_value();
  Reply r = async.wait();
  EXPECT_TRUE(r.ok);
  // A successful text reply is JSON and so has quotes, unlike the error text of "refuse" above.
  EXPECT_EQ(r.text, "\"done\"");
  EXPECT_NE(async.thread(), std::this_thread::get_id());

  // Bad arguments of an asynchronous command answer from the task, with the same texts.
  Capture bad;
  // release is already set, so even a run that got as far as the wait would not hang.
  router.route(request("slow", R"({"t":1})", bad.handle()));
  EXPECT_EQ(bad.wait().text, "invalid args `t` for command `slow`: invalid type: integer `1`, expected a string");
}

// Both arguments are wrong, but the reply names only "id", the first in the command's list.
TEST(Router, FirstBadArgumentAnswersAndTheWorkDoesNotRun) {
  Executor ex;
  std::atomic<bool> ran{false};
  Router router({{"two", Run::Sync, {int_arg("id"), num_arg("fee")},
                  [&](const Args&) -> Result<ojson> {
                    ran = true;
                    return ojson(nullptr);
                  }}},
                ex);
  Capture c;
  router.route(request("two", R"({"id":"x","fee":"y"})", c.handle()));
  EXPECT_EQ(c.now()->text, "invalid args `id` for command `two`: invalid type: string \"x\", expected i64");
  // Can be read at once: the command is synchronous, so work that ran would have run before
  // route() returned.
  EXPECT_FALSE(ran.load());
}

TEST(Router, EventEmittedBeforeTheReplyReachesThePageFirst) {
  Executor ex;
  // Guards seen, which is written by whichever thread delivers an event or a reply and read by the
  // test.
  std::mutex m;
  std::vector<std::string> seen;  // what the page receives, in order
  // Events and replies both pass through this Outbox, and the order in which it hands them out is
  // what the test checks.
  Outbox out([&](const std::string& name, const std::string& payload) {
    std::lock_guard lock(m);
    seen.push_back("event " + name + " " + payload);
  });
  App app;
  // The empty deleter keeps the shared pointer from deleting out, which lives on the stack. out is
  // declared before app and so is destroyed after it.
  app.events = std::shared_ptr<EventSink>(&out, [](EventSink*) {});

  Router router(
      {
          {"scan", Run::Async, {app_arg(), int_arg("sourceId")},
           [](const Args& a) -> Result<ojson> {
             // All three events are emitted before the work returns, so each has to come ahead of
             // the reply.
             for (int i = 1; i <= 3; ++i) a.app().emit(kScanProgress, ojson{{"source_id", a.i64("sourceId")}, {"n", i}});
             return ojson{{"source_id", a.i64("sourceId")}};
           }},
          {"menu", Run::Sync, {app_arg()},
           [](const Args& a) -> Result<ojson> {
             a.app().emit(kMenuAction, ojson("file:add_source"));
             return ojson(nullptr);
           }},
      },
      ex);

  std::promise<void> done;
  auto h = out.reply_handle([&](Reply r) {
    {
      // This scope ends before set_value below, so the test thread it wakes does not find m still
      // held.
      std::lock_guard lock(m);
      seen.push_back("reply " + r.text);
    }
    done.set_value();
  });
  router.route(request("scan", R"({"sourceId":7})", h, app));
  // The limit turns a lost reply into a failed test instead of a hang.
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);

  std::promise<void> done2;
  // Sent only after the scan has been answered, which fixes the order of the two commands in seen.
  // The wait below is there although "menu" is synchronous, so the test relies on nothing about
  // when the Outbox delivers.
  router.route(request("menu", "{}", out.reply_handle([&](Reply r) {
    {
      std::lock_guard lock(m);
      seen.push_back("reply " + r.text);
    }
    done2.set_value();
  }), app));
  ASSERT_EQ(done2.get_future().wait_for(20s), std::future_status::ready);

  std::lock_guard lock(m);
  // One exact sequence: the events in the order n = 1, 2, 3, the scan's reply, the menu event,
  // then the menu's reply. An event that slipped behind its reply would fail here.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(event scan-progress {"source_id":7,"n":1})",
                      R"(event scan-progress {"source_id":7,"n":2})",
                      R"(event scan-progress {"source_id":7,"n":3})",
                      R"(reply {"source_id":7})",
                      R"(event menu-action "file:add_source")",
                      "reply null",
                  }));
}

// An exception in a command must not leave its request unanswered. One that derives from
// std::exception gives its message to the reply; the thrown 42 has none and gets the short form.
TEST(Router, ThrowingWorkAnswersThePanickedText) {
  Executor ex;
  Router router(
      {
          {"boom", Run::Async, {}, [](const Args&) -> Result<ojson> { throw std::runtime_error("index out of \"range\""); }},
          {"bare", Run::Async, {}, [](const Args&) -> Result<ojson> { throw 42; }},
          {"sync_boom", Run::Sync, {}, [](const Args&) -> Result<ojson> { throw std::runtime_error("bad"); }},
      },
      ex);
  Capture a, b, c;
  router.route(request("boom", "{}", a.handle()));
  router.route(request("bare", "{}", b.handle()));
  Reply ra = a.wait(), rb = b.wait();
  EXPECT_FALSE(ra.ok);
  // The task number is not fixed, hence the pattern. The quotes inside the message arrive escaped,
  // so the raw text contains \"range\".
  EXPECT_TRUE(std::regex_match(ra.text, std::regex(R"(task \d+ panicked with message "index out of \\"range\\"")")))
      << ra.text;
  EXPECT_TRUE(std::regex_match(rb.text, std::regex(R"(task \d+ panicked)"))) << rb.text;
  // Seven characters cover "task " and the start of the number, for example "task 1 " against
  // "task 2 ".
  EXPECT_NE(ra.text.substr(0, 7), rb.text.substr(0, 7));  // each task has its own number

  // A synchronous command that throws answers too, and the router goes on working.
  router.route(request("sync_boom", "{}", c.handle()));
  // Synchronous work has no task number, so the text names the command instead.
  EXPECT_EQ(c.now()->text, "command sync_boom panicked with message \"bad\"");
  // The text builder by itself: without a message the sentence ends early, and a line break inside
  // a message is written as \n, which keeps the reply on one line.
  EXPECT_EQ(panicked_text(5, std::nullopt), "task 5 panicked");
  EXPECT_EQ(panicked_text(6, "a\nb"), "task 6 panicked with message \"a\\nb\"");
}

TEST(Executor, GrowsSoLongJobsNeverStarveAShortOne) {
  // A thread may stay idle for 200 ms before it leaves, short enough for the test to watch the
  // pool empty.
  Executor ex(200ms);
  // More jobs than a pool sized by the processor would have threads: 20 on a machine that reports
  // 8. When the count is unknown and reported as 0, 4 jobs remain.
  const int kLong = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(kLong);
  for (int i = 0; i < kLong; ++i)
    ex.spawn([&, released](Executor::TaskId) {
      started.count_down();
      released.wait();
    });
  // Returns only when all the long jobs run at the same time. A pool of fixed size would leave
  // some of them queued and stop the test here.
  started.wait();  // every long job holds a thread at once
  std::promise<void> quick;
  // All the threads counted so far are blocked in long jobs, so this one can finish only if the
  // pool adds another.
  ex.spawn([&](Executor::TaskId) { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(20s), std::future_status::ready);
  // The long jobs hold one thread each, and the thread that ran the short job is the extra one.
  EXPECT_GE(ex.thread_count(), static_cast<std::size_t>(kLong + 1));
  // Lets the long jobs end; until then their threads are busy and the count cannot fall.
  release.set_value();
  // Idle threads leave again, each once it has been idle for its time. The bound only keeps threads
  // that never leave from hanging the test.
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (ex.thread_count() > 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ex.thread_count(), 0u);
}

// The forms a command body may return. No value and an empty optional both become null, and a list
// of records becomes an array of objects.
TEST(ReplyOf, TurnsTypedResultsIntoReplyJson) {
  EXPECT_EQ(reply_of(Result<void>{})->dump(), "null");
  EXPECT_EQ(reply_of(Result<std::int64_t>(3))->dump(), "3");
  EXPECT_EQ(reply_of(Result<std::string>("a"))->dump(), "\"a\"");
  EXPECT_EQ(reply_of(Result<std::optional<std::string>>(std::nullopt))->dump(), "null");
  EXPECT_EQ(reply_of(Result<std::vector<ingest::ExportResult>>(std::vector<ingest::ExportResult>{{1, 2}, {3, 0}}))->dump(),
            R"([{"copied":1,"failed":2},{"copied":3,"failed":0}])");
  // ojson keeps the keys in the order they were given, so "b" stays first; json in the next line
  // sorts them. The same object thus gives two texts, and the type a command returns decides which
  // the page sees.
  EXPECT_EQ(reply_of(Result<ojson>(ojson{{"b", 1}, {"a", 2}}))->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(reply_of(Result<json>(json{{"b", 1}, {"a", 2}}))->dump(), R"({"a":2,"b":1})");
  auto e = reply_of(Result<int>(fail("read thumb: No such file or directory (os error 2)")));
  ASSERT_FALSE(e.has_value());
  // An error passes through as it is, without being turned into JSON.
  EXPECT_EQ(e.error(), "read thumb: No such file or directory (os error 2)");
}

// ---- the real table ---------------------------------------------------------------------------

TEST(CommandTable, HoldsEveryCommandOnceWithItsRunKind) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& c : table) {
    // insert() reports false in second when the name is already in the set, so a duplicate is
    // caught with its name printed.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    (c.run == Run::Sync ? sync : async)++;
    // Name lengths must lie between 8 and 29 characters: "list_dirs" has 9,
    // "add_photos_to_collection" has 24. A command outside that range needs these bounds changed.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 29u);
  }
  // 50 and 21 make up the 71, so a command that is added, removed or moved to the other kind has
  // to change these numbers.
  EXPECT_EQ(table.size(), 71u);
  EXPECT_EQ(sync, 50);
  EXPECT_EQ(async, 21);
  // The searches run beside each other on readers, so they answer from workers too.
  for (auto n : {"list_photos", "count_photos", "search_facets", "scan_source", "rebuild_thumbs", "ingest_preview",
                 "ingest_thumb", "ingest_run", "ingest_index",
                 "export_photos", "caption_apply", "list_dirs", "build_site", "publish_site", "move_catalogue",
                 "reset_catalogue_location", "updater_check", "updater_install", "corvane_pair", "corvane_lists",
                 "corvane_send"}) {
    // The list holds 21 names, as many as the asynchronous count above, so together the two checks
    // also fix that the remaining commands are synchronous.
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == n; });
    // Must stop on a missing name, because the next line reads through the iterator.
    ASSERT_NE(it, table.end()) << n;
    EXPECT_EQ(it->run, Run::Async) << n;
  }
}

// Sends requests through route_command, and so through the real table, against the catalogue the
// base fixture provides.
class RealTable : public testing::CatalogueTest {
 protected:
  // Waits for the answer whichever way the command runs, so tests can call synchronous and
  // asynchronous commands alike.
  Reply call(std::string name, const char* payload, App app = {}) {
    auto cap = std::make_shared<Capture>();
    bool handled = route_command(request(std::move(name), payload, cap->handle(), std::move(app)));
    // A name that is not in the table gets no reply, and waiting for one would cost the full 20
    // seconds.
    if (!handled) return Reply{false, "<not handled>"};
    return cap->wait();
  }
};

TEST_F(RealTable, NamesMatchExactlyAndArgumentsAreCheckedBeforeTheWork) {
  // Wrong case, a missing letter, a trailing space, an empty name and a trailing line break: names
  // are neither trimmed nor folded before the look-up.
  for (auto name : {"List_photos", "list_photo", "list_photos ", "", "list_photos\n"}) {
    auto cap = std::make_shared<Capture>();
    EXPECT_FALSE(route_command(request(name, "{}", cap->handle()))) << name;
    EXPECT_FALSE(cap->now().has_value());  // dropped unanswered: the transport answers not found
  }
  EXPECT_EQ(not_found_text("list_photo"), "Command list_photo not found");

  // ok is false unless a row says otherwise, so most rows expect an error. "Query returned no
  // rows" marks arguments that were accepted: the work ran and found nothing in the empty
  // catalogue. That is how the null ioThreads row shows that null is allowed, while -1 is refused
  // before the work.
  struct {
    const char* name;
    const char* payload;
    const char* reply;
    bool ok = false;
  } cases[] = {
      {"photo_by_id", R"({"photoId":3.0})",
       "invalid args `photoId` for command `photo_by_id`: invalid type: floating point `3.0`, expected i64"},
      {"photo_by_id", R"({"photoId":"3"})",
       "invalid args `photoId` for command `photo_by_id`: invalid type: string \"3\", expected i64"},
      {"photo_by_id", R"({"photoId":3})", "Query returned no rows"},
      {"delete_collection", "{}",
       "invalid args `id` for command `delete_collection`: command delete_collection missing required key id"},
      {"delete_collection", R"({"id":null})",
       "invalid args `id` for command `delete_collection`: invalid type: null, expected i64"},
      {"tearsheet_update", R"({"id":"x","fee":"y"})",
       "invalid args `id` for command `tearsheet_update`: invalid type: string \"x\", expected i64"},
      {"set_photos_hidden", R"({"photoIds":[1],"hidden":1})",
       "invalid args `hidden` for command `set_photos_hidden`: invalid type: integer `1`, expected a boolean"},
      {"scan_source", R"({"sourceId":1,"ioThreads":-1})",
       "invalid args `ioThreads` for command `scan_source`: invalid value: integer `-1`, expected usize"},
      {"scan_source", R"({"sourceId":1,"ioThreads":null})", "Query returned no rows"},
      // Optional keys absent from a payload that is no object, and keys a command does not take, are no error.
      {"list_gps_photos", "[1,2]", "[]", true},
      {"count_photos", R"({"sort":"x","limit":"y","offset":false})", "0", true},
      {"add_photos_to_collection", R"({"collectionId":1,"photoIds":[1,"2"]})",
       "invalid args `photoIds` for command `add_photos_to_collection`: invalid type: string \"2\", expected i64"},
      {"list_photos", R"({"sourceId":1,"limit":1.5})",
       "invalid args `limit` for command `list_photos`: invalid type: floating point `1.5`, expected i64"},
      {"list_photos", R"({"hidden":true})",
       "invalid args `hidden` for command `list_photos`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    Reply r = call(c.name, c.payload);
    EXPECT_EQ(r.ok, c.ok);
    // The whole text is compared, so the command name and the key inside the message are checked
    // too.
    EXPECT_EQ(r.text, c.reply);
  }
}

TEST_F(RealTable, BridgeOwnBodies) {
  // corvane_unpair forgets the pairing keys and nothing else, and takes no arguments, not even bytes.
  db::sync_state_set("corvane_token", "t");
  db::sync_state_set("corvane_email", "e@x");
  db::sync_state_set("corvane_plan", "pro");
  db::sync_state_set("corvane_base_url", "http://127.0.0.1:1");
  // The second round finds nothing left to forget and must answer the same.
  for (int i = 0; i < 2; ++i) {
    Reply r = call("corvane_unpair", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
  }
  EXPECT_EQ(db::sync_state_get("corvane_token"), std::nullopt);
  EXPECT_EQ(db::sync_state_get("corvane_email"), std::nullopt);
  EXPECT_EQ(db::sync_state_get("corvane_plan"), std::nullopt);
  // The address is not one of the pairing keys, so it survives the unpairing.
  EXPECT_EQ(db::sync_state_get("corvane_base_url"), "http://127.0.0.1:1");

  auto cap = std::make_shared<Capture>();
  // Built by hand because call() sends JSON only.
  route_command(Request{"corvane_unpair", Payload::of_bytes("xx"), cap->handle(), {}});
  EXPECT_EQ(cap->wait().text, "null");

  // The flag outlives a single call, so it is cleared first; otherwise a value left from earlier
  // could make the check below pass.
  ingest_cancel_flag() = false;
  Reply r = call("ingest_cancel", R"({"anything":1})");
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(ingest_cancel_flag().load());

  r = call("app_data_dir", "{}");
  ASSERT_TRUE(r.ok) << r.text;
  // The reply is JSON text, so the expected path is dumped as well, which adds the quotes and any
  // escapes.
  EXPECT_EQ(r.text, json(catalogue().string()).dump());
}

// The wired bodies: each call goes through the router with the page's keys, so a key handed to the
// wrong parameter, a lost default or a reply of the wrong shape shows here. The cases run in order and
// build on each other.
TEST_F(RealTable, WiredBodiesTakeTheirArgumentsAndAnswerInShape) {
  // Serves as the source's folder and later holds the destination of the move. It contains no
  // photo files, which is why the scans below find 0 candidates.
  testing::TempDir root;
  {
    // The scope gives the lock back before the first call, whose command needs the catalogue too.
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("INSERT INTO sources (id, label, root_path) VALUES (1, 's', '" + root.path().string() + "')")
                    .has_value());
    // Counts from 1 to 501, one more than the default page of 500, so that the cut shows. Each
    // photo's fields follow from its id: photo 7 is "p7.jpg" with the hash "h7".
    ASSERT_TRUE(g->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
                        "INSERT INTO photos (id, sha256, source_id, relative_path, filename) "
                        "SELECT i, 'h' || i, 1, 'p' || i || '.jpg', 'p' || i || '.jpg' FROM n")
                    .has_value());
  }
  auto events = std::make_shared<RecordingEventSink>();
  static auto* restarts = new RecordingRestarter;  // outlives the delayed restart's thread
  // The empty deleter leaves the shared restarter alone when app goes away.
  App app{events, std::shared_ptr<Restarter>(restarts, [](Restarter*) {})};

  // Reduces a list of photos to its ids, so a row can check which photos came and in what order.
  auto ids = [](const json& photos) {
    std::vector<std::int64_t> out;
    for (const auto& p : photos) out.push_back(p.at("id").get<std::int64_t>());
    return out;
  };
  // A row gives the whole reply text, a check on the parsed reply, or both. Later rows count on
  // earlier ones: after photos 1 to 3 are hidden, a plain count is 501 - 3 = 498 and a count of
  // hidden ones only is 3.
  struct {
    const char* name;
    const char* payload;
    std::function<void(const json&)> check;  // for a reply that is not compared whole
    const char* reply = nullptr;
    bool ok = true;
  } cases[] = {
      // No limit and offset: 500 from the first, newest (here: highest id) first.
      {"list_photos", "{}", [](const json& j) {
         ASSERT_EQ(j.size(), 500u);
         EXPECT_EQ(j.front().at("id"), 501);
         // 500 photos counted down from 501 end at 2; photo 1 falls outside the page.
         EXPECT_EQ(j.back().at("id"), 2);
       }},
      {"list_photos", R"({"limit":12})", [](const json& j) { EXPECT_EQ(j.size(), 12u); }},
      {"list_photos", R"({"sort":"date-asc","limit":2,"offset":3,"hidden":null})",
       [&](const json& j) { EXPECT_EQ(ids(j), (std::vector<std::int64_t>{4, 5})); }},
      {"set_photos_hidden", R"({"photoIds":[1,2,3],"hidden":true})", {}, "3"},
      {"count_photos", R"({"sort":"x","limit":1,"offset":7})", {}, "498"},
      {"count_photos", R"({"hidden":"only","sourceId":1})", {}, "3"},
      {"list_photos", R"({"hidden":"only","setName":null,"query":"p2"})",
       [&](const json& j) { EXPECT_EQ(ids(j), (std::vector<std::int64_t>{2})); }},
      {"photo_by_id", R"({"photoId":7})", [](const json& j) {
         EXPECT_EQ(j.at("filename"), "p7.jpg");
         // Photo 7 was not among the three hidden above.
         EXPECT_EQ(j.at("hidden"), false);
       }},
      // Collections: the cover is set, then cleared by null and by absence.
      {"create_collection", R"({"name":" Trips "})", [](const json& j) {
         EXPECT_EQ(j.at("id"), 1);
         // The name was sent as " Trips " and comes back without the outer spaces.
         EXPECT_EQ(j.at("name"), "Trips");
         EXPECT_EQ(j.at("count"), 0);
       }},
      {"add_photos_to_collection", R"({"collectionId":1,"photoIds":[4,5]})", {}, "2"},
      {"count_photos", R"({"collectionId":1})", {}, "2"},
      {"set_collection_cover", R"({"collectionId":1,"photoId":5})", {}, "null"},
      {"set_collection_cover_focus", R"({"collectionId":1,"focus":150})", {}, "null"},
      {"list_collections", "{}", [](const json& j) {
         EXPECT_EQ(j.at(0).at("cover_photo_id"), 5);
         // The focus was sent as 150 and is held to 100.
         EXPECT_EQ(j.at(0).at("cover_focus"), 100.0);
       }},
      {"set_collection_cover", R"({"collectionId":1,"photoId":null})", {}, "null"},
      {"list_collections", "{}", [](const json& j) { EXPECT_TRUE(j.at(0).at("cover_photo_id").is_null()); }},
      {"set_collection_cover", R"({"collectionId":1,"photoId":5})", {}, "null"},
      {"set_collection_cover", R"({"collectionId":1})", {}, "null"},
      {"list_collections", "{}", [](const json& j) { EXPECT_TRUE(j.at(0).at("cover_photo_id").is_null()); }},
      // The website: the theme ids; a build needs a collection, and answers its counts (the two members
      // have no file here, so both are skipped).
      {"list_site_templates", "{}", {}, R"(["mono","editorial","noir","gallery-white","frontline","album"])"},
      {"build_site", "{}", {}, "No collections selected — tick at least one collection to publish.", false},
      {"save_site_config", R"({"config":{"collection_ids":[1]}})", {}, "null"},
      {"build_site", "{}", [](const json& j) {
         EXPECT_EQ(j.at("galleries"), 1);
         EXPECT_EQ(j.at("images"), 0);
         EXPECT_EQ(j.at("skipped"), 2);
         // The page is written even though no image could be exported.
         EXPECT_TRUE(std::filesystem::is_regular_file(j.at("staging_dir").get<std::string>() + "/index.html"));
       }},
      // Tearsheets: an integer fee is a number; an update writes only the fields it is given.
      {"tearsheet_create", R"({"kind":"print","title":"T","publication":"Mag","fee":120,"currency":null})", {}, "1"},
      {"tearsheet_list", "{}", [](const json& j) {
         // Compared as text because json treats 120 and 120.0 as equal; only the dump shows that
         // the fee became a floating-point number.
         EXPECT_EQ(j.at(0).at("fee").dump(), "120.0");
         // The currency was sent as null, which counts as not given and so takes the default.
         EXPECT_EQ(j.at(0).at("currency"), "GBP");
       }},
      {"tearsheet_update", R"({"id":1,"fee":80.5})", {}, "null"},
      {"tearsheet_list", "{}", {},
       R"([{"currency":"GBP","fee":80.5,"has_file":false,"id":1,"kind":"print","linked":0,"notes":null,)"
       R"("paid_at":null,"publication":"Mag","published_at":null,"status":"unpaid","title":"T","url":null}])"},
      {"tearsheet_update", R"({"id":1,"currency":"USD","publishedAt":"2024-05-01","notes":""})", {}, "null"},
      {"tearsheet_list", "{}", {},
       R"([{"currency":"USD","fee":80.5,"has_file":false,"id":1,"kind":"print","linked":0,"notes":"",)"
       R"("paid_at":null,"publication":"Mag","published_at":"2024-05-01","status":"unpaid","title":"T","url":null}])"},
      {"tearsheet_link_photos", R"({"id":1,"photoIds":[6]})", {}, "null"},
      {"tearsheet_add_image_url", R"({"id":1,"imageUrl":"https://example.invalid/a.jpg"})", {}, "null"},
      {"tearsheet_items", R"({"id":1})", {},
       R"([{"filename":"p6.jpg","id":1,"image_url":null,"photo_id":6,"sha256":"h6"},)"
       R"({"filename":null,"id":2,"image_url":"https://example.invalid/a.jpg","photo_id":null,"sha256":null}])"},
      // A scan answers its summary with or without ioThreads and sends its events through the app.
      {"scan_source", R"({"sourceId":1,"ioThreads":2})", {},
       R"({"source_id":1,"total_candidates":0,"scanned":0,"added":0,"duplicates":0,"already_in":0,"errors":0})"},
      {"scan_source", R"({"sourceId":1,"ioThreads":null})", {},
       R"({"source_id":1,"total_candidates":0,"scanned":0,"added":0,"duplicates":0,"already_in":0,"errors":0})"},
      {"reset_catalogue_location", "{}", {}, "Catalogue is already at the default location", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    Reply r = call(c.name, c.payload, app);
    // Stops at the first wrong outcome, since the rows after it would work on a state they do not
    // expect.
    ASSERT_EQ(r.ok, c.ok) << r.text;
    if (c.reply) {
      EXPECT_EQ(r.text, c.reply);
    }
    // Rows written with {} hold an empty function, which tests as false. Only rows with a check
    // have their reply parsed, so plain error texts, which are not JSON, are left alone.
    if (c.check) c.check(json::parse(r.text));
  }
  // Everything the commands emitted through app, taken from the build and the scans together and
  // sorted out by name below.
  auto seen = events->events();
  ASSERT_FALSE(seen.empty());
  std::vector<std::string> site_lines;
  for (const auto& e : seen) {
    if (e.name == "site-progress") {
      EXPECT_EQ(json::parse(e.payload).at("stage"), "build");
      site_lines.push_back(json::parse(e.payload).at("message"));
      continue;
    }
    // Apart from the site's progress only these two scan events may appear, so an event under
    // another name fails with that name shown.
    EXPECT_TRUE(e.name == kScanProgress || e.name == kScanSetsPreview) << e.name;
    EXPECT_EQ(json::parse(e.payload).at("source_id"), 1);
  }
  // Exactly the four lines of the build that succeeded. The earlier build, refused for want of a
  // collection, must not have emitted any.
  EXPECT_EQ(site_lines, (std::vector<std::string>{"Preparing staging folder...", "Exporting collection \"Trips\"...",
                                                  "Rendering template...", "Build complete."}));

  // The move restarts through the app's restarter.
  const int before = restarts->count();
  // Built through json so that the path is escaped properly. The dumped text lives until the end
  // of this statement, and call() has parsed it and returned by then.
  Reply moved = call("move_catalogue", json({{"newPath", (root / "moved").string()}}).dump().c_str(), app);
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_EQ(moved.text, "null");
  // The restart comes from a thread of its own after a delay, so the reply alone does not prove
  // it; this waits for one more than before.
  EXPECT_TRUE(restarts->wait_for(before + 1, 60s));
  // The database file itself must be in the new folder, not just a setting that points there.
  EXPECT_TRUE(std::filesystem::exists(root / "moved" / "catalogue.db"));
}

}  // namespace
}  // namespace ardeno::bridge
