// The update check and install against an https feed on 127.0.0.1 whose self-signed certificate
// only these tests trust: a good package replaces the installed program and restarts it; every
// refused package, feed or installation leaves the installed file byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "bridge/bridge.hpp"
#include "common/base64.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "service/service.hpp"
#include "service/update_peers.hpp"
#include "support/child.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReleaseKey;
using testing::SignOptions;

// Differs from kPackage in text and length, so a byte comparison tells at once which of the two
// programs is in place.
constexpr std::string_view kInstalled = "#!/bin/sh\n# the installed program, version 1.9.22\n";
// The filler takes the package past 70000 bytes, more than one 64 KiB piece, and gives the
// flipped-byte case an offset of 40000 well inside it.
const std::string kPackage = "#!/bin/sh\n# the new program, version 1.9.23\n" + std::string(70000, 'x');

// GoogleTest builds a new fixture for each test, so every test starts with its own key pair, its
// own https feed and a newly written installed program. A test describes an offer to the feed,
// runs the updater against it, and then looks at the program file, its folder and the restart
// count.
class UpdateTest : public testing::CatalogueTest {
 protected:
  // The base fixture goes first. A failed ASSERT here keeps the test body from running, so no test
  // talks to a feed that never started listening.
  void SetUp() override {
    testing::CatalogueTest::SetUp();
    ASSERT_TRUE(feed_.ready()) << "openssl could not make the test certificate";
    program_ = install_ / "ardeno";
    testing::write_bytes(program_, kInstalled);
    // Set explicitly because the install test later expects this very mode on the replaced file,
    // whatever the umask of the test run.
    fs::permissions(program_, fs::perms(0755));
  }

  // Returns a fresh value on each call, so a case can change one field without touching the next
  // case. The running version is 1.9.22, which makes an offer of 1.9.23 newer, and the peer's
  // self-signed certificate is the one the client is told to accept.
  Updater updater() const {
    Updater u;
    u.endpoint = feed_.endpoint();
    u.public_key = key_.stored();
    u.current_version = "1.9.22";
    u.program = program_;
    u.ca_file = feed_.ca_file();
    u.feed_limit = 10s;
    u.connect = 10s;
    u.stall = 10s;
    return u;
  }

  // The feed offers `version` for this platform at /pkg/ardeno with the given signature file.
  void offer(const std::string& version, const std::string& package, const std::string& signature,
             std::optional<std::string> notes = "Faster scans; fewer crashes") {
    // Both calls overwrite what was there: the bytes at this path and the whole feed record. A
    // later offer in the same test therefore replaces the earlier one completely.
    feed_.put("/pkg/ardeno", package);
    feed_.set_feed(testing::feed_json(version, notes, {{"linux-x86_64", {feed_.origin() + "/pkg/ardeno", signature}}}));
  }

