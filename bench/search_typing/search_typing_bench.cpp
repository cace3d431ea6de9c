// The text search and the filters of the photo list at a million photos, and the user typing. Builds a
// synthetic catalogue in SQL whose captions repeat as photographers' do (one word in 95% of them, the
// by-line in every photo), with ratings 0-5, one photo in 20 hidden, a few percent of videos, labels
// and panoramas, and dates over fifteen years. Times the library's own calls for a few queries and, in
// the same run, the plain statements through the sqlite3 shell on a copy that has only the schema's
// own indexes; then a typing run: h, ha, har, harb, harbour, 60 ms apart, each sending the first page,
// the count and the matched sets at once from threads of their own, as the page does. Last, a freshly
// started loopback host (ardeno-dev, beside this program): its first counts, the first page and the
// count of every filter the page offers (alone, with a source, with a source and a word; each answer
// checked against the plain statement's) and the same typing run, over HTTP. With --before, an
// earlier build's ardeno-dev runs the same on a copy of the catalogue, in the same run.
//
//   search_typing [--rows N] [--runs R] [--dir FOLDER] [--keep] [--reuse] [--before ARDENO_DEV]
//
// --keep leaves FOLDER (the reference catalogue and ours, filled); --reuse takes both from there.
// Figures are medians over R runs after one warm-up, in milliseconds: elapsed (processor time of the
// whole process, every reader's thread included); through the host, elapsed median and best.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_shell.hpp"
#include "common/json_bounded.hpp"
#include "common/process.hpp"
#include "db/db.hpp"
#include "net/net.hpp"
#include "photos/photo_query_int.hpp"
#include "photos/photos.hpp"

namespace fs = std::filesystem;
using namespace ardeno;
using bench::Answer;
using bench::Case;
using bench::Figure;
using bench::count_case;
using bench::die;
using bench::list_case;
using bench::median;
using bench::must;

namespace {

// ?1 = number of photos. 5 sources, 200 sets, 5% hidden; every photo has IPTC text of about 420
// bytes with the by-line "Anna Verhoek"; "harbour" is in the caption of 95% of the photos;
// "zeppelin" is a keyword of 1 photo in 100,000.
constexpr const char* kGenerate = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1),
g AS (
  SELECT i, (i * 7919) % 200 AS k, (i * 48271) % 473040000 AS secs,
    CASE WHEN i % 33 = 0 THEN printf('MVI_%07d.MP4', i)
         WHEN i % 5 = 1 THEN printf('IMG_%07d.CR3', i)
         ELSE printf('IMG_%07d.JPG', i) END AS fn
  FROM n),
h AS (
  SELECT g.*,
    printf('%04d-%02d %s %03d', 2010 + k % 15, 1 + k % 12,
      json_extract('["Docks","Market","Wedding","Portraits","Festival","Coast","Studio","Mountains","Street","Concert"]',
                   printf('$[%d]', k % 10)), k) AS sn,
    json_extract('["Amsterdam","Lisbon","Reykjavik","Tallinn","Porto","Bergen","Galway","Split"]', printf('$[%d]', i % 8)) AS city,
    json_extract('["Netherlands","Portugal","Iceland","Estonia","Portugal","Norway","Ireland","Croatia"]', printf('$[%d]', i % 8)) AS country,
    json_extract('["fishing boats at dawn","a street market","the bride and groom","a studio portrait","dancers on stage","waves on the rocks","a jazz trio","a mountain ridge"]', printf('$[%d]', i % 8)) AS subject
  FROM g)
INSERT INTO photos (sha256, source_id, relative_path, filename, size_bytes, mime, width, height, taken_at,
  imported_at, iptc_json, thumb_ready, is_online, set_name, is_video, rating, color_label, lat, lon, is_360,
  file_created, file_mtime, hidden, corrupt)
