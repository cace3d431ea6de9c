// The local server over real loopback sockets: raw request bytes in, exact response bytes out.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using testing::read_to_end;
using testing::round_trip;
int connect_to(std::uint16_t port) { return testing::connect_loopback(port); }

// Gives the letters A to Z over and over, cut at exactly 100 bytes: byte 0 is 'A', byte 70 is 'S'
// (70 % 26 = 18) and byte 99 is 'V'. Neighbouring bytes differ, so a range that is off by one
// shows up in the body as well as in the headers.
std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

// Gives each test a running server plus what a valid request needs: the port to connect to, the
// Host value and the key that starts the path. SetUp fills all three; the expected responses are
// built by the free functions below.
class ServerTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // The origin is a setting that outlives a single test, and one test here changes it. Setting
    // the default each time keeps the expected headers independent of test order.
    set_page_origin(std::string(kDefaultPageOrigin));
    auto port = start_preview_server();
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    host_ = "127.0.0.1:" + std::to_string(port_);
    auto root = local_server_root();
    ASSERT_TRUE(root.has_value()) << root.error();
    const std::string prefix = "http://" + host_;
    ASSERT_TRUE(root->starts_with(prefix + "/")) << *root;
    key_ = root->substr(prefix.size(), root->size() - prefix.size() - 1);  // "/KEY"
  }

  // The guard stays held until the row id is read, so an insert from another user of the same
  // locked connection cannot come between the two calls. A failed insert is recorded but does not
  // end the test, so the returned id means something only when the insert succeeded.
  std::int64_t exec_insert(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    EXPECT_TRUE(r.has_value()) << r.error() << " in " << sql;
    return g->last_insert_rowid();
  }

  std::int64_t add_photo(std::int64_t source, const std::string& rel) {
    // Gives every call its own sha256 text, 64 times 'a', then 64 times 'b' and so on. Being
    // static, the counter runs on across the tests of one process. The relative path goes into the
    // SQL as it stands, so it must not contain a single quote.
    static int n = 0;
    return exec_insert("INSERT INTO photos(sha256, source_id, relative_path, filename) VALUES('" +
                       std::string(64, 'a' + n++) + "', " + std::to_string(source) + ", '" + rel + "', '" +
                       fs::path(rel).filename().string() + "')");
  }

  // A request for a path behind the key.
  std::string get(std::string_view path, std::string_view extra_headers = "") const {
    return unkeyed_get(key_ + std::string(path), extra_headers);
  }

  // Writes the target into the request line with no escaping, which lets the tests send control
  // bytes, backslashes and percent signs exactly as given. Each extra header must end in its own
  // CRLF, because the last "\r\n" here is the blank line that closes the head.
  std::string unkeyed_get(std::string_view target, std::string_view extra_headers = "") const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(extra_headers) + "\r\n";
  }

  std::uint16_t port_ = 0;
  std::string host_;
  std::string key_;
};