  // Compares content alone; the file's mode is checked only in the test of a good install.
  bool installed_untouched() const { return testing::read_bytes(program_) == kInstalled; }
  // Names whatever lies directly in the install folder besides the program, so a temporary
  // download or backup that an install forgot shows up by name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_.path())) {
      if (e.path() != program_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Must stay above feed_: members are built in declaration order, and the feed's constructor
  // writes its certificate and key into this folder. Destruction runs in reverse, so the server
  // stops before the folder object goes.
  testing::TempDir certs_;
  testing::UpdateFeed feed_{certs_.path()};
  // Kept apart from certs_, or cert.pem and key.pem would count as leftovers of an install.
  testing::TempDir install_;
  fs::path program_;
  ReleaseKey key_ = ReleaseKey::make();
  // Its count runs on through a whole test, so the expectations after a second install are totals.
  RecordingRestarter restarter_;
};

TEST_F(UpdateTest, AGoodPackageReplacesTheProgramKeepsItsModeAndRestarts) {
  // With default options the signature is the prehashed form, and its trusted comment names
  // version 1.9.23. That version has to agree with the one offered, or the install refuses.
  offer("1.9.23", kPackage, testing::signature_file(key_, kPackage));

  auto info = updater_check(updater());
  ASSERT_TRUE(info) << info.error();
  // The whole text is compared, so the names and order of the fields are held fixed for whoever
  // reads this answer.
  EXPECT_EQ(to_json_text(*info),
            R"({"available":true,"current_version":"1.9.22","version":"1.9.23","body":"Faster scans; fewer crashes"})");
  // The running version is put into the address, so no cache answers with an old feed.
  EXPECT_EQ(feed_.seen().back(), "/ardeno-desktop/latest.json?bust=1.9.22");

  // Takes nothing from the check above: the install gets only an Updater and has to read the feed
  // again for itself.
  auto done = updater_install(updater(), restarter_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(program_), kPackage);
  // The peer sends bytes without a mode, so 0755 has to come from the installer; without it the
  // new program could not be started.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(restarter_.count(), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateTest, TheLegacySignatureOverTheWholeFileIsAcceptedToo) {
  SignOptions legacy;
  // Signs the file's own bytes under the algorithm mark "Ed" instead of a BLAKE2b-512 hash under
  // "ED", so the verifier needs the whole content at once rather than a running hash.
  legacy.legacy = true;
  offer("1.9.23", kPackage, testing::signature_file(key_, kPackage, legacy));
  auto done = updater_install(updater(), restarter_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(program_), kPackage);
  EXPECT_EQ(restarter_.count(), 1);

  // An empty package has nothing to map; its signature is still checked and holds.
  offer("1.9.23", "", testing::signature_file(key_, "", legacy));
  // Still counts as an update although 1.9.23 was just installed: the running version comes from
  // the Updater, which says 1.9.22, not from the file on disk.
  done = updater_install(updater(), restarter_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(program_), "");
  EXPECT_EQ(restarter_.count(), 2);
}

TEST_F(UpdateTest, NoNewerVersionIsAnsweredWithEmptyTextsNeverNull) {
  // Offers exactly the running version. The signature text "x" is no minisign file, but feed_json
  // encodes it as Base64, so the feed itself is well formed and the check can answer without
  // judging the signature.
  feed_.set_feed(testing::feed_json("1.9.22", std::nullopt, {{"linux-x86_64", {feed_.origin() + "/pkg/ardeno", "x"}}}));
  auto info = updater_check(updater());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(to_json_text(*info), R"({"available":false,"current_version":"1.9.22","version":"","body":""})");

  // An offer without notes gives an empty body, not null.
  offer("1.10.0", kPackage, testing::signature_file(key_, kPackage), std::nullopt);
  // 1.10.0 is newer than 1.9.22 by number, though it sorts before it as text. The signature still
  // names 1.9.23; the check lets that pass, while an install refuses such a mismatch.
  info = updater_check(updater());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(to_json_text(*info), R"({"available":true,"current_version":"1.9.22","version":"1.10.0","body":""})");
}

// Each refusal answers its own text, restarts nothing, and leaves the installed file and its folder
// exactly as they were.
TEST_F(UpdateTest, RefusedPackagesAndFeedsLeaveTheInstalledFileUntouched) {
  // A complete key pair of its own, so what it signs is valid minisign output that merely comes
  // from somebody else.
  const ReleaseKey other = ReleaseKey::make();
  struct Case {
    const char* what;
    // Runs inside the loop, not when the table is built, so each case sets up the feed just before
    // its own install.
    std::function<void()> arrange;
    // Changes the Updater after arrange has run; an empty function leaves it as updater() made it.
    std::function<void(Updater&)> adjust;
    std::string error;  // the whole text, or its start when it ends in "..."
    bool downloads;     // whether the package is asked for before the refusal
  };
  std::string flipped = kPackage;
  // Turns one 'x' (0x78) into 'y' (0x79). The length stays the same, so nothing but the signature
  // over the content can notice it.
  flipped[40000] ^= 0x01;
  SignOptions claims_ours;
  // Signed with the other key but naming our id, so the comparison of ids passes and the refusal
  // has to come from the cryptography. The signature over the trusted comment fails first, before
  // any download.
  claims_ours.id = key_.id;
  SignOptions wrong_id;
  // The reverse of the case above: our key really signed it, but the named id is foreign, and that
  // alone is enough for a refusal.
  wrong_id.id = other.id;
  SignOptions rewritten;
  // signature_file signs the default comment and then writes this one in its place, so the global
  // signature no longer covers what the file says.
  rewritten.trusted_after = "timestamp:1765960000\tfile:ardeno\tversion:1.9.23 (edited)";
  SignOptions old_signed;
  // Both signatures are genuine here. Only the version inside the signed comment shows that an old
  // package is being passed off as 1.9.23.
  old_signed.trusted = "timestamp:1700000000\tfile:ardeno\tversion:1.9.20";
  SignOptions unversioned;
  unversioned.trusted = "timestamp:1765960000\tfile:ardeno";
  const std::string our_id = service::detail::key_id_text(key_.id);
  // A good signature file whose algorithm bytes say neither "ED" nor "Ed".
  std::string other_algorithm = testing::signature_file(key_, kPackage);
  {
    // Cuts out the second line of the file, the Base64 of algorithm, key id and signature. `to` is
    // searched from `from`, so the order of the two declarators matters.
    const auto from = other_algorithm.find('\n') + 1, to = other_algorithm.find('\n', from);
    std::string raw = *base64_decode(other_algorithm.substr(from, to - from));
    // Makes the mark "EX". The global signature covers the signature bytes and the trusted comment
    // but not the mark, so it still holds and the unknown algorithm is the one thing wrong.
    raw[1] = 'X';
    other_algorithm.replace(from, to - from, base64_encode(raw));
  }

  // The lambdas hold references to the locals above, which outlive the loop. The last column
  // follows from where a fault can be seen: what the feed record and its signature reveal is
  // refused with no package request, while faults in the bytes or in the download's answer cost
  // one request.
  const std::vector<Case> cases = {
      {"a flipped byte", [&] { offer("1.9.23", flipped, testing::signature_file(key_, kPackage)); }, {},
       "signature verification failed: the signature does not match the package", true},
      {"a wrong key", [&] { offer("1.9.23", kPackage, testing::signature_file(other, kPackage, claims_ours)); }, {},
       "signature verification failed: the trusted comment's signature does not match", false},
      {"a wrong key id", [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage, wrong_id)); }, {},
       "signature verification failed: the package was signed with key " + service::detail::key_id_text(other.id) +
           ", not the release key " + our_id,
       false},
      {"a bad global signature", [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage, rewritten)); },
       {}, "signature verification failed: the trusted comment's signature does not match", false},
      {"an older signed package offered as newer",
       [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage, old_signed)); }, {},
       "signature verification failed: the signed package is version 1.9.20, but the feed offers 1.9.23", false},
      {"a signed comment without a version",
       [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage, unversioned)); }, {},
       "signature verification failed: the trusted comment names no version", false},
      {"a signature file of three lines",
       [&] { offer("1.9.23", kPackage, "untrusted comment: x\ntrusted comment: version:1.9.23\nAAAA\n"); }, {},
       "signature verification failed: not a minisign signature file of four lines", false},
      {"a signature of an unknown algorithm",
       [&] { offer("1.9.23", kPackage, other_algorithm); }, {},
       "signature verification failed: signature: unknown algorithm", false},
      {"a release key that is no key", [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage)); },
       [&](Updater& u) { u.public_key = "untrusted comment: x\nAAAA\n"; },
       "the update key is not usable: public key: not an Ed25519 minisign key", false},
      {"an older version", [&] { offer("1.9.21", kPackage, testing::signature_file(key_, kPackage)); }, {},
       "No update available", false},
      {"a missing platform",
       [&] {
         // The version is newer, so the missing platform is an error; with an older version the
         // same gap would simply mean no update.
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"windows-x86_64", {feed_.origin() + "/pkg/ardeno", testing::signature_file(key_, kPackage)}}}));
       },
       {},
       "no target found for platform linux-x86_64 in the update feed for version 1.9.23, and no fallback platforms",
       false},
      {"a package cut short of its announced length",
       [&] {
         // The peer sends 65536 bytes, then 34464, then drops the connection at 100000 of the
         // announced 200000.
         feed_.put_cut("/pkg/cut", 200000, 100000);
         // Signs all 200000 bytes the full package would have had, so the broken connection is the
         // only reason to refuse.
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes",
             {{"linux-x86_64", {feed_.origin() + "/pkg/cut", testing::signature_file(key_, std::string(200000, 'x'))}}}));
       },
       {}, "update download: network error: ...", true},
      {"a package moved to plain http",
       [&] {
         // A path ending in "/moved" gets a redirect to plain http. A client that followed it
         // would report a network error or other text, not the 302 expected here.
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/moved", testing::signature_file(key_, kPackage)}}}));
       },
       {}, "Download request failed with status: 302 Found", true},
      {"a 404 download",
       [&] {
         // Nothing was put under this path, so the peer falls through its tables to the 404
         // answer.
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/gone", testing::signature_file(key_, kPackage)}}}));
       },
       {}, "Download request failed with status: 404 Not Found", true},
      {"a plain-http feed", [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage)); },
       [&](Updater& u) { u.endpoint = "http://127.0.0.1:9/ardeno-desktop/latest.json?bust={{current_version}}"; },
       "The update feed must be an https address: http://127.0.0.1:9/ardeno-desktop/latest.json?bust=1.9.22", false},
      {"a plain-http package",
       [&] {
         // This address does not lead to the peer, so a request count of zero proves little here;
         // the exact error text is what shows that the address itself was refused.
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {"http://127.0.0.1:9/pkg/ardeno", testing::signature_file(key_, kPackage)}}}));
       },
       {}, "The update package must come over https: http://127.0.0.1:9/pkg/ardeno", false},
      {"a feed signed by a certificate nobody trusts",
       [&] { offer("1.9.23", kPackage, testing::signature_file(key_, kPackage)); },
       [&](Updater& u) { u.ca_file = certs_ / "nobody.pem"; }, "update feed: network error: ...", false},
  };
  // An empty certificate list, which does not contain the peer's certificate. Writing it after the
  // table is early enough, since the case only names the path until the loop runs it.
  testing::write_bytes(certs_ / "nobody.pem", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Updater u = updater();
    if (c.adjust) c.adjust(u);
    // The peer's counter grows over all cases, so each case compares before and after. The
    // difference must be exactly one or zero, which also rules out a second try.
    const std::size_t asked = feed_.package_requests();
    auto r = updater_install(u, restarter_);
    EXPECT_EQ(feed_.package_requests() - asked, c.downloads ? 1u : 0u);
    // Has to stop the test: the error text below exists only on a refusal, and later cases count
    // on the installed file, which is not written anew between cases.
    ASSERT_FALSE(r);
    if (c.error.ends_with("...")) {
      // Compares up to the three dots, because the rest of such a text comes from the network
      // library and may vary.
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(installed_untouched());
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(restarter_.count(), 0);
  }
}

