// The search text's own parts: the form in which it keeps a text so that finding bytes answers what
// LIKE answers, its blocks' framing, and the scan workers that read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/search_text.hpp"
#include "support/held_scan.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::db {
namespace {

using testing::CatalogueTest;

// value LIKE '%needle%' ESCAPE '\' as SQLite answers it, the value as text of any bytes.
bool sqlite_like(Connection& c, const std::string& value, const std::string& needle) {
  std::string pattern = "%";
  for (char ch : needle) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('%');
  auto st = c.prepare("SELECT CAST(?1 AS TEXT) LIKE CAST(?2 AS TEXT) ESCAPE '\\'");
  EXPECT_TRUE(st.has_value()) << st.error();
  st->bind_blob(1, value).bind_blob(2, pattern);
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << (row ? "" : row.error());
  return st->int64(0) != 0;
}

// The same question answered from the forms: the needle's form in the value's, before its first NUL.
bool form_contains(const std::string& value, const std::string& needle) {
  const std::string v = like_text(value), n = like_text(needle);
  const auto at = v.find(n);
  return at != std::string::npos && v.find('\0') >= at;
}

TEST(LikeText, FormsAsSqliteReadsTheBytes) {
  const struct {
    std::string text, form;
  } cases[] = {
      {"Harbour IMG_01.JPG", "harbour img_01.jpg"},      // ASCII letters only are folded
      {"ZOË straße", "zoË straße"},                        // valid UTF-8 keeps its bytes
      {"\xA9", "\xC2\xA9"},                                // a lone continuation byte reads as itself
      {"\xE0\x83\xA9", "\xC3\xA9"},                        // é in three bytes
      {"\xF8\x80\x80\x83\xA9", "\xC3\xA9"},                // é in five bytes
      {"\xC3\xA9\xA9", "\xE3\xA9\xA9"},                    // a lead byte takes every continuation byte
      {"\xC1\x81", "\xEF\xBF\xBD"},                        // "A" in two bytes reads as U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},                    // a surrogate
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                    // U+FFFF, valid UTF-8, read as U+FFFD
      {"caf\xC3", "caf\xEF\xBF\xBD"},                      // cut short
      {"\xC3" "A", "\xEF\xBF\xBD" "a"},                    // a lead byte with none after it
      {"\xF8\x88\x80\x80\x80", "\xFF"},                    // beyond U+10FFFF
      {std::string("a\0B", 3), std::string("a\0b", 3)},  // a NUL is kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(like_text(c.text), c.form) << c.text;
}

// Random values and needles from pieces that are, and are not, UTF-8, against SQLite's own LIKE.
TEST_F(CatalogueTest, LikeTextAnswersWhatLikeAnswers) {
  const std::vector<std::string> pieces = {
      "a", "A", "z", "Q", "\xC3\xA9", "\xC3\x89", "\xC2\xA9", "\xA9", "\xC3", "\x80", "\xE0\x83\xA9", "\xED\xA0\x80",
      "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xF8\x88\x80\x80\x80", "\xF8\x80\x80\x83\xA9", "\xC1\x81", "\xFF", "\xFE",
      std::string(1, '\0'), "%", "_", "\\", "\xCE\xA9", "\xF0\x9F\x93\xB7"};
  std::mt19937 rng(43);
  auto draw = [&](std::size_t most, bool nul) {
    std::string s;
    for (std::size_t i = rng() % (most + 1); i > 0; --i) {
      const std::string& p = pieces[rng() % pieces.size()];
      if (nul || p[0] != '\0') s += p;
    }
    return s;
  };
  Guard g = conn().lock();
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string value = draw(8, true), needle = draw(3, false);
    if (needle.empty() || like_text(needle).find('\xFF') != std::string::npos) continue;
    ++compared;
    ASSERT_EQ(form_contains(value, needle), sqlite_like(*g, value, needle))
        << "value " << ::testing::PrintToString(value) << " needle " << ::testing::PrintToString(needle);
  }
  EXPECT_GT(compared, 2000);
}

// Values of every storage class, numbers that a conversion to double would round, and texts and
// BLOBs that are each other's beginning, compared two by two as SQLite's ORDER BY puts them.
TEST_F(CatalogueTest, ValuesCompareAsOrderByPutsThem) {
  struct Value {
    int type;
    std::int64_t integer;
    double real;
    std::string bytes;
  };
  auto number = [](std::int64_t i) { return Value{SQLITE_INTEGER, i, 0, ""}; };
  auto real = [](double r) { return Value{SQLITE_FLOAT, 0, r, ""}; };
  auto text = [](std::string t) { return Value{SQLITE_TEXT, 0, 0, std::move(t)}; };
  auto blob = [](std::string b) { return Value{SQLITE_BLOB, 0, 0, std::move(b)}; };
  const std::vector<Value> values = {
      {SQLITE_NULL, 0, 0, ""},
      number(0),
      number(-1),
      number(3),
      number((std::int64_t{1} << 53) + 1),
      number(INT64_MAX),
      number(INT64_MIN),
      real(0.0),
      real(-0.5),
      real(3.0),
      real(2.5),
      real(9007199254740992.0),
      real(9.3e18),
      real(-9.3e18),
      text(""),
      text("2024-03-01"),
      text("2024-03-01 10:00:00"),
      text("2024:03:01 10:00:00"),
      text("\xC3\xA9"),
      text(std::string("2024\0", 5)),
      text("3"),
      blob(""),
      blob(std::string("\0", 1)),
      blob("2024-03-01"),
      blob("\xFF"),
  };
  Guard g = conn().lock();
  auto st = g->prepare("SELECT k FROM (SELECT ?1 AS v, 1 AS k UNION ALL SELECT ?2, 2) ORDER BY v, k");
  auto same = g->prepare("SELECT ?1 IS ?2");
  ASSERT_TRUE(st.has_value() && same.has_value());
  auto bind = [](Stmt& s, int i, const Value& v) {
    switch (v.type) {
      case SQLITE_INTEGER: s.bind(i, v.integer); break;
      case SQLITE_FLOAT: s.bind(i, v.real); break;
      case SQLITE_TEXT: s.bind(i, v.bytes); break;
      case SQLITE_BLOB: s.bind_blob(i, v.bytes); break;
      default: s.bind(i, std::nullopt);
    }
  };
  for (const Value& a : values)
    for (const Value& b : values) {
      int want = 0;
      for (Stmt* s : {&*st, &*same}) {
        ASSERT_TRUE(s->reset().has_value());
        bind(*s, 1, a);
        bind(*s, 2, b);
        ASSERT_TRUE(*s->step());
      }
      if (same->int64(0) == 0) want = st->int64(0) == 1 ? -1 : 1;
      const SqlValue x{a.type, a.integer, a.real, a.bytes}, y{b.type, b.integer, b.real, b.bytes};
      const int got = compare_sql_values(x, y);
      EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, want)
          << ::testing::PrintToString(a.bytes) << " (" << a.type << ", " << a.integer << ", " << a.real << ") against "
          << ::testing::PrintToString(b.bytes) << " (" << b.type << ", " << b.integer << ", " << b.real << ")";
    }
}