SELECT
  lower(hex(randomblob(32))),
  CASE WHEN k < 80 THEN 1 WHEN k < 120 THEN 2 WHEN k < 160 THEN 3 WHEN k < 180 THEN 4 ELSE 5 END,
  CASE WHEN i % 50 = 0 THEN fn ELSE sn || '/' || fn END,
  fn,
  CASE WHEN i % 200 = 7 THEN NULL ELSE 2000000 + (i * 104729) % 28000000 END,
  CASE WHEN i % 33 = 0 THEN 'video/mp4' WHEN i % 5 = 1 THEN 'image/x-canon-cr3' ELSE 'image/jpeg' END,
  6000, 4000,
  CASE WHEN i % 100 = 3 THEN NULL ELSE datetime(1262304000 + secs, 'unixepoch') END,
  datetime(1700000000 + i, 'unixepoch'),
  json_object(
    'headline', subject || ', ' || city,
    'caption', printf('%s photographed in %s, %s%s during the %s assignment, frame %d of the series.',
                      subject, city, country, CASE WHEN i % 20 = 13 THEN '' ELSE ' by the harbour' END, sn, i),
    'keywords', json_array(city, country, CASE WHEN i % 100000 = 4242 THEN 'zeppelin' ELSE 'travel' END,
                           CASE WHEN i % 2 = 0 THEN 'colour' ELSE 'black and white' END),
    'byline', 'Anna Verhoek', 'credit', 'Verhoek Photography', 'city', city, 'country', country,
    'copyright', 'Copyright 2024 Anna Verhoek, all rights reserved'),
  1, 1,
  CASE WHEN i % 50 = 0 THEN NULL ELSE sn END,
  CASE WHEN i % 33 = 0 THEN 1 ELSE 0 END,
  (i * 31) % 6,
  CASE i % 13 WHEN 0 THEN 'red' WHEN 1 THEN 'Green' WHEN 2 THEN '' ELSE NULL END,
  NULL, NULL,
  CASE WHEN i % 200 = 11 THEN 1 ELSE 0 END,
  CASE WHEN i % 200 = 3 THEN NULL ELSE datetime(1262304000 + secs + 3600, 'unixepoch') END,
  datetime(1262304000 + secs + 7200, 'unixepoch'),
  CASE WHEN i % 20 = 5 THEN 1 ELSE 0 END,
  0
FROM h
)sql";