// The key id is in the feed's signature, so a package under another key is refused before it is
// asked for: an endless one would otherwise fill the disk first.
TEST_F(UpdateTest, APackageUnderAForeignKeyIsRefusedBeforeAnyOfItIsDownloaded) {
  const ReleaseKey other = ReleaseKey::make();
  // 32 << 20 is 33554432 bytes, sent without an announced length, so the client could not tell
  // from the headers how much would come.
  feed_.put_generated("/pkg/endless", 32u << 20);
  feed_.set_feed(testing::feed_json(
      "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/endless", testing::signature_file(other, kPackage)}}}));
  auto r = updater_install(updater(), restarter_);
  ASSERT_FALSE(r);
  // The signature names the signer's own id, as it does by default, so the refusal can say which
  // key was used and which was wanted.
  EXPECT_EQ(r.error(), "signature verification failed: the package was signed with key " +
                           service::detail::key_id_text(other.id) + ", not the release key " +
                           service::detail::key_id_text(key_.id));
  EXPECT_EQ(feed_.package_requests(), 0u);
  EXPECT_EQ(feed_.package_bytes_sent(), 0u);
  EXPECT_TRUE(installed_untouched());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(restarter_.count(), 0);

  // The same generated package under the release key is read to its end: the peer does send it.
  feed_.set_feed(testing::feed_json(
      "1.9.23", "notes",
      {{"linux-x86_64", {feed_.origin() + "/pkg/endless", testing::signature_file(key_, std::string(32u << 20, 'x'))}}}));
  // Shows that the zero counts above mean something: same path, same generator, but a signature by
  // our key over 32 MiB of 'x', which is just what the peer generates. The sent bytes started at
  // zero, so the total must equal one package.
  auto done = updater_install(updater(), restarter_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(feed_.package_bytes_sent(), 32u << 20);
  EXPECT_EQ(fs::file_size(program_), 32u << 20);
}