// Puts `rows` photos into the catalogue and builds every block of the search text.
void fill_photos(int rows) {
  Guard g = conn().lock();
  auto st = g->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO photos (id, sha256, source_id, relative_path, filename, iptc_json) "
      "SELECT i, 'h' || i, 1, 'r/' || i, 'IMG_' || i || '.jpg', '{\"caption\":\"harbour ' || i || '\"}' FROM n");
  ASSERT_TRUE(st.has_value()) << st.error();
  ASSERT_TRUE(g->exec("INSERT INTO sources (id, label, root_path) VALUES (1, 'one', '/one')").has_value());
  st->bind(1, rows);
  ASSERT_TRUE(st->run().has_value());
  for (;;) {
    auto done = fill_search_index(*g, 100000);
    ASSERT_TRUE(done.has_value()) << done.error();
    if (*done) break;
  }
}

// A body cut anywhere, also right after a whole record, is not taken for the block.
TEST_F(CatalogueTest, ABlockCutShortAnywhereIsNotRead) {
  fill_photos(300);
  std::string body;
  {
    Guard g = conn().lock();
    auto st = g->prepare("SELECT body FROM photos_text_blocks WHERE block = 0");
    ASSERT_TRUE(st.has_value() && *st->step());
    body = st->bytes(0);
  }
  std::vector<TextRecord> records;
  ASSERT_TRUE(detail::decode_text_block(0, body, records));
  ASSERT_EQ(records.size(), 255u);  // ids 1 to 255
  std::vector<std::size_t> ends;  // where each record ends in the body
  for (const TextRecord& r : records) ends.push_back(static_cast<std::size_t>(r.label.data() + r.label.size() - body.data()));
  EXPECT_EQ(ends.back(), body.size());
  for (std::size_t cut : {ends[0], ends[100], ends[253], body.size() - 1, body.size() / 2, std::size_t{5}})
    EXPECT_FALSE(detail::decode_text_block(0, std::string_view(body).substr(0, cut), records)) << "cut at " << cut;
}