// The common writer's form.
std::string plain(int status, std::string_view type, std::string_view body,
                  std::string_view origin = kDefaultPageOrigin) {
  // The reason phrase is a plain "X" for every status, 200 included. Tests compare whole
  // responses, so the order of these headers matters as much as their values, and the length is
  // taken from the body so that binary content works too.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
         "\r\nAccess-Control-Allow-Origin: " + std::string(origin) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A full media answer differs from the plain form in its "OK" phrase and its Accept-Ranges header.
// The origin is fixed text here, so this helper fits only while the page origin is the one SetUp
// puts in place.
std::string media_200(std::string_view type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nAccess-Control-Allow-Origin: ardeno://localhost\r\nAccept-Ranges: bytes\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Both ends are inclusive, hence the + 1 in the length. For the 100-byte clip with first 70 and
// last 99, this gives "bytes 70-99/100", a Content-Length of 30 and the last 30 bytes. The caller
// must keep first <= last < whole.size().
std::string media_206(std::string_view type, const std::string& whole, std::size_t first, std::size_t last) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + std::string(type) +
         "\r\nAccess-Control-Allow-Origin: ardeno://localhost\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
         std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(whole.size()) +
         "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n" +
         whole.substr(first, last - first + 1);
}

std::string media_416(std::size_t len) {
  return "HTTP/1.1 416 X\r\nContent-Range: bytes */" + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

// The bare 404 has no type, origin or text. That sets an id that is well formed but has nothing to
// serve apart from an id that cannot be read, which gets the plain form with "bad media id".
const std::string kMedia404 = "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Builds one staging folder and one library with database rows, then runs a table of requests
// against them. Each file or row exists for particular cases in the table, so check the table
// before changing any of them.
TEST_F(ServerTest, AnswersEveryRouteByteForByte) {
  const std::string index = "<!doctype html><title>site</title>";
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a jpeg";
  fs::path staging = catalogue() / "site_build";
  write_bytes(staging / "index.html", index);
  write_bytes(staging / "images/a/b.jpg", jpeg);
  write_bytes(staging / "logo.PNG", "png bytes");
  write_bytes(staging / "app.js", "let x = 1;");
  // This file really exists, so the 403 expected for it must come from the two dots in the name
  // and not from a failed lookup.
  write_bytes(staging / "a..b.jpg", "dots");
  // A folder literally called "%2e%2e". The server finds this file only if it leaves the escapes
  // alone; decoding them would turn the path into "../x".
  write_bytes(staging / "%2e%2e/x", "literal name");
  TempDir outside;
  write_bytes(outside / "secret.txt", "secret");
  // The first two links lead out of the staging folder, one as a file and one as a folder on the
  // way to a file, and both must give 404. The third has a relative target inside the folder and
  // must be served, so links as such are not refused.
  fs::create_symlink(outside / "secret.txt", staging / "out.txt");
  fs::create_symlink(outside.path(), staging / "outdir");
  fs::create_symlink("index.html", staging / "inside.html");

  TempDir library;
  const std::string clip = hundred_bytes();
  write_bytes(library / "clips/clip.mp4", clip);
  write_bytes(library / "IMG_1.JPG", jpeg);
  write_bytes(library / "empty.pdf", "");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The expected 404 thus also shows that the server does not get stuck on a file that is not a
  // regular one.
  ASSERT_EQ(::mkfifo((library / "pipe.mp4").c_str(), 0600), 0);
  auto src = exec_insert("INSERT INTO sources(label, root_path) VALUES('lib', '" + library.path().string() + "')");
  auto clip_id = add_photo(src, "clips/clip.mp4");
  auto jpg_id = add_photo(src, "IMG_1.JPG");
  auto empty_id = add_photo(src, "empty.pdf");
  // This row names a file that is never written, so the lookup by id succeeds and the failure
  // comes at the file itself.
  auto missing_id = add_photo(src, "gone.mov");
  auto fifo_id = add_photo(src, "pipe.mp4");

  write_bytes(library / "sheet.PDF", "%PDF-1.4 sheet");
  write_bytes(library / "shot.dat", "screenshot");
  // The four rows cover a PDF with an upper-case extension, a file of another type that is served
  // as image/jpeg, a row with no path at all, and a path with no file behind it. The last two must
  // give the same answer.
  auto ts_pdf = exec_insert("INSERT INTO tearsheets(title, file_path) VALUES('a', '" + (library / "sheet.PDF").string() + "')");
  auto ts_dat = exec_insert("INSERT INTO tearsheets(title, file_path) VALUES('b', '" + (library / "shot.dat").string() + "')");
  auto ts_null = exec_insert("INSERT INTO tearsheets(title) VALUES('c')");
  auto ts_gone = exec_insert("INSERT INTO tearsheets(title, file_path) VALUES('d', '" + (library / "nope.pdf").string() + "')");

  const std::string html = "text/html; charset=utf-8";
  // One answer serves for a bad path, a bad Host and a bad key, so the client cannot tell from it
  // which check failed.
  const std::string forbidden = plain(403, "text/plain", "forbidden");
  const std::string not_found = plain(404, "text/plain", "not found");
  // Expected when the id is not a signed 64-bit number. 9223372036854775808 is one above the
  // largest value and is refused here, while -9223372036854775808 is the lowest value, parses, and
  // goes on to the bare 404 because no photo has it.
  const std::string bad_id = plain(404, "text/plain", "bad media id");
  const std::string no_ts = plain(404, "text/plain", "no tearsheet file");
  const std::string media = "/media/" + std::to_string(clip_id);
  auto ranged = [&](std::string_view value) { return get(media, "Range: " + std::string(value) + "\r\n"); };
  const std::string host_line = "Host: " + host_ + "\r\n";
  std::string wrong_key = key_;
  // Changing just the last character keeps the length the same and guarantees a difference: '0'
  // becomes '1', anything else becomes '0'. A comparison that stopped early would let this key
  // through.
  wrong_key.back() = wrong_key.back() == '0' ? '1' : '0';
  const auto ascii_upper = [](std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };

  // An empty response means that the server closes the connection without sending a byte.
  struct Case {
    std::string name, request, response;
  };
  // On the 100-byte clip, "-30" means the last 30 bytes, 70 to 99, and "-500" is cut to the whole
  // file. "100-" starts just past the end and gives 416, as does the reversed "5-2". An unreadable
  // start counts as 0, so "abc-10" gives 0 to 10. Several ranges or another unit give the whole
  // file, but still as a 206. The NUL case passes its length explicitly, since a string built from
  // a bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      // static files
      {"root", get("/"), plain(200, html, index)},
      {"query dropped", get("/?v=2"), plain(200, html, index)},
      {"one-word line", "GET\r\n" + host_line + "\r\n", forbidden},
      {"leading slashes", get("//images/a/b.jpg"), plain(200, "image/jpeg", jpeg)},
      {"exact-case extension", get("/logo.PNG"), plain(200, "application/octet-stream", "png bytes")},
      {"script", get("/app.js"), plain(200, "application/javascript", "let x = 1;")},
      {"missing", get("/nothing.html"), not_found},
      {"folder", get("/images"), not_found},
      {"escapes not decoded", get("/%2e%2e/x"), plain(200, "application/octet-stream", "literal name")},
      {"symlink inside", get("/inside.html"), plain(200, html, index)},
      {"symlink out", get("/out.txt"), not_found},
      {"symlinked folder out", get("/outdir/secret.txt"), not_found},
      // refused paths
      {"dots in a name", get("/a..b.jpg"), forbidden},
      {"parent step", get("/images/../index.html"), forbidden},
      {"colon", get("/c:/x"), forbidden},
      {"leading backslash", get("/\\x"), forbidden},
      {"NUL", get(std::string("/a\0b", 4)), forbidden},
      {"control byte", get("/a\x01" "b"), forbidden},
      {"media traversal", get("/media/../index.html"), forbidden},
      // the Host must be this server's own address
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", forbidden},
      {"other name for loopback", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n", forbidden},
      {"no host", "GET / HTTP/1.1\r\n\r\n", forbidden},
      {"empty request", "", forbidden},
      {"host twice", "GET " + key_ + "/ HTTP/1.1\r\n" + host_line + host_line + "\r\n", forbidden},
      {"foreign host, then ours", "GET " + key_ + "/ HTTP/1.1\r\nHost: evil.example\r\n" + host_line + "\r\n",
       forbidden},
      // every route sits behind the key
      {"no key, root", unkeyed_get("/"), forbidden},
      {"no key, file", unkeyed_get("/app.js"), forbidden},
      {"no key, media", unkeyed_get(media), forbidden},
      {"no key, tearsheet", unkeyed_get("/tsfile/" + std::to_string(ts_pdf)), forbidden},
      {"no key, post", "POST /contact.php HTTP/1.1\r\n" + host_line + "Content-Length: 3\r\n\r\na=1", forbidden},
      {"key without its slash", unkeyed_get(key_), forbidden},
      {"key run into the route", unkeyed_get(key_ + "media/" + std::to_string(clip_id)), forbidden},
      {"key as a later segment", unkeyed_get("/media" + key_ + "/" + std::to_string(clip_id)), forbidden},
      {"wrong key", unkeyed_get(wrong_key + media), forbidden},
      {"shorter key", unkeyed_get(key_.substr(0, key_.size() - 1) + media), forbidden},
      {"key and more", unkeyed_get(key_ + "0" + media), forbidden},
      {"upper-case key", unkeyed_get(ascii_upper(key_) + media),
       ascii_upper(key_) == key_ ? media_200("video/mp4", clip) : forbidden},  // digits only: nothing to raise
      // the preview's stand-in for the mail script
      {"post form", "POST " + key_ + "/contact.php HTTP/1.1\r\n" + host_line + "Content-Length: 3\r\n\r\na=1",
       plain(200, "application/json", R"({"ok":false,"preview":true})")},
      {"post to media", "POST " + key_ + media + " HTTP/1.1\r\n" + host_line + "\r\n", media_200("video/mp4", clip)},
      // media ids
      {"media no id", get("/media/"), bad_id},
      {"media sign only", get("/media/+"), bad_id},
      {"media trailing junk", get("/media/12x"), bad_id},
      {"media out of range", get("/media/9223372036854775808"), bad_id},
      {"media negative id", get("/media/-4"), kMedia404},
      {"media two signs", get("/media/-+4"), bad_id},
      {"media lowest id", get("/media/-9223372036854775808"), kMedia404},
      {"media below the lowest id", get("/media/-9223372036854775809"), bad_id},
      {"media lower-cased type", get("/media/" + std::to_string(jpg_id)), media_200("image/jpeg", jpeg)},
      {"media empty file", get("/media/" + std::to_string(empty_id)), kMedia404},
      {"media missing file", get("/media/" + std::to_string(missing_id)), kMedia404},
      {"media FIFO", get("/media/" + std::to_string(fifo_id)), kMedia404},
      // ranges on a 100-byte file
      {"no range", get(media), media_200("video/mp4", clip)},
      {"0-0", ranged("bytes=0-0"), media_206("video/mp4", clip, 0, 0)},
      {"-30", ranged("bytes=-30"), media_206("video/mp4", clip, 70, 99)},
      {"-500", ranged("bytes=-500"), media_206("video/mp4", clip, 0, 99)},
      {"90-", ranged("bytes=90-"), media_206("video/mp4", clip, 90, 99)},
      {"50-5000", ranged("bytes=50-5000"), media_206("video/mp4", clip, 50, 99)},
      {"100-", ranged("bytes=100-"), media_416(100)},
      {"5-2", ranged("bytes=5-2"), media_416(100)},
      {"bare bytes=", ranged("bytes="), media_416(100)},
      {"bare bytes=-", ranged("bytes=-"), media_416(100)},
      {"abc-10", ranged("bytes=abc-10"), media_206("video/mp4", clip, 0, 10)},
      {"two ranges", ranged("bytes=0-1,5-6"), media_206("video/mp4", clip, 0, 99)},
      {"other unit", ranged("items=0-5"), media_206("video/mp4", clip, 0, 99)},
      {"upper-case header", get(media, "RANGE: BYTES=0-9\r\n"), media_206("video/mp4", clip, 0, 9)},
      {"later range wins", get(media, "Range: bytes=0-1\r\nRange: bytes=10-12\r\n"),
       media_206("video/mp4", clip, 10, 12)},
      // tearsheet files
      {"tearsheet pdf", get("/tsfile/" + std::to_string(ts_pdf)), plain(200, "application/pdf", "%PDF-1.4 sheet")},
      {"tearsheet other type", get("/tsfile/" + std::to_string(ts_dat)), plain(200, "image/jpeg", "screenshot")},
      {"tearsheet no file stored", get("/tsfile/" + std::to_string(ts_null)), no_ts},
      {"tearsheet file gone", get("/tsfile/" + std::to_string(ts_gone)), no_ts},
      {"tearsheet bad id", get("/tsfile/abc"), no_ts},
      {"tearsheet no row", get("/tsfile/777"), no_ts},
      // unreadable requests are dropped without an answer
      {"request line not UTF-8", "GET /\xFF HTTP/1.1\r\n" + host_line + "\r\n", ""},
      {"header not UTF-8", "GET / HTTP/1.1\r\n" + host_line + "X: \xC3\r\n\r\n", ""},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host_line + "\r\n", ""},
      {"too many headers", "GET / HTTP/1.1\r\n" + host_line + [] {
         // 150 lines of 10 bytes make 1500 bytes, far less than the 9000-byte request line above,
         // so it is the number of headers that is tested here and not their size.
         std::string h;
         for (int i = 0; i < 150; ++i) h += "X-Pad: 1\r\n";
         return h;
       }() + "\r\n", ""},
  };
  // Every request gets its own connection. EXPECT rather than ASSERT lets the remaining cases run
  // after a failure, and the name tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(port_, c.request), c.response) << c.name;
  }
}