// A package is read only up to the largest size accepted: one that announces more is refused before
// any of it is written, one without a length is cut where it passes the bound; a package of exactly
// the bound installs.
TEST_F(UpdateTest, APackageLargerThanTheBoundIsRefusedBeforeItFillsTheDisk) {
  constexpr std::size_t kBound = 1u << 20;
  const std::string at_bound(kBound, 'x');
  // Signed correctly where it is offered, so one byte too many is the only ground for refusing it.
  const std::string over(kBound + 1, 'x');
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool installs;
  };
  // The installing case has to stay last: the refused ones expect the original program and a
  // restart count of zero, and nothing puts these back between cases.
  const Case cases[] = {
      {"a length announced over the bound", [&] { offer("1.9.23", over, testing::signature_file(key_, over)); }, false},
      {"no length, endless",
       [&] {
         // Beyond the 48 MiB that the closing expectation allows for all four cases together, so
         // reading this one to its end would fail there.
         feed_.put_generated("/pkg/endless", std::size_t(64) << 20);
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/endless", testing::signature_file(key_, over)}}}));
       },
       false},
      {"no length, one byte over the bound",
       [&] {
         // 1048577 bytes with no length announced: the excess shows only when the very last byte
         // arrives, which catches a bound that is off by one.
         feed_.put_generated("/pkg/over", kBound + 1);
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/over", testing::signature_file(key_, over)}}}));
       },
       false},
      {"no length, exactly the bound",
       [&] {
         feed_.put_generated("/pkg/at", kBound);
         feed_.set_feed(testing::feed_json(
             "1.9.23", "notes", {{"linux-x86_64", {feed_.origin() + "/pkg/at", testing::signature_file(key_, at_bound)}}}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Updater u = updater();
    // Lowers the bound to 1 MiB for these cases, which keeps the packages small; the error text
    // states the bound in the same unit.
    u.max_package = kBound;
    auto r = updater_install(u, restarter_);
    if (c.installs) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(testing::read_bytes(program_), at_bound);
      EXPECT_EQ(restarter_.count(), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot install the update: the package is larger than 1 MiB");
    EXPECT_TRUE(installed_untouched());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(restarter_.count(), 0);
  }
  // The endless one was not read to its end: what the peer managed to send is far short of it.
  EXPECT_LT(feed_.package_bytes_sent(), std::size_t(48) << 20);
}

// Feeds that are no offer are refused with their reason by the check and the install alike, before
// any package is asked for; the feed's size bound lets a feed of exactly 1 MiB through.
TEST_F(UpdateTest, FeedsThatAreNoOfferAreRefusedWithTheirReason) {
  const std::string sig = testing::signature_file(key_, kPackage);
  const std::string entry = R"("linux-x86_64":{"url":")" + feed_.origin() + R"(/pkg/ardeno","signature":")" +
                            base64_encode(sig) + R"("})";
  // A good feed padded with notes to exactly `size` bytes.
  const auto feed_of_size = [&](std::size_t size) {
    // The same feed with empty notes, built only to measure it. The notes then get size minus that
    // length in letters, and 'n' needs no escaping in JSON, so the total is exact. `size` must not
    // be below the frame's length, or the unsigned subtraction wraps around.
    const std::string frame = R"({"version":"1.9.23","notes":"","platforms":{)" + entry + "}}";
    return R"({"version":"1.9.23","notes":")" + std::string(size - frame.size(), 'n') + R"(","platforms":{)" + entry +
           "}}";
  };
  struct Case {
    const char* what;
    std::string feed;
    std::function<void(Updater&)> adjust;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"a feed one byte over 1 MiB", feed_of_size((1u << 20) + 1), {}, "the update feed is larger than 1 MiB"},
      {"no feed at that address", "{}",
       [&](Updater& u) { u.endpoint = feed_.origin() + "/elsewhere/latest.json"; },
       "the update feed answered 404 Not Found"},
      {"a feed moved to plain http", "{}", [&](Updater& u) { u.endpoint = feed_.origin() + "/feed/moved"; },
       "the update feed answered 302 Found"},
      {"no JSON", "<html>", {}, "the update feed is not valid: ..."},
      {"a list", "[]", {}, "the update feed is not valid: not a JSON object"},
      {"two numbers for a version", R"({"version":"1.10","platforms":{}})", {},
       "the update feed is not valid: no version of three numbers"},
      {"no platforms", R"({"version":"1.9.23"})", {}, "the update feed is not valid: no platforms"},
      {"a platform without a signature", R"({"version":"1.9.23","platforms":{"linux-x86_64":{"url":"https://x/"}}})", {},
       "the update feed is not valid: linux-x86_64 needs a url and a signature"},
      {"a signature that is not Base64",
       R"({"version":"1.9.23","platforms":{"linux-x86_64":{"url":"https://x/","signature":"%%%"}}})", {},
       "the update feed is not valid: the signature of linux-x86_64 is not Base64: ..."},
      {"a running version of two numbers", feed_of_size(4096), [](Updater& u) { u.current_version = "1.9"; },
       "the running version is not three numbers: 1.9"},
  };
  // A real package waits at the offered address, so a download made by mistake would succeed and
  // be counted.
  feed_.put("/pkg/ardeno", kPackage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed_.set_feed(c.feed);
    Updater u = updater();
    if (c.adjust) c.adjust(u);
    auto checked = updater_check(u);
    // Called before the assertions, so check and install both see the same feed and their texts
    // can be compared with each other.
    auto installed = updater_install(u, restarter_);
    ASSERT_FALSE(checked);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), checked.error());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(checked.error().starts_with(c.error.substr(0, c.error.size() - 3))) << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // Covers all cases and both calls at once: not one of these feeds led to a package request.
  EXPECT_EQ(feed_.package_requests(), 0u);
  EXPECT_TRUE(installed_untouched());

  // Exactly 1 MiB is still a feed; an older version for other platforms only is no offer, not an error.
  feed_.set_feed(feed_of_size(1u << 20));
  auto info = updater_check(updater());
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->available);
  // Version 1.9.21 is older than the running one, so the missing linux entry does not matter; the
  // version decides before the platform is looked up.
  feed_.set_feed(testing::feed_json("1.9.21", std::nullopt, {{"windows-x86_64", {feed_.origin() + "/pkg/ardeno", sig}}}));
  info = updater_check(updater());
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->available);
}