// A stopped scan stops between blocks: each worker finishes at most the block it was reading, even
// when reading a built block takes too few of SQLite's steps for its progress handler to notice.
TEST_F(CatalogueTest, AStoppedScanStopsBetweenBlocks) {
  fill_photos(40 * 256);
  auto first = conn().read();
  ASSERT_TRUE(first.has_value()) << first.error();
  std::atomic<bool> stop{false};
  first->stop_when(&stop);
  std::atomic<int> read{0}, after_stop{0};
  auto s = scan_text_blocks(*first, &stop, [&](std::size_t, const std::vector<TextRecord>&) {
    if (stop) ++after_stop;
    if (++read == 1) stop = true;
  });
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE(s->has_value());
  EXPECT_EQ(s->error(), kScanStopped);
  EXPECT_LT(after_stop, static_cast<int>(text_scan_workers()));
  // The workers and the reader are free again: the next scan reads every block.
  read = 0;
  stop = false;
  auto again = scan_text_blocks(*first, &stop, [&](std::size_t, const std::vector<TextRecord>&) { ++read; });
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(read, 41);  // ids 1 to 10240 lie in blocks 0 to 40
}

// Another connection's commit between the scan's two looks at the catalogue's version sends the
// scan round again rather than to the plain statement, and the scan then reads the committed state.
TEST_F(CatalogueTest, AScanThatMeetsACommitLooksAgain) {
  fill_photos(4 * 256);
  auto first = conn().read();
  ASSERT_TRUE(first.has_value()) << first.error();
  // Commits once, as `first` begins its read transaction: after the workers began theirs.
  struct Commit {
    int done = 0;
    std::string error;
  } commit;
  auto on_statement = [](unsigned, void* out, void* statement, void*) {
    auto& c = *static_cast<Commit*>(out);
    if (c.done == 0 && std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == "BEGIN") {
      ++c.done;
      Guard g = conn().lock();
      if (auto r = g->exec("UPDATE photos SET filename = 'committed.jpg' WHERE id = 7"); !r) c.error = r.error();
    }
    return 0;
  };
  sqlite3_trace_v2((*first)->raw(), SQLITE_TRACE_STMT, on_statement, &commit);
  std::atomic<int> blocks{0}, committed{0};
  auto s = scan_text_blocks(*first, nullptr, [&](std::size_t, const std::vector<TextRecord>& records) {
    ++blocks;
    for (const TextRecord& r : records)
      if (r.name == "committed.jpg") ++committed;
  });
  sqlite3_trace_v2((*first)->raw(), 0, nullptr, nullptr);
  ASSERT_EQ(commit.done, 1);
  EXPECT_EQ(commit.error, "");
  ASSERT_TRUE(s.has_value()) << "left to the plain statement";
  ASSERT_TRUE(s->has_value()) << s->error();
  EXPECT_EQ(blocks, 5);  // ids 1 to 1024 lie in blocks 0 to 4
  EXPECT_EQ(committed, 1);
}