TEST_F(ServerTest, OriginFollowsThePageInUse) {
  write_bytes(catalogue() / "site_build/index.html", "hi");
  // The server is already running at this point, so the new origin has to reach the next response
  // without a restart.
  set_page_origin("http://127.0.0.1:5555");
  EXPECT_EQ(page_origin(), "http://127.0.0.1:5555");
  EXPECT_EQ(round_trip(port_, get("/")), plain(200, "text/html; charset=utf-8", "hi", "http://127.0.0.1:5555"));
}

// A player that seeks drops its connection in the middle of a large body; the server must survive the
// broken pipe and go on answering.
TEST_F(ServerTest, ClientThatHangsUpMidResponseDoesNotStopTheServer) {
  TempDir library;
  fs::path big = library / "big.mp4";
  {
    // 64 chunks of 1 MiB make a body meant to be too large for the socket buffers, so the server
    // is still writing when the client leaves. The inner block closes the stream, which flushes
    // the file before it is requested.
    std::string chunk(1 << 20, 'v');
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 64; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  auto src = exec_insert("INSERT INTO sources(label, root_path) VALUES('lib', '" + library.path().string() + "')");
  auto id = add_photo(src, "big.mp4");
  std::string request = get("/media/" + std::to_string(id));
  // One slot: a connection thread that never ended would leave later requests unanswered.
  ServerLimits one;
  one.max_connections = 1;
  set_server_limits(one);

  for (int round = 0; round < 3; ++round) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    // Waiting for the first bytes makes sure that the response has begun before the connection is
    // reset.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    linger hard{1, 0};  // reset rather than a polite close, so the server's next write fails at once
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // With a single slot, this request is answered only if all three broken connections have given
  // theirs back. The file is nothing but 'v', so its last four bytes are "vvvv".
  std::string range = round_trip(port_, get("/media/" + std::to_string(id), "Range: bytes=-4\r\n"));
  EXPECT_TRUE(range.starts_with("HTTP/1.1 206 Partial Content\r\n")) << range.substr(0, 200);
  EXPECT_TRUE(range.ends_with("\r\n\r\nvvvv"));
  std::string whole = round_trip(port_, get("/media/" + std::to_string(id)));
  // The head ends at the first blank line, and the 4 covers that line's own bytes. What follows
  // must be the full 64 MiB, 67108864 bytes.
  EXPECT_EQ(whole.size(), whole.find("\r\n\r\n") + 4 + (64u << 20));
}

// Idle connections hold slots only until the head deadline; then a waiting request is served.
TEST_F(ServerTest, BoundsConnectionsAndIdleClients) {
  write_bytes(catalogue() / "site_build/index.html", "hi");
  ServerLimits limits;
  // As many slots as there are idle clients below, so the real request can be served only after
  // one of them has been dropped.
  limits.max_connections = 2;
  limits.head_timeout = std::chrono::milliseconds(300);
  set_server_limits(limits);
  int idle1 = connect_to(port_);
  int idle2 = connect_to(port_);
  ASSERT_GE(idle1, 0);
  ASSERT_GE(idle2, 0);
  ::send(idle1, "GET / HT", 8, MSG_NOSIGNAL);  // a head that never ends
  // This call blocks until a slot is free, which takes about as long as the head deadline.
  EXPECT_EQ(round_trip(port_, get("/")), plain(200, "text/html; charset=utf-8", "hi"));
  // Both the client with half a head and the one that sent nothing are closed without any answer.
  EXPECT_EQ(read_to_end(idle1), "");
  EXPECT_EQ(read_to_end(idle2), "");
  ::close(idle1);
  ::close(idle2);
  // The limits apply to the running server and not to this test alone, so the defaults are put
  // back for whatever runs next.
  set_server_limits(ServerLimits{});
}

TEST_F(ServerTest, ManyConcurrentRequestsAllAnswered) {
  write_bytes(catalogue() / "site_build/index.html", "hi");
  std::vector<std::thread> clients;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The joins come before the answers are read.
  std::vector<std::string> answers(16);
  for (std::size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = round_trip(port_, get("/")); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, plain(200, "text/html; charset=utf-8", "hi"));
}

// Unlike ServerTest, this fixture does not start the server, because the tests here look at when
// the commands start it.
class CommandTest : public testing::CatalogueTest {};

TEST_F(CommandTest, PreviewSiteNeedsABuildAndOpensTheServerRoot) {
  // May be empty or already hold a port, depending on which tests ran earlier in the process.
  // Comparing with it later works in both cases.
  auto before = local_server_port();
  std::vector<std::string> opened;
  UrlOpener recorder = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  auto none = preview_site(recorder);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No build yet — click Build & Preview first.");
  EXPECT_EQ(local_server_port(), before);  // the check comes before the start
  EXPECT_TRUE(opened.empty());

  // A folder named index.html is no build either.
  fs::create_directories(catalogue() / "site_build/index.html");
  EXPECT_EQ(preview_site(recorder).error(), kNoBuildYet);
  fs::remove(catalogue() / "site_build/index.html");

  write_bytes(catalogue() / "site_build/index.html", "<p>built</p>");
  auto shown = preview_site(recorder);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->open_error, "");
  auto port = local_server_port();
  ASSERT_TRUE(port.has_value());
  ASSERT_EQ(opened.size(), 1u);
  // The opener must receive the root with its key, since the bare address would be answered with
  // 403.
  EXPECT_EQ(opened[0], local_server_root().value_or(""));
  EXPECT_TRUE(opened[0].starts_with("http://127.0.0.1:" + std::to_string(*port) + "/")) << opened[0];

  // A browser that cannot be opened leaves the preview standing, with its address to open by hand.
  auto refused = preview_site([](const std::string&) -> Status { return fail("No such file or directory"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->open_error, "No such file or directory");
  // The same URL as before shows that a second preview reuses the running server and its key.
  EXPECT_EQ(refused->url, opened[0]);
}

TEST_F(CommandTest, UrlsNameTheServerAndTheIdWithoutChecking) {
  // Concurrent first callers share the one start.
  std::vector<std::thread> callers;
  std::vector<std::string> urls(8);
  // An error becomes the text "failed", which can match no expected URL, so the checks after the
  // joins report it.
  for (std::size_t i = 0; i < urls.size(); ++i)
    callers.emplace_back([&, i] { urls[i] = media_url(static_cast<std::int64_t>(i)).value_or("failed"); });
  for (auto& t : callers) t.join();
  auto port = local_server_port();
  ASSERT_TRUE(port.has_value());
  // The root is the server's address and its key: 32 random hex digits, the same for every URL.
  const std::string root = local_server_root().value_or("");
  EXPECT_TRUE(std::regex_match(root, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(*port) + "/[0-9a-f]{32}/")))
      << root;
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(urls[i], root + "media/" + std::to_string(i));

  EXPECT_EQ(media_url(-4).value_or(""), root + "media/-4");
  EXPECT_EQ(tearsheet_file_url(123).value_or(""), root + "tsfile/123");
  // Starting again is harmless: it returns the port already in use.
  EXPECT_EQ(start_preview_server().value_or(0), *port);
  // No such photo: the URL is still handed out, and fetching it gives the bare 404.
  const std::string key = root.substr(root.find('/', 7), 33);  // "/KEY"
  EXPECT_EQ(round_trip(*port, "GET " + key + "/media/424242 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n"),
            kMedia404);
}

TEST_F(CommandTest, StagingFolderAndTearsheetLookup) {
  EXPECT_EQ(site_staging_dir().value(), catalogue() / "site_build");
  EXPECT_FALSE(fs::exists(catalogue() / "site_build"));  // named, not created

  db::Guard g = db::conn().lock();
  // The ids are given explicitly so that the lookups can name them. A NULL path and a missing row
  // both yield no value, and the missing row is reported as db::kNoRows.
  ASSERT_TRUE(g->exec("INSERT INTO tearsheets(id, title, file_path) VALUES(1, 'a', '/x/y.pdf'), (2, 'b', NULL)"));
  EXPECT_EQ(tearsheet_file_path(*g, 1).value_or(""), "/x/y.pdf");
  EXPECT_FALSE(tearsheet_file_path(*g, 2).has_value());
  EXPECT_EQ(tearsheet_file_path(*g, 3).error(), db::kNoRows);
}

}  // namespace
}  // namespace ardeno::server