// Root could write there anyway, so the child that installs drops that power first.
TEST_F(UpdateTest, AReadOnlyInstallationAnswersWhyBeforeDownloadingAnything) {
  offer("1.9.23", kPackage, testing::signature_file(key_, kPackage));
  // Putting a new file in place of the old needs write permission on the folder, not on the file,
  // so the folder is what gets closed.
  fs::permissions(install_.path(), fs::perms(0555));
  const Updater u = updater();
  auto out = testing::in_child(testing::drop_file_permission_bypass, [&] {
    // A restarter of the child's own; what the parent learns is the text returned, either
    // "installed" or the error.
    RecordingRestarter r;
    auto done = updater_install(u, r);
    return done ? std::string("installed") : done.error();
  });
  // Restored ahead of the macro below, which may leave the test early; an ordinary user cannot
  // remove entries from a folder without write permission.
  fs::permissions(install_.path(), fs::perms(0755));
  ARDENO_CHILD_OR_SKIP(out);
  EXPECT_EQ(*out, "Cannot install the update: " + program_.string() + " cannot be replaced: " + os_error_text(EACCES));
  EXPECT_TRUE(installed_untouched());
  // Reading the feed is allowed, so only addresses under /pkg/ count as a download.
  for (const auto& seen : feed_.seen()) EXPECT_FALSE(seen.starts_with("/pkg/")) << "downloaded " << seen;
}