// Scans that wait for the workers together are read in one pass: each block once for all of them, so
// the work of the two goes block by block, one after the other, rather than one scan after the other.
TEST_F(CatalogueTest, ScansThatWaitTogetherShareOnePass) {
  fill_photos(20 * 256);
  constexpr auto kBound = std::chrono::seconds(60);
  testing::HeldScan held;
  ASSERT_TRUE(held.holding());
  std::atomic<int> sequence{0};
  std::mutex m;
  std::vector<int> calls[2];
  auto scan = [&](int which) {
    auto first = conn().read();
    EXPECT_TRUE(first.has_value());
    return scan_text_blocks(*first, nullptr, [&, which](std::size_t, const std::vector<TextRecord>&) {
      const int at = ++sequence;
      std::lock_guard lock(m);
      calls[which].push_back(at);
    });
  };
  auto a = std::async(std::launch::async, scan, 0);
  auto b = std::async(std::launch::async, scan, 1);
  for (int i = 0; i < 6000 && detail::scans_waiting() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detail::scans_waiting(), 2u);
  held.release();
  ASSERT_TRUE(held.answer(kBound).has_value());
  ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
  for (auto* f : {&a, &b}) {
    auto s = f->get();
    ASSERT_TRUE(s.has_value() && s->has_value());
  }
  ASSERT_EQ(calls[0].size(), 21u);  // ids 1 to 5120 lie in blocks 0 to 20
  ASSERT_EQ(calls[1].size(), 21u);
  auto [a_first, a_last] = std::minmax_element(calls[0].begin(), calls[0].end());
  auto [b_first, b_last] = std::minmax_element(calls[1].begin(), calls[1].end());
  EXPECT_LT(*a_first, *b_last);
  EXPECT_LT(*b_first, *a_last);
}

// A scan stopped while its pass goes on for another leaves at once: its caller does not wait for the
// pass, which then ends for the other as it would have.
TEST_F(CatalogueTest, AStoppedScanLeavesItsPassWhileItGoesOnForAnother) {
  fill_photos(20 * 256);
  constexpr auto kBound = std::chrono::seconds(60);
  std::atomic<bool> a_in{false}, release_a{false}, stop_b{false};
  std::atomic<int> b_blocks{0};
  using testing::wait_until_set;
  struct Release {
    std::atomic<bool>& a;
    ~Release() { a = true; }
  } release_at_end{release_a};
  testing::HeldScan held;
  ASSERT_TRUE(held.holding());
  auto a = std::async(std::launch::async, [&] {
    auto first = conn().read();
    EXPECT_TRUE(first.has_value());
    return scan_text_blocks(*first, nullptr, [&](std::size_t, const std::vector<TextRecord>&) {
      if (!a_in.exchange(true)) wait_until_set(release_a);  // one worker held: the pass cannot end
    });
  });
  auto b = std::async(std::launch::async, [&] {
    auto first = conn().read();
    EXPECT_TRUE(first.has_value());
    first->stop_when(&stop_b);
    return scan_text_blocks(*first, &stop_b, [&](std::size_t, const std::vector<TextRecord>&) { ++b_blocks; });
  });
  for (int i = 0; i < 6000 && detail::scans_waiting() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(detail::scans_waiting(), 2u);
  held.release();
  wait_until_set(a_in);
  for (int i = 0; i < 6000 && b_blocks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(a_in);
  ASSERT_GT(b_blocks, 0);  // both in one pass, which `a` holds
  stop_b = true;
  ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // its pass goes on
  auto stopped = b.get();
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error(), kScanStopped);
  release_a = true;
  ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
  auto whole = a.get();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  ASSERT_TRUE(held.answer(kBound).has_value());
}

// Scans that overlap share the one set of workers: never more threads at work on blocks than there
// are workers, however many scans are asked for at once.
TEST_F(CatalogueTest, OverlappingScansShareTheWorkers) {
  fill_photos(20 * 256);
  std::atomic<int> inside{0}, most{0};
  auto scan = [&] {
    auto first = conn().read();
    EXPECT_TRUE(first.has_value());
    return scan_text_blocks(*first, nullptr, [&](std::size_t, const std::vector<TextRecord>&) {
      const int n = ++inside;
      for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      --inside;
    });
  };
  std::vector<std::future<std::optional<Status>>> scans;
  for (int i = 0; i < 5; ++i) scans.push_back(std::async(std::launch::async, scan));
  for (auto& f : scans) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto s = f.get();
    ASSERT_TRUE(s.has_value() && s->has_value());
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, static_cast<int>(text_scan_workers()));
}

// The readers are warmed at start-up behind the window; closing the catalogue meanwhile stops the
// warm-up rather than waiting for it or leaving it reading a closed catalogue.
TEST_F(CatalogueTest, ReadersAreWarmedAndAWarmUpEndsWithTheCatalogue) {
  fill_photos(8 * 256);
  EXPECT_TRUE(warm_readers().has_value());
  fill_search_index_in_background();
  reset_for_tests();
  ASSERT_TRUE(init().has_value());
  EXPECT_TRUE(warm_readers().has_value());  // an empty catalogue
}

}  // namespace
}  // namespace ardeno::db