constexpr const char* kFacetsStatement =
    "SELECT p.source_id, s.label, COALESCE(p.set_name, '') AS sn, COUNT(*) AS c "
    "FROM photos p JOIN sources s ON s.id = p.source_id "
    "WHERE (p.filename LIKE ? ESCAPE '\\' OR p.iptc_json LIKE ? ESCAPE '\\') "
    "GROUP BY p.source_id, sn ORDER BY c DESC, s.label ASC, sn ASC";

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Builds the reference catalogue (schema indexes only), and ours as a copy of it.
void generate(const fs::path& ref_db, const fs::path& ours, std::int64_t rows) {
  auto c = must(db::Connection::open(ref_db.string()), "open");
  must(db::prepare_catalogue(c), "schema");
  must(bench::keep_schema_only(c), "keep the schema only");
  // Generated once and copied: no need for the journal's safety here.
  must(c.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF"), "pragmas");
  must(c.exec("BEGIN"), "begin");
  for (int s = 1; s <= 5; ++s) {
    auto ins = must(c.prepare("INSERT INTO sources (label, root_path) VALUES (?1, ?2)"), "source");
    ins.bind(1, "Source " + std::to_string(s)).bind(2, "/bench/source-" + std::to_string(s));
    must(ins.run(), "source");
  }
  auto gen = must(c.prepare(kGenerate), "generate");
  gen.bind(1, rows);
  must(gen.run(), "generate");
  gen = {};
  must(c.exec("COMMIT"), "commit");
  auto vac = must(c.prepare("VACUUM INTO ?1"), "copy");
  vac.bind(1, ours.string());
  must(vac.run(), "copy");
}

// The three answers to one query, each timed from its own request.
struct Answers {
  double list = 0, count = 0, facets = 0;
  int stopped = 0;
  int asked_again = 0;
};

// Sends the page's three requests for `q` from threads of their own at `at`; fills `out` as they answer.
// As the page does, the latest query asks again when its answer says a newer search stopped it (a
// thread of an earlier query began after it).
std::vector<std::thread> send_search(const std::string& q, Clock::time_point at, bool latest, Answers& out,
                                     std::mutex& m) {
  std::vector<std::thread> threads;
  photos::PhotoFilter f;
  f.query = q;
  auto timed = [&out, &m, at, latest](double Answers::*field, auto call) {
    return [&out, &m, at, latest, field, call] {
      std::this_thread::sleep_until(at);
      bool ok = call();
      int again = 0;
      for (; !ok && latest && again < 5; ++again) ok = call();
      const double ms = ms_between(at, Clock::now());
      std::lock_guard lock(m);
      out.*field = ms;
      if (!ok) ++out.stopped;
      out.asked_again += again;
    };
  };
  threads.emplace_back(timed(&Answers::list, [f] {
    auto r = photos::list_photos(f, "", photos::kDefaultPhotoLimit, 0);
    if (!r && r.error() != photos::kSearchSuperseded) die("list_photos: " + r.error());
    return r.has_value();
  }));
  threads.emplace_back(timed(&Answers::count, [f] {
    auto r = photos::count_photos(f);
    if (!r && r.error() != photos::kSearchSuperseded) die("count_photos: " + r.error());
    return r.has_value();
  }));
  threads.emplace_back(timed(&Answers::facets, [q] {
    auto r = photos::search_facets(q);
    if (!r && r.error() != photos::kSearchSuperseded) die("search_facets: " + r.error());
    return r.has_value();
  }));
  return threads;
}

// ---- the loopback host ----------------------------------------------------------------------------

constexpr const char* kHostToken = "search-typing-bench";

// A loopback host started on our catalogue, and ended with this object.
class Host {
 public:
  Host(const fs::path& program, std::uint16_t port) : port_(port) {
    ::setenv("ARDENO_DEV_TOKEN", kHostToken, 1);
    ardeno::Launch launch;
    launch.program = program.string();
    launch.argv = {program.string(), "--port", std::to_string(port)};
    pid_ = must(ardeno::start_process(launch), "start " + program.string());
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    ::kill(pid_, SIGTERM);
    if (!ardeno::wait_exit_for(pid_, std::chrono::seconds(10))) ::kill(pid_, SIGKILL);
  }

  // Waits until the host takes connections (it opens its catalogue first).
  void wait_ready() const {
    for (int i = 0; i < 6000; ++i) {
      const int fd = connect_once();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("the loopback host did not take connections within a minute");
  }

  // POST /ipc/<command> on a connection of its own, as a page's request; the reply's body.
  std::string post(const std::string& command, const std::string& body) const {
    const int fd = connect_once();
    if (fd < 0) die("connect to the loopback host failed");
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host +
                                "\r\nAuthorization: Bearer " + kHostToken +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!ardeno::net::send_all(fd, request)) die("send to the loopback host failed");
    std::string reply;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200") || head_end == std::string::npos)
      die(command + " through the loopback host: " + reply.substr(0, 200));
    return reply.substr(head_end + 4);
  }

 private:
  int connect_once() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  std::uint16_t port_;
  int pid_ = -1;
};

// The JSON text of a string.
std::string json_text(const std::string& s) { return photos::ojson(s).dump(); }

// The filter of a view as the page words it: every key, null where the view sets none, and the sort.
std::string filter_fields(const photos::PhotoFilter& f) {
  photos::ojson o;
  auto put = [&o](const char* key, const auto& v) { o[key] = v ? photos::ojson(*v) : photos::ojson(nullptr); };
  put("sourceId", f.source_id);
  put("setName", f.set_name);
  put("query", f.query);
  put("dateFrom", f.date_from);
  put("dateTo", f.date_to);
  put("fileType", f.file_type);
  put("collectionId", f.collection_id);
  put("minRating", f.min_rating);
  put("colorLabel", f.color_label);
  put("has360", f.has_360);
  put("hidden", f.hidden);
  o["sort"] = "date-desc";
  return o.dump();
}

// The three requests the page sends for a view, as it words them: its first page, its count and, for
// a search, the matched sets.
std::string list_body(const photos::PhotoFilter& f) {
  std::string body = filter_fields(f);
  body.pop_back();
  return body + ",\"limit\":500,\"offset\":0}";
}
std::string count_body(const photos::PhotoFilter& f) { return filter_fields(f); }
photos::PhotoFilter search_for(const std::string& q) {
  photos::PhotoFilter f;
  f.query = q;
  return f;
}
std::string facets_body(const std::string& q) { return "{\"query\":" + json_text(q) + "}"; }

// Whether a reply says a newer search stopped it.
bool superseded(const std::string& reply) {
  return reply.starts_with("{\"ok\":false") && reply.find(std::string(photos::kSearchSuperseded)) != std::string::npos;
}

// The page's three requests for `q` through the host, each from a thread of its own at `at`; the
// latest query asks once more when its answer says a newer search stopped it, as the page does.
std::vector<std::thread> send_through_host(const Host& host, const std::string& q, Clock::time_point at, bool latest,
                                           Answers& out, std::mutex& m, std::string& last_count) {
  std::vector<std::thread> threads;
  auto timed = [&host, &out, &m, at, latest](double Answers::*field, std::string command, std::string body,
                                             std::string* keep) {
    return [&host, &out, &m, at, latest, field, command, body, keep] {
      std::this_thread::sleep_until(at);
      std::string reply = host.post(command, body);
      int again = 0;
      if (superseded(reply) && latest) {
        reply = host.post(command, body);
        ++again;
      }
      if (!reply.starts_with("{\"ok\":true") && !superseded(reply)) die(command + ": " + reply.substr(0, 200));
      const double ms = ms_between(at, Clock::now());
      std::lock_guard lock(m);
      out.*field = ms;
      if (superseded(reply)) ++out.stopped;
      out.asked_again += again;
      if (keep) *keep = reply;
    };
  };
  threads.emplace_back(timed(&Answers::list, "list_photos", list_body(search_for(q)), nullptr));
  threads.emplace_back(
      timed(&Answers::count, "count_photos", count_body(search_for(q)), latest ? &last_count : nullptr));
  threads.emplace_back(timed(&Answers::facets, "search_facets", facets_body(q), nullptr));
  return threads;
}

// Runs the typing run `runs` times with `send` sending each query's requests; the answers to the
// last query of each run, and how many earlier answers were stopped.
template <class Send>
std::vector<Answers> typing_runs(int runs, Send send, int& stopped_total, int& asked_again) {
  const std::vector<std::string> typed = {"h", "ha", "har", "harb", "harbour"};
  std::vector<Answers> last_answers;
  for (int r = 0; r < runs; ++r) {
    std::vector<Answers> answers(typed.size());
    std::mutex m;
    std::vector<std::thread> threads;
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    for (std::size_t i = 0; i < typed.size(); ++i) {
      auto t = send(typed[i], start + std::chrono::milliseconds(60 * i), i + 1 == typed.size(), answers[i], m);
      for (auto& th : t) threads.push_back(std::move(th));
    }
    for (auto& th : threads) th.join();
    if (answers.back().stopped != 0) die("the last query of the typing run was stopped");
    for (const Answers& a : answers) stopped_total += a.stopped;
    asked_again += answers.back().asked_again;
    last_answers.push_back(answers.back());
    // Lets the earlier runs' stopped requests leave before the next run starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return last_answers;
}

void print_typing(const char* what, const std::vector<Answers>& last_answers, int stopped_total, int asked_again,
                  int runs) {
  std::printf("typing run %s (h, ha, har, harb, harbour, 60 ms apart), answers to \"harbour\" from its requests:\n",
              what);
  std::vector<double> l, c, f, worst;
  for (const Answers& a : last_answers) {
    l.push_back(a.list);
    c.push_back(a.count);
    f.push_back(a.facets);
    worst.push_back(std::max({a.list, a.count, a.facets}));
  }
  std::printf("  list %.1f, count %.1f, facets %.1f (medians); slowest answer per run:", median(l), median(c),
              median(f));
  for (double w : worst) std::printf(" %.1f", w);
  std::printf(" (target <= 200)\n  earlier answers stopped by a newer search: %d of %d; requests for \"harbour\" "
              "asked again after an earlier query's thread began after them: %d\n",
              stopped_total, runs * 4 * 3, asked_again);
}

// ---- the filters of the photo list through the loopback host -----------------------------------------

// One request of the page through the host, beside its plain statement.
struct HostCase {
  Case statement;  // its name, target and plain statement; list answers are compared by id
  std::string command, body;
};

// Every filter of the photo list the page offers, each alone, with a source, and with a source and a
// word: its first page (500, newest first) and its count.
std::vector<HostCase> filter_cases() {
  struct Filter {
    std::string name;
    std::function<void(photos::PhotoFilter&)> set;
  };
  const std::vector<Filter> filters = {
      {"rating >= 3", [](photos::PhotoFilter& f) { f.min_rating = 3; }},
      {"rating >= 5", [](photos::PhotoFilter& f) { f.min_rating = 5; }},
      {"label red", [](photos::PhotoFilter& f) { f.color_label = "red"; }},
      {"label none", [](photos::PhotoFilter& f) { f.color_label = "none"; }},
      {"videos", [](photos::PhotoFilter& f) { f.file_type = "video"; }},
      {"360 yes", [](photos::PhotoFilter& f) { f.has_360 = "yes"; }},
      {"360 no", [](photos::PhotoFilter& f) { f.has_360 = "no"; }},
      {"2017", [](photos::PhotoFilter& f) { f.date_from = "2017-01-01", f.date_to = "2017-12-31"; }},
      {"\"harbour\", rating >= 3", [](photos::PhotoFilter& f) { f.query = "harbour", f.min_rating = 3; }},
  };
  std::vector<HostCase> out;
  auto add = [&out](const std::string& name, const photos::PhotoFilter& f) {
    out.push_back({list_case("first page, " + name, f, 0, "<= 50"), "list_photos", list_body(f)});
    out.push_back({count_case("count, " + name, f, "<= 80"), "count_photos", count_body(f)});
  };
  for (const Filter& filter : filters) {
    photos::PhotoFilter f;
    filter.set(f);
    add(filter.name, f);
    // Source 3 holds a fifth of the photos.
    f.source_id = 3;
    add(filter.name + ", source 3", f);
    if (f.query) continue;
    f.query = "harbour";
    add(filter.name + ", source 3, \"harbour\"", f);
  }
  return out;
}

// The answer in a host's reply as the shell prints it: the ids of a list, or the number.
Answer answer_of(const std::string& reply) {
  auto j = must(parse_json_bounded(reply), "the loopback host's reply");
  if (!j.is_object() || j.value("ok", false) != true) die("the loopback host answered " + reply.substr(0, 200));
  const auto& v = j["v"];
  Answer a;
  if (v.is_array())
    for (const auto& p : v) a.push_back(std::to_string(p.at("id").get<std::int64_t>()));
  else
    a.push_back(std::to_string(v.get<std::int64_t>()));
  return a;
}

// Median and best of a request's times.
struct Timing {
  double median = 0, best = 0;
};

// What one loopback host answered, and how soon.
struct HostRun {
  double start_ms = 0, settle_ms = 0;
  std::vector<double> first_counts;
  std::vector<Timing> figures;  // per host case
  std::vector<Answers> typing;
  int stopped = 0, again = 0;
};

// Waits until the host's catalogue has no stale block of its search text (the host rebuilds them behind
// its window: all of them when it finds blocks of another program's form).
double wait_settled(const fs::path& catalogue_db) {
  const auto t0 = Clock::now();
  auto c = must(db::Connection::open_read_only(catalogue_db.string()), "open the host's catalogue");
  for (int i = 0; i < 60000; ++i) {
    auto st = c.prepare("SELECT count(*) FROM photos_text_stale");
    if (st) {
      auto row = st->step();
      if (row && *row && st->int64(0) == 0) return ms_between(t0, Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the loopback host's search text was not rebuilt within ten minutes");
}

// Starts `program` as a loopback host on the catalogue under `home`, waits until it takes connections
// and its search text is ready, then times its first counts, every filter case (each answer checked
// against the plain statement's) and the typing run.
HostRun run_host(const fs::path& program, const fs::path& home, const std::vector<HostCase>& host_cases,
                 const std::vector<Answer>& refs, int runs, std::int64_t harbour_count, const std::string& what) {
  HostRun out;
  const std::string ours_home = ::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const std::uint16_t port = [] {
    auto l = must(net::listen_loopback(0, 1), "find a free port");
    ::close(l.fd);
    return l.port;
  }();
  const auto t0 = Clock::now();
  Host host(program, port);
  ::setenv("XDG_DATA_HOME", ours_home.c_str(), 1);
  host.wait_ready();
  out.start_ms = ms_between(t0, Clock::now());
  out.settle_ms = wait_settled(home / db::kCatalogueFolderName / db::kDatabaseFileName);
  for (int i = 0; i < 12; ++i) {
    const auto s = Clock::now();
    const std::string reply = host.post("count_photos", count_body(search_for("Verhoek")));
    out.first_counts.push_back(ms_between(s, Clock::now()));
    if (!reply.starts_with("{\"ok\":true")) die("count_photos through the loopback host: " + reply);
  }
  for (std::size_t i = 0; i < host_cases.size(); ++i) {
    const HostCase& h = host_cases[i];
    const Answer got = answer_of(host.post(h.command, h.body));  // warm-up
    if (got != refs[i])
      die(what + ": \"" + h.statement.name + "\" answers " + std::to_string(got.size()) +
          " rows, the plain statement " + std::to_string(refs[i].size()) +
          (got.size() == 1 && refs[i].size() == 1 ? " (" + got[0] + " against " + refs[i][0] + ")" : ""));
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const auto s = Clock::now();
      host.post(h.command, h.body);
      ms.push_back(ms_between(s, Clock::now()));
    }
    out.figures.push_back({median(ms), *std::min_element(ms.begin(), ms.end())});
  }
  std::string last_count;
  out.typing = typing_runs(
      runs,
      [&](const std::string& q, Clock::time_point at, bool latest, Answers& a, std::mutex& m) {
        return send_through_host(host, q, at, latest, a, m, last_count);
      },
      out.stopped, out.again);
  if (last_count != "{\"ok\":true,\"v\":" + std::to_string(harbour_count) + "}")
    die(what + " counted \"harbour\" through the loopback host as " + last_count + ", this process " +
        std::to_string(harbour_count));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 1'000'000;
  int runs = 5;
  fs::path dir, before_program;
  bool keep = false, reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::stoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--before" && i + 1 < argc) before_program = fs::absolute(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--reuse") reuse = true;
    else die("usage: search_typing [--rows N] [--runs R] [--dir FOLDER] [--keep] [--reuse] [--before ARDENO_DEV]");
  }
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "ardeno-search-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    dir = tmpl;
  }
  fs::create_directories(dir);
  const fs::path ref_db = dir / "reference.db";
  const fs::path home = dir / "home";
  const fs::path cat_dir = home / db::kCatalogueFolderName;
  const fs::path ours_db = cat_dir / db::kDatabaseFileName;
  reuse = reuse && fs::exists(ref_db) && fs::exists(ours_db);
  auto t0 = Clock::now();
  if (!reuse) {
    fs::remove(ref_db);
    fs::remove_all(home);
    fs::create_directories(cat_dir);
    generate(ref_db, ours_db, rows);
  }
  const double gen_ms = ms_between(t0, Clock::now());
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  t0 = Clock::now();
  must(db::init(), "db::init");
  const double init_ms = ms_between(t0, Clock::now());
  // The trigram index and the search text of a catalogue older than they are, filled as the program
  // fills them behind its window (in larger steps: nothing else waits here).
  t0 = Clock::now();
  for (bool done = false; !done;) {
    db::Guard g = db::conn().lock();
    done = must(db::fill_search_index(*g, 100000), "fill the search index and text");
  }
  const double fill_ms = ms_between(t0, Clock::now());
  {
    // What the writer's own checkpoints leave after a while: the pages back in the database file.
    db::Guard g = db::conn().lock();
    must(g->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  // The warm-up the program runs behind its window at start-up: every reader opened, and each scan
  // worker's share of the search text read once through its own map of the file.
  t0 = Clock::now();
  must(db::warm_readers(), "warm the readers");
  const double warm_ms = ms_between(t0, Clock::now());
  // The first counts after start-up, timed apart: each reader maps the catalogue's pages into the
  // process as it first reads them, which costs more than the reading itself on this machine.
  std::vector<double> first_counts;
  {
    photos::PhotoFilter f;
    f.query = "Verhoek";
    for (int i = 0; i < 12; ++i) {
      const auto s = Clock::now();
      must(photos::count_photos(f), "count_photos");
      first_counts.push_back(ms_between(s, Clock::now()));
    }
  }

  std::vector<Case> cases;
  for (const char* q : {"a", "ha", "harbour", "Verhoek", "Lisbon", "zeppelin"}) {
    photos::PhotoFilter f;
    f.query = q;
    const std::string quoted = std::string("\"") + q + "\"";
    cases.push_back(list_case("list_photos, first page, " + quoted, f, 0, "<= 50"));
    cases.push_back(count_case("count_photos, " + quoted, f, "<= 150"));
    const std::string pattern = photos::detail::like_contains_pattern(q);
    cases.push_back({"search_facets, " + quoted,
                     [q] {
                       Answer rows;
                       for (const photos::SearchFacet& s : must(photos::search_facets(q), "search_facets"))
                         rows.push_back(std::to_string(s.source_id) + "|" + s.source_label + "|" + s.set_name + "|" +
                                        std::to_string(s.count));
                       return rows;
                     },
                     kFacetsStatement, {pattern, pattern}, "<= 150"});
  }
  {
    // The count as the page asks it with the filter bar in use.
    photos::PhotoFilter f;
    f.query = "harbour";
    f.min_rating = 3;
    f.file_type = "image";
    f.date_from = "2014-01-01";
    cases.push_back(count_case("count_photos, \"harbour\", 3+ stars, images, 2014 on", f, "<= 150"));
  }

  std::vector<Figure> ours;
  std::vector<std::optional<Answer>> our_answers;
  for (const Case& c : cases) {
    our_answers.push_back(c.ours());  // warm-up
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
      const auto s = Clock::now();
      const double c0 = process_cpu_ms();
      c.ours();
      cpu.push_back(process_cpu_ms() - c0);
      wall.push_back(ms_between(s, Clock::now()));
    }
    ours.push_back({median(wall), median(cpu)});
  }

  // The typing run: five queries 60 ms apart, three requests each; what counts is how long the
  // answers to the last one take from its own requests.
  int stopped_total = 0, asked_again = 0;
  const std::vector<Answers> last_answers = typing_runs(
      runs,
      [](const std::string& q, Clock::time_point at, bool latest, Answers& out, std::mutex& m) {
        return send_search(q, at, latest, out, m);
      },
      stopped_total, asked_again);

  // The filters of the photo list through the loopback host: their statements go to the shell with
  // the cases above, in the same run.
  const std::vector<HostCase> host_cases = filter_cases();
  std::vector<Case> all = cases;
  for (const HostCase& h : host_cases) all.push_back(h.statement);
  std::vector<Answer> ref_answers;
  const std::vector<Figure> ref = must(run_shell(ref_db, all, runs, dir, ref_answers), "reference");
  if (auto d = first_difference(cases, our_answers, ref_answers)) die(*d);

  std::printf("photos: %lld, runs per figure: %d; medians in ms, elapsed (processor time of the whole process)\n",
              static_cast<long long>(rows), runs);
  if (reuse)
    std::printf("catalogues reused from %s\n", dir.c_str());
  else
    std::printf("catalogues generated in %.0f ms\n", gen_ms);
  std::printf("start-up %.0f ms; trigram index and search text filled after it in %.0f ms\n", init_ms, fill_ms);
  std::printf("readers warmed (behind the window) in %.0f ms; the first counts of \"Verhoek\" after it, ms:", warm_ms);
  for (double ms : first_counts) std::printf(" %.0f", ms);
  std::printf("\n%-52s %20s %26s %8s\n", "case", "ours", "sqlite3, plain statement", "target");
  for (std::size_t i = 0; i < cases.size(); ++i)
    std::printf("%-52s %10.1f (%7.1f) %17.0f (%6.0f) %8s\n", cases[i].name.c_str(), ours[i].wall, ours[i].cpu,
                ref[i].wall, ref[i].cpu, cases[i].target.c_str());
  print_typing("in this process", last_answers, stopped_total, asked_again, runs);

  std::int64_t harbour_count = 0;
  {
    photos::PhotoFilter f;
    f.query = "harbour";
    harbour_count = must(photos::count_photos(f), "count_photos");
  }
  const fs::path host_program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "ardeno-dev";
  const std::vector<Answer> host_refs(ref_answers.begin() + static_cast<std::ptrdiff_t>(cases.size()),
                                      ref_answers.end());
  // The catalogue of the earlier program: a copy of ours, whose search text it makes again in its own
  // form after its start.
  std::optional<HostRun> before;
  if (!before_program.empty()) {
    const fs::path before_home = dir / "before-home";
    const fs::path before_db = before_home / db::kCatalogueFolderName / db::kDatabaseFileName;
    if (!reuse || !fs::exists(before_db)) {
      fs::remove_all(before_home);
      fs::create_directories(before_db.parent_path());
      fs::copy_file(ours_db, before_db);
    }
    before = run_host(before_program, before_home, host_cases, host_refs, runs, harbour_count, "the earlier program");
  }
  const HostRun now = run_host(host_program, home, host_cases, host_refs, runs, harbour_count, "this program");

  const std::pair<const HostRun*, const char*> hosts[] = {{&now, "this program"},
                                                          {before ? &*before : nullptr, "the earlier program"}};
  for (const auto& [run, what] : hosts) {
    if (!run) continue;
    std::printf("\nloopback host, %s: taking connections %.0f ms after it was started; its search text ready after "
                "%.0f ms more; its first counts of \"Verhoek\", ms:",
                what, run->start_ms, run->settle_ms);
    for (double ms : run->first_counts) std::printf(" %.0f", ms);
    std::printf("\n");
    print_typing((std::string("through the loopback host, ") + what).c_str(), run->typing, run->stopped, run->again,
                 runs);
  }
  std::printf("\nfilters through the loopback host (first page of 500, date-desc, and count); ms, median and best "
              "of %d after a warm-up; the plain statement through the sqlite3 shell, median\n", runs);
  std::printf("%-58s %16s %16s %10s %8s\n", "case", "ours", "earlier program", "plain", "target");
  for (std::size_t i = 0; i < host_cases.size(); ++i) {
    const Figure& plain = ref[cases.size() + i];
    char earlier[32] = "";
    if (before)
      std::snprintf(earlier, sizeof earlier, "%.1f (%.1f)", before->figures[i].median, before->figures[i].best);
    std::printf("%-58s %9.1f (%5.1f) %16s %10.0f %8s\n", host_cases[i].statement.name.c_str(), now.figures[i].median,
                now.figures[i].best, earlier, plain.wall, host_cases[i].statement.target.c_str());
  }

  db::reset_for_tests();
  if (!keep) fs::remove_all(dir);
  return 0;
}