// Debian's minisign signs, our verifier accepts; both of its forms.
TEST_F(UpdateTest, SignaturesMadeByTheMinisignToolVerify) {
  // Lies inside the install folder and would be listed by leftovers(), which this test therefore
  // does not use.
  const fs::path dir = install_ / "signing";
  fs::create_directories(dir);
  const fs::path pub = dir / "test.pub", sec = dir / "test.key", pkg = dir / "ardeno-1.9.23";
  testing::write_bytes(pkg, kPackage);
  // -W makes a secret key without a password, so the tool does not stop to ask for one.
  auto gen = run_process({"minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}});
  ASSERT_TRUE(gen && gen->exited_ok()) << (gen ? gen->err : gen.error());
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The -t text becomes the signed trusted comment. It has to name the version offered, or the
    // install would refuse the package as unversioned.
    std::vector<std::string> args = {"-S", "-s", sec.string(), "-m", pkg.string(), "-t", "version:1.9.23"};
    if (legacy) args.push_back("-l");
    auto sign = run_process({"minisign", args});
    ASSERT_TRUE(sign && sign->exited_ok()) << (sign ? sign->err : sign.error());
    // Puts the old program back, since the first round leaves kPackage there and the second would
    // otherwise pass without installing anything.
    testing::write_bytes(program_, kInstalled);
    // Both rounds write the same .minisig file, so it is read right after signing, before the next
    // form replaces it.
    offer("1.9.23", kPackage, testing::read_bytes(dir / "ardeno-1.9.23.minisig"));
    Updater u = updater();
    u.public_key = testing::read_bytes(pub);  // the two-line file is read as well as its Base64 text
    auto done = updater_install(u, restarter_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::read_bytes(program_), kPackage);
  }
  EXPECT_EQ(restarter_.count(), 2);
}

TEST_F(UpdateTest, TheBuiltInReleaseKeyIsAMinisignPublicKey) {
  // Fits the Base64 of a two-line key file: 55 characters of comment, 56 of key and two newlines
  // make 113 bytes, and 38 groups of four characters make 152.
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  auto key = detail::parse_public_key(kUpdatePublicKey);
  ASSERT_TRUE(key) << key.error();
  // Holds the built-in key to one particular id, so exchanging the key has to be a deliberate
  // change here as well.
  EXPECT_EQ(detail::key_id_text(key->key_id), "29E02BB2F31170C4");
}

// Through the router, as the page asks: the feed address is the catalogue setting when stored.
TEST_F(UpdateTest, TheCommandsReadTheFeedSettingAndAnswerItsErrorUnchanged) {
  EXPECT_EQ(update_feed_url(), kDefaultUpdateEndpoint);
  // A plain-http address is refused before any connection, so both commands give a known error
  // without needing the peer.
  db::sync_state_set(kUpdateFeedKey, "http://127.0.0.1:9/ardeno-desktop/latest.json?bust={{current_version}}");
  for (const char* name : {"updater_check", "updater_install"}) {
    SCOPED_TRACE(name);
    std::promise<bridge::Reply> p;
    auto f = p.get_future();
    // The reply comes through a callback that may run on another thread; the promise carries it
    // back to the test.
    bridge::ReplyHandle h([&p](bridge::Reply r) { p.set_value(std::move(r)); });
    bridge::App app{nullptr, std::make_shared<RecordingRestarter>()};
    ASSERT_TRUE(bridge::route_command({name, bridge::Payload::of_json(nlohmann::json::object()), h, app}));
    // A reply that never comes fails the test after 30 seconds instead of leaving it hanging in
    // get().
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const bridge::Reply r = f.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "The update feed must be an https address: http://127.0.0.1:9/ardeno-desktop/latest.json?bust=" +
                          std::string(ARDENO_VERSION));
  }
}

TEST(UpdateVersions, ThreeNumbersCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Compared as text, the first pair would come out the other way round, because '1' sorts before
  // '9'; 1.9.3 against 1.9.22 is the same trap in the last number.
  const Case cases[] = {{"1.10.0", "1.9.22", true}, {"1.9.22", "1.9.22", false}, {"1.9.3", "1.9.22", false},
                        {"2.0.0", "1.99.99", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Dereferenced without a check, so the table above may hold only versions that parse;
    // malformed ones belong in the list below.
    EXPECT_EQ(*detail::parse_version(c.a) > *detail::parse_version(c.b), c.newer);
  }
  // Covers too few and too many numbers, a prefix, an empty part, a letter and a trailing space:
  // the whole text must be three numbers, not merely begin with them.
  for (const char* bad : {"", "1.9", "1.9.22.1", "v1.9.22", "1..2", "1.9.x", "1.9.22 "}) {
    EXPECT_FALSE(detail::parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace ardeno::service
