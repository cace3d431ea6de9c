// The site configuration: both readers against one table of inputs and exact messages, the writer's
// exact text, round trips, the one-row store with its sealed password, and the two commands.
#include "site/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "bridge/bridge.hpp"
#include "common/secret_box.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::site {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// These marks are compared by content, as std::string against const char*. The angle brackets keep
// them apart from the real messages.
constexpr const char* kOk = "<ok>";       // the reader succeeds
constexpr const char* kSkip = "<skip>";   // this reader cannot be given the input (repeats, stray text)
// Used where the text is not valid JSON and the test does not fix the wording of the error.
constexpr const char* kAnyError = "<any error>";

// One input with the outcome expected from each reader. An outcome is either one of the marks
// above or the exact error message.
struct ReaderCase {
  std::string name;
  std::string input;
  std::string text_result;   // site_config_from_json
  std::string value_result;  // site_config_from_value (the input parsed by nlohmann first)
};

// For a value of the wrong kind. For example, type_msg("null", "a string") gives "invalid type:
// null, expected a string".
std::string type_msg(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
// For a value of the right kind that is out of range, such as port 70000.
std::string value_msg(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// Every field with every JSON kind it does not take, then the cases with rules of their own.
std::vector<ReaderCase> reader_cases() {
  // Pairs a JSON literal with the words the messages use for it.
  struct Kind {
    const char* json;
    const char* found;
  };
  const std::vector<Kind> kinds = {
      {"null", "null"},         {"true", "boolean `true`"},   {"7", "integer `7`"}, {"-7", "integer `-7`"},
      {"2.5", "floating point `2.5`"}, {"\"x\"", "string \"x\""}, {"[]", "sequence"},  {"{}", "map"},
  };
  // The fields of the record that take a string; the loop below runs each of them against every
  // kind.
  const std::vector<std::string> texts = {"template",      "site_url",       "site_title",  "tagline",
                                          "photographer_name", "about_text", "portrait_path", "contact_email",
                                          "contact_phone", "accent_color",   "font_heading", "font_body",
                                          "watermark_text"};
  std::vector<ReaderCase> cases;
  // For inputs on which the two readers must agree. Cases where they differ, or that only one can
  // be given, are pushed by hand further down.
  auto both = [&](std::string name, std::string input, std::string result) {
    cases.push_back({std::move(name), std::move(input), result, result});
  };
  // accepted: the kinds read; out_of_range: the kinds of the right type but outside the range.
  auto field_kinds = [&](const std::string& key, const std::string& wrap_l, const std::string& wrap_r,
                         std::string_view expected, std::vector<std::string> accepted,
                         std::vector<std::string> out_of_range = {}) {
    auto has = [](const std::vector<std::string>& list, const char* k) {
      return std::find(list.begin(), list.end(), k) != list.end();
    };
    for (const auto& k : kinds) {
      // Accepted kinds are looked up first, then those out of range, and the rest are type errors.
      // For the port, 7 is read, -7 gives "invalid value: integer `-7`, expected u16" and 2.5
      // gives "invalid type: floating point `2.5`, expected u16".
      std::string result = has(accepted, k.json)       ? std::string(kOk)
                           : has(out_of_range, k.json) ? value_msg(k.found, expected)
                                                       : type_msg(k.found, expected);
      // The wrapping text places the key at the right depth: for the port with -7 the input
      // becomes {"ftp":{"port":-7}}.
      both(key + " as " + k.json, wrap_l + "\"" + key + "\":" + k.json + wrap_r, result);
    }
  };
  // Null is not in the accepted list here or for the other fields: leaving a key out gives its
  // default, but null is an error.
  for (const auto& key : texts) field_kinds(key, "{", "}", "a string", {"\"x\""});
  for (const std::string key : {"show_captions", "backup_before_publish"}) field_kinds(key, "{", "}", "a boolean", {"true"});
  for (const std::string key : {"socials", "collection_ids"}) field_kinds(key, "{", "}", "a sequence", {"[]"});
  // A record may be given as an object or as an array of its values in order. Both empty forms are
  // complete, as every field has a default.
  field_kinds("ftp", "{", "}", "struct FtpConfig", {"[]", "{}"});
  for (const std::string key : {"host", "username", "password", "remote_dir"})
    field_kinds(key, "{\"ftp\":{", "}}", "a string", {"\"x\""});
  field_kinds("port", "{\"ftp\":{", "}}", "u16", {"7"}, {"-7"});
  // The same rule holds for the whole record.
  for (const auto& k : kinds) {
    bool ok = std::string_view(k.json) == "[]" || std::string_view(k.json) == "{}";
    both(std::string("record as ") + k.json, k.json, ok ? kOk : type_msg(k.found, "struct SiteConfig"));
  }

  // Ports and ids: range is a value error, a fraction or exponent a type error.
  both("port 0", R"({"ftp":{"port":0}})", kOk);
  // 65535 is the largest value of a u16; the next line goes one beyond it.
  both("port 65535", R"({"ftp":{"port":65535}})", kOk);
  both("port 65536", R"({"ftp":{"port":65536}})", value_msg("integer `65536`", "u16"));
  both("port 70000", R"({"ftp":{"port":70000}})", value_msg("integer `70000`", "u16"));
  both("port -1", R"({"ftp":{"port":-1}})", value_msg("integer `-1`", "u16"));
  both("port 21.5", R"({"ftp":{"port":21.5}})", type_msg("floating point `21.5`", "u16"));
  // A number written with a fraction or an exponent is a floating-point value even when it is
  // whole, so 21.0 is refused although 21 is read. 2e1 is reported as 20.0.
  both("port 21.0", R"({"ftp":{"port":21.0}})", type_msg("floating point `21.0`", "u16"));
  both("port 2e1", R"({"ftp":{"port":2e1}})", type_msg("floating point `20.0`", "u16"));
  both("port as text", R"({"ftp":{"port":"21"}})", type_msg("string \"21\"", "u16"));
  // Ids may be negative and may repeat, and both ends of the signed 64-bit range are read.
  both("ids negative and repeated", R"({"collection_ids":[-3,5,5,9223372036854775807,-9223372036854775808]})", kOk);
  both("id 1.5", R"({"collection_ids":[1,1.5]})", type_msg("floating point `1.5`", "i64"));
  // 2^63 is one above the signed limit but still fits an unsigned 64-bit integer, so it is an
  // integer out of range. The next case, 2^64, fits neither and is parsed as floating point, which
  // turns the error into a type error with a rounded number.
  both("id above i64", R"({"collection_ids":[9223372036854775808]})", value_msg("integer `9223372036854775808`", "i64"));
  both("id beyond 64 bits", R"({"collection_ids":[18446744073709551616]})",
       type_msg("floating point `18446744073709552000.0`", "i64"));
  both("id null", R"({"collection_ids":[null]})", type_msg("null", "i64"));
  both("id text", R"({"collection_ids":["1"]})", type_msg("string \"1\"", "i64"));
  both("id list", R"({"collection_ids":[[1]]})", type_msg("sequence", "i64"));

  // Social links: all three keys required, first missing named in declaration order.
  both("social ok", R"({"socials":[{"name":"a","url":"b","icon":"c","extra":[1]}]})", kOk);
  // Two keys are missing, and name is the one reported because it is declared before icon.
  both("social lacks name and icon", R"({"socials":[{"url":"b"}]})", "missing field `name`");
  both("social lacks url", R"({"socials":[{"name":"a","icon":"c"}]})", "missing field `url`");
  both("social lacks icon", R"({"socials":[{"name":"a","url":"b"}]})", "missing field `icon`");
  both("social name null", R"({"socials":[{"name":null,"url":"b","icon":"c"}]})", type_msg("null", "a string"));
  both("social as text", R"({"socials":["x"]})", type_msg("string \"x\"", "struct Social"));
  both("social as number", R"({"socials":[1]})", type_msg("integer `1`", "struct Social"));
  both("social as null", R"({"socials":[null]})", type_msg("null", "struct Social"));
  // In array form the values stand for name, url and icon in that order.
  both("social array of 3", R"({"socials":[["a","b","c"]]})", kOk);
  // Too few values and too many give different messages: a short array names the three elements it
  // needs, a long one only says that fewer were expected. Unlike the larger records, a link has no
  // defaults to fill a short array.
  both("social array of 2", R"({"socials":[["a","b"]]})", "invalid length 2, expected struct Social with 3 elements");
  both("social array of 0", R"({"socials":[[]]})", "invalid length 0, expected struct Social with 3 elements");
  both("social array of 4", R"({"socials":[["a","b","c","d"]]})", "invalid length 4, expected fewer elements in array");
  both("social array wrong element", R"({"socials":[["a",1,"c"]]})", type_msg("integer `1`", "a string"));

  // Array forms of the two records.
  both("record array partial", R"(["mono","https://x.test"])", kOk);
  both("record array of 18",
       R"(["t","u","s","g","p","a","r","c","n",[],"#000","h","b",false,"w",[1],["h",2121,"u","p","/d"],false])", kOk);
  // The record has 18 fields, so the 19th value is the first that has no place. The case above
  // fills all 18, with the FTP settings as a nested array in the 17th.
  both("record array of 19",
       R"(["t","u","s","g","p","a","r","c","n",[],"#000","h","b",false,"w",[1],[],false,0])",
       "invalid length 19, expected fewer elements in array");
  both("record array wrong kind", R"(["t",5])", type_msg("integer `5`", "a string"));
  // The FTP settings have five fields: host, port, username, password and remote_dir.
  both("ftp array of 6", R"({"ftp":["h",21,"u","p","/",0]})", "invalid length 6, expected fewer elements in array");
  both("ftp array wrong port", R"({"ftp":["h","21"]})", type_msg("string \"21\"", "u16"));

  // Unknown keys are skipped whatever they hold; keys match exactly.
  both("unknown keys", R"({"Template":5,"extra":{"deep":[null,{"x":1}]},"site_title":"t"})", kOk);

  // Repeats: only the stored text can hold them.
  cases.push_back({"template twice", R"({"template":"a","template":"b"})", "duplicate field `template`", kSkip});
  cases.push_back({"host twice", R"({"ftp":{"host":"a","port":1,"host":"b"}})", "duplicate field `host`", kSkip});
  cases.push_back({"social name twice", R"({"socials":[{"name":"a","name":"b","url":"u","icon":"i"}]})",
                   "duplicate field `name`", kSkip});
  // Only known fields are checked for repeats.
  cases.push_back({"unknown key twice", R"({"x":1,"x":2,"ftp":{"y":1,"y":2}})", kOk, kSkip});
  // The text is read from front to back, so the wrong first value is reported before the repeat is
  // reached.
  cases.push_back({"repeat after a wrong value", R"({"tagline":1,"tagline":"x"})", type_msg("integer `1`", "a string"), kSkip});

  // Which wrong value is named: text order for the text, byte order of the keys for the value.
  cases.push_back({"first wrong value", R"({"tagline":1,"show_captions":"x"})", type_msg("integer `1`", "a string"),
                   type_msg("string \"x\"", "a boolean")});
  // Sorted, the keys are host, port, username, so the value reader stops at host with the 2. The
  // text reader stops at username with the 1.
  cases.push_back({"first wrong ftp value", R"({"ftp":{"username":1,"port":"x","host":2}})",
                   type_msg("integer `1`", "a string"), type_msg("integer `2`", "a string")});
  // Without a wrong host the sorted order is password, port, remote_dir, username, so the value
  // reader stops at password with the 3.
  cases.push_back({"ftp order past host", R"({"ftp":{"username":1,"remote_dir":2,"port":"x","password":3}})",
                   type_msg("integer `1`", "a string"), type_msg("integer `3`", "a string")});

  // Only white space may surround the stored record.
  cases.push_back({"white space around", " \t\r\n{ \"template\" : \"a\" }\n\t ", kOk, kOk});
  // json::parse would throw on this and the next three inputs, so there is no value to hand to the
  // second reader.
  cases.push_back({"stray characters", R"({} x)", kAnyError, kSkip});
  cases.push_back({"second record", R"({}{})", kAnyError, kSkip});
  cases.push_back({"unterminated", R"({"template":"a")", kAnyError, kSkip});
  cases.push_back({"empty text", "", kAnyError, kSkip});
  // 200 nested arrays under a key that would otherwise be skipped: the depth limit applies to
  // unknown content too. The two readers word the refusal differently.
  std::string deep = R"({"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
  cases.push_back({"nesting beyond the bound", deep, "JSON nested deeper than 128 levels", "recursion limit exceeded"});
  return cases;
}

// The failed ASSERT leaves only this helper, so the remaining cases of the table still run. The
// SCOPED_TRACE of the caller names the case.
void expect_result(const Result<SiteConfig>& r, const std::string& want) {
  if (want == kOk) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else if (want == kAnyError) {
    EXPECT_FALSE(r.has_value());
  } else {
    ASSERT_FALSE(r.has_value()) << "read, expected " << want;
    EXPECT_EQ(r.error(), want);
  }
}

TEST(SiteConfigReaders, EveryInputToItsExactMessage) {
  for (const auto& c : reader_cases()) {
    // The input is cut to 120 characters because the deeply nested case is over 400 long.
    SCOPED_TRACE(c.name + ": " + c.input.substr(0, 120));
    if (c.text_result != kSkip) expect_result(site_config_from_json(c.input), c.text_result);
    // The parse stands behind the skip check on purpose: some of the skipped inputs are not JSON
    // and would throw here.
    if (c.value_result != kSkip) expect_result(site_config_from_value(json::parse(c.input)), c.value_result);
  }
}

TEST(SiteConfigReaders, MissingKeysTakeTheirDefaultsAndPresentOnesOverride) {
  // Present but empty values. They have to be kept as given, even where the default is something
  // else, such as "editorial" or port 21.
  const std::string empty_texts = R"({"template":"","accent_color":"","socials":[],"ftp":{"remote_dir":"","port":0}})";
  // Runs every check through both readers, so that the defaults cannot drift apart.
  for (bool as_text : {true, false}) {
    SCOPED_TRACE(as_text ? "text" : "value");
    auto read = [&](const std::string& s) { return as_text ? site_config_from_json(s) : site_config_from_value(json::parse(s)); };

    auto d = read("{}");
    ASSERT_TRUE(d) << d.error();
    // Records are compared through their written text, which covers all the fields the writer puts
    // out.
    EXPECT_EQ(site_config_to_json(*d), site_config_to_json(default_site_config()));
    auto empty_array = read("[]");
    ASSERT_TRUE(empty_array) << empty_array.error();
    EXPECT_EQ(site_config_to_json(*empty_array), site_config_to_json(default_site_config()));

    // Defaults apply field by field inside the FTP settings as well: giving the host does not
    // clear the port or the folder.
    auto host_only = read(R"({"ftp":{"host":"ftp.example.test"}})");
    ASSERT_TRUE(host_only);
    EXPECT_EQ(host_only->ftp.host, "ftp.example.test");
    EXPECT_EQ(host_only->ftp.port, 21);
    EXPECT_EQ(host_only->ftp.remote_dir, "/");
    EXPECT_EQ(host_only->template_id, "editorial");

    auto empties = read(empty_texts);
    ASSERT_TRUE(empties);
    EXPECT_EQ(empties->template_id, "");
    EXPECT_EQ(empties->accent_color, "");
    EXPECT_EQ(empties->ftp.remote_dir, "");
    EXPECT_EQ(empties->ftp.port, 0);
    EXPECT_EQ(empties->font_body, "Inter");

    // The third place is site_title. Null there is an error just as it is in the object form.
    auto arr = read(R"(["mono","https://x.test",null])");
    ASSERT_FALSE(arr) << "null is never a request for the default";
    EXPECT_EQ(arr.error(), "invalid type: null, expected a string");
    auto partial = read(R"(["mono","https://x.test"])");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->template_id, "mono");
    EXPECT_EQ(partial->site_url, "https://x.test");
    EXPECT_EQ(partial->font_heading, "Playfair Display");

    // One list may mix both forms of a link, and in the object form the order of the keys does not
    // matter.
    auto social = read(R"({"socials":[["Insta","https://i.test/me","instagram"],{"icon":"x","url":"u","name":"n"}]})");
    ASSERT_TRUE(social);
    ASSERT_EQ(social->socials.size(), 2u);
    EXPECT_EQ(social->socials[0].name, "Insta");
    EXPECT_EQ(social->socials[0].icon, "instagram");
    EXPECT_EQ(social->socials[1].name, "n");
    EXPECT_EQ(social->socials[1].url, "u");
  }
}

// Fixes the order of the keys and the lack of white space. The same order gives the positions of
// the array form, so moving a field would change the meaning of such arrays.
TEST(SiteConfigWriter, DefaultRecordInDeclarationOrder) {
  EXPECT_EQ(site_config_to_json(default_site_config()),
            R"({"template":"editorial","site_url":"","site_title":"","tagline":"","photographer_name":"",)"
            R"("about_text":"","portrait_path":"","contact_email":"","contact_phone":"","socials":[],)"
            R"("accent_color":"#F26B1F","font_heading":"Playfair Display","font_body":"Inter","show_captions":true,)"
            R"("watermark_text":"","collection_ids":[],"ftp":{"host":"","port":21,"username":"","password":"",)"
            R"("remote_dir":"/"},"backup_before_publish":true})");
}

// A record made to break a careless writer: quotes, backslashes, control characters, non-ASCII
// text, empty strings where the default is not empty, port 0, and links and ids that repeat.
SiteConfig awkward_record() {
  SiteConfig c;
  c.template_id = "";
  c.site_url = "https://example.test/a/b?c=d&e=f";
  c.site_title = "Say \"cheese\" \\ ’O’Brien’s\nStudio";
  c.tagline = "ctl \b\f\n\r\t\x01\x1f\x7f" " end";
  c.photographer_name = "Zoë Øster 写真";
  c.about_text = "First.\r\n\r\nSecond, with / and </script>.";
  c.portrait_path = "/home/zoë/portrait \"1\".jpg";
  c.contact_email = "zoe@example.test";
  c.socials = {{"Insta\"gram", "https://i.test/\\x", "instagram"}, {"", "", ""}, {"Insta\"gram", "https://i.test/\\x", "instagram"}};
  c.accent_color = "";
  c.show_captions = false;
  c.collection_ids = {5, -2, 5, 0};
  c.ftp = {"ftp.example.test", 0, "zoë", "p\"a\\ss\nwörd", ""};
  c.backup_before_publish = false;
  return c;
}

TEST(SiteConfigWriter, EscapesExactlyAndRoundTrips) {
  SiteConfig c;
  c.tagline = "\"\\/\b\f\n\r\t\x01\x1f\x7f é✓";
  std::string text = site_config_to_json(c);
  EXPECT_NE(text.find(R"("tagline":"\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f" " é✓\""), std::string::npos) << text;

  const SiteConfig a = awkward_record();
  const std::string written = site_config_to_json(a);
  auto back = site_config_from_json(written);
  ASSERT_TRUE(back) << back.error();
  // Writing what was read must give the same bytes, so nothing was changed or reordered on the
  // way.
  EXPECT_EQ(site_config_to_json(*back), written);
  // The parsed value has its keys sorted, yet the text comes out in declaration order, because the
  // writer goes by the record and not by its source.
  auto via_value = site_config_from_value(json::parse(written));
  ASSERT_TRUE(via_value) << via_value.error();
  EXPECT_EQ(site_config_to_json(*via_value), written);
  // Equal texts alone would not show a field that the writer leaves out or alters the same way
  // twice, so a few awkward ones are compared with the original record.
  EXPECT_EQ(back->site_title, a.site_title);
  EXPECT_EQ(back->tagline, a.tagline);
  EXPECT_EQ(back->ftp.password, a.ftp.password);
  EXPECT_EQ(back->collection_ids, a.collection_ids);
}

// ---- the store and the commands --------------------------------------------------------------------

class SiteConfigStore : public testing::CatalogueTest {
 protected:
  // The variable is set before the base set-up, so that configuration files are looked up in a
  // temporary folder and not in that of the user running the tests.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
    CatalogueTest::SetUp();
  }

  // Sends a command through the bridge as the page would and returns its reply.
  bridge::Reply call(const std::string& name, const json& payload) {
    std::optional<bridge::Reply> got;
    // The handler writes to a local variable by reference, which works only while the reply
    // arrives before this function returns.
    bridge::ReplyHandle h([&](bridge::Reply r) { got = std::move(r); });
    // Both commands are synchronous: answered before route_command returns.
    EXPECT_TRUE(bridge::route_command(bridge::Request{name, bridge::Payload::of_json(payload), h, {}}));
    // A command that never answers turns into a failed reply, so the calling test fails on its ok
    // check instead of reading an empty optional.
    return got.value_or(bridge::Reply{false, "<no reply>"});
  }

  // Returns nothing when the table is missing, the query fails or there is no row, so a test can
  // check that nothing was stored.
  std::optional<std::string> stored_row() {
    db::Guard g = db::conn().lock();
    auto st = g->prepare("SELECT json FROM site_config WHERE id = 1");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
  }
  // Puts raw text into the one row, past the writer and the sealing, to stand for records that
  // save_site_config() would not produce. The table is created first, as a fresh catalogue may not
  // have it yet.
  void store_row(const std::string& text) {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(db::create_site_config_table(*g));
    auto st = g->prepare("INSERT OR REPLACE INTO site_config (id, json) VALUES (1, ?1)");
    ASSERT_TRUE(st);
    st->bind(1, text);
    ASSERT_TRUE(st->run());
  }
  // Every byte the catalogue keeps on disk: the database, its write-ahead log and shared memory.
  std::string database_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::path p = catalogue() / (std::string("catalogue.db") + suffix);
      // Which of the side files exist depends on SQLite's journal mode and on the moment, so
      // missing ones are skipped.
      if (fs::exists(p)) all += testing::read_bytes(p);
    }
    return all;
  }
  // Returns the reply as raw text, so the tests can compare it byte for byte with the writer's
  // output.
  std::string get_text() {
    auto r = call("get_site_config", json::object());
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  }

  testing::TempDir config_home_;
};

TEST_F(SiteConfigStore, EmptyCatalogueAnswersTheDefaults) {
  EXPECT_EQ(get_text(), site_config_to_json(default_site_config()));
  EXPECT_FALSE(stored_row()) << "a load stores nothing";
}

TEST_F(SiteConfigStore, SavedRecordComesBackWithThePasswordOnlySealedOnDisk) {
  // A string that cannot turn up by chance, since the test searches whole files for it.
  const std::string password = "Plain-Pa55word-Marker";
  SiteConfig c = awkward_record();
  c.ftp.password = password;
  auto saved = call("save_site_config", json{{"config", json::parse(site_config_to_json(c))}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The command has nothing to return, which JSON writes as null.
  EXPECT_EQ(saved.text, "null");

  {
    // The page sees the record as saved, but a mark in place of the password.
    SiteConfig shown = c;
    // The rest of the record is unchanged, so the reply can be compared as a whole.
    shown.ftp.password = std::string(kKeptPasswordMark);
    const std::string text = get_text();
    EXPECT_EQ(text, site_config_to_json(shown));
    EXPECT_EQ(text.find(password), std::string::npos);
  }
  EXPECT_EQ(load_site_config()->ftp.password, password) << "the build and publishing read it in plain";
  auto row = stored_row();
  ASSERT_TRUE(row);
  auto stored = json::parse(*row);
  // The prefix "enc1:" marks a sealed value; what follows it is the sealed text.
  EXPECT_TRUE(stored["ftp"]["password"].get<std::string>().starts_with("enc1:"));
  EXPECT_EQ(row->find(password), std::string::npos);
  {
    db::Guard g = db::conn().lock();
    // Copies the write-ahead log into the main database file, so the search below also covers the
    // pages as they finally rest there.
    ASSERT_TRUE(g->exec("PRAGMA wal_checkpoint(FULL)"));
  }
  EXPECT_EQ(database_bytes().find(password), std::string::npos) << "the plain password is nowhere in the catalogue files";

  // Apart from the password, the stored text is the writer's text.
  SiteConfig expect_stored = c;
  // The sealed text is taken from the row itself; all the other fields have to match the writer's
  // output.
  expect_stored.ftp.password = stored["ftp"]["password"].get<std::string>();
  EXPECT_EQ(*row, site_config_to_json(expect_stored));
}

// The cases run in order on one stored record, and each starts from the password the one before
// left: the mark keeps "first-secret", a new text replaces it, the mark keeps that, an empty text
// clears it, and the mark then keeps the empty one.
TEST_F(SiteConfigStore, ThePasswordMarkSavedBackKeepsThePasswordAndAnythingElseReplacesIt) {
  SiteConfig c;
  c.ftp.host = "ftp.example.test";
  c.ftp.password = "first-secret";
  ASSERT_TRUE(save_site_config(c));
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {std::string(kKeptPasswordMark), "first-secret"},  // the form saved as the page got it
      {"second-secret", "second-secret"},                 // typed anew
      {std::string(kKeptPasswordMark), "second-secret"},
      {"", ""},                                           // cleared
      {std::string(kKeptPasswordMark), ""},  // nothing kept: the mark never becomes a password
  };
  for (const auto& k : cases) {
    // Fetched afresh in each round, as the page would do, so the password field holds the mark or
    // is empty before the test overwrites it.
    auto page = json::parse(get_text());
    page["ftp"]["password"] = k.sent;
    // The title changes each time, which shows that the rest of the record is saved even when the
    // password is only kept.
    page["site_title"] = "Saved with " + k.sent;
    auto r = call("save_site_config", json{{"config", page}});
    ASSERT_TRUE(r.ok) << r.text;
    auto loaded = load_site_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ftp.password, k.stored) << "sent " << k.sent;
    EXPECT_EQ(loaded->site_title, "Saved with " + k.sent);
  }
}

TEST_F(SiteConfigStore, SaveReplacesTheWholeRecordAndDropsUnknownKeys) {
  ASSERT_TRUE(save_site_config(awkward_record()));
  // The record sent has one known key, so the other fields go back to their defaults, the FTP host
  // and password of the earlier record included.
  auto r = call("save_site_config", json::parse(R"({"config":{"site_title":"New","extra":1}})"));
  ASSERT_TRUE(r.ok) << r.text;
  SiteConfig want;
  want.site_title = "New";
  EXPECT_EQ(get_text(), site_config_to_json(want)) << "no merge with the previous FTP settings or anything else";
  EXPECT_EQ(stored_row(), site_config_to_json(want));

  // The unknown key does no harm while the record is only read; it disappears once the record
  // passes through SiteConfig and is written again.
  store_row(R"({"site_title":"Kept","future_key":{"a":1}})");
  SiteConfig kept;
  kept.site_title = "Kept";
  EXPECT_EQ(get_text(), site_config_to_json(kept));
  ASSERT_TRUE(save_site_config(*load_site_config()));
  EXPECT_EQ(stored_row(), site_config_to_json(kept)) << "the unknown key is gone after the next save";
}

TEST_F(SiteConfigStore, UnreadableStoredRecordGivesTheDefaultsAndStaysAsItWas) {
  // Well-formed values that every broken record but the last two carries. If the reader kept what
  // it could, "Mine" would show up in the answer instead of the defaults.
  const std::string ok_part = R"("site_title":"Mine","ftp":{"host":"h"})";
  // The broken records in turn: a wrong kind, a second ftp key, a second template key, text after
  // the record, text that is not JSON, and an empty string.
  for (const std::string& bad : std::vector<std::string>{"{" + ok_part + R"(,"show_captions":"yes"})", "{" + ok_part + R"(,"ftp":{"port":70000}})",
                                R"({"template":"a",)" + ok_part + R"(,"template":"b"})", "{" + ok_part + "} x",
                                std::string("not json"), std::string("")}) {
    SCOPED_TRACE(bad);
    store_row(bad);
    EXPECT_EQ(get_text(), site_config_to_json(default_site_config()));
    // Loading must not write the defaults back, or the user's record would be lost although it
    // might still be repaired.
    EXPECT_EQ(stored_row(), bad);
  }
  {
    db::Guard g = db::conn().lock();
    ASSERT_TRUE(g->exec("UPDATE site_config SET json = x'7b7d' WHERE id = 1"));  // a blob, not text
  }
  EXPECT_EQ(get_text(), site_config_to_json(default_site_config()));
  {
    db::Guard g = db::conn().lock();
    // Replaces the table with one that has no json column, so the query itself fails.
    ASSERT_TRUE(g->exec("DROP TABLE site_config; CREATE TABLE site_config (id INTEGER PRIMARY KEY, other TEXT)"));
  }
  EXPECT_EQ(get_text(), site_config_to_json(default_site_config())) << "a failing query is the defaults too";
}

// A valid record is stored first, and after each refused call the row must still hold exactly that
// text.
TEST_F(SiteConfigStore, BadArgumentsAreRefusedAndNothingIsStored) {
  SiteConfig before;
  before.site_title = "Before";
  ASSERT_TRUE(save_site_config(before));
  // Every refusal starts with the argument and the command; the table lists only what follows.
  const std::string prefix = "invalid args `config` for command `save_site_config`: ";
  struct Case {
    const char* name;
    const char* payload;
    std::string error;
  };
  // The third case shows that a string holding JSON is not parsed as a record. In the last one
  // show_captions is named although tagline comes first in the text, because the command reads a
  // parsed value with sorted keys.
  const std::vector<Case> cases = {
      {"missing", R"({})", "command save_site_config missing required key config"},
      {"null", R"({"config":null})", "invalid type: null, expected struct SiteConfig"},
      {"text", R"({"config":"{}"})", "invalid type: string \"{}\", expected struct SiteConfig"},
      {"port 70000", R"({"config":{"ftp":{"port":70000}}})", "invalid value: integer `70000`, expected u16"},
      {"social without icon", R"({"config":{"socials":[{"name":"a","url":"b"}]}})", "missing field `icon`"},
      {"id 1.5", R"({"config":{"collection_ids":[1.5]}})", "invalid type: floating point `1.5`, expected i64"},
      {"first by key order", R"({"config":{"tagline":1,"show_captions":"x"}})",
       "invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("save_site_config", json::parse(c.payload));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, prefix + c.error);
    EXPECT_EQ(stored_row(), site_config_to_json(before));
  }
}

TEST_F(SiteConfigStore, PlainPasswordOfAnOlderBuildIsReadAndSealedAtTheNextSave) {
  // There is no "enc1:" in front of this password, so it is read as it stands. The save further
  // down writes it back sealed.
  store_row(R"({"ftp":{"host":"h","password":"old-plain-pw"}})");
  auto loaded = load_site_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ftp.password, "old-plain-pw");
  ASSERT_TRUE(save_site_config(*loaded));
  auto row = stored_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->find("old-plain-pw"), std::string::npos);
  EXPECT_EQ(load_site_config()->ftp.password, "old-plain-pw");
}

TEST_F(SiteConfigStore, PasswordThatCannotBeOpenedReadsEmptyAndTheRestStays) {
  SiteConfig c;
  c.site_title = "Studio";
  c.ftp.host = "ftp.example.test";
  c.ftp.password = "s3cret-value";
  ASSERT_TRUE(save_site_config(c));
  auto stored = json::parse(*stored_row());
  std::string sealed = stored["ftp"]["password"];
  // Changes one character near the end of the sealed text. The choice between A and B guarantees a
  // real change, whatever stood there before.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  stored["ftp"]["password"] = sealed;
  store_row(stored.dump());

  ::testing::internal::CaptureStderr();
  auto r = call("get_site_config", json::object());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.text;
  // The one expected difference: the password is empty, while the title and the host come back as
  // saved.
  c.ftp.password = "";
  EXPECT_EQ(r.text, site_config_to_json(c));
  // One failed opening gives exactly one line of warning.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("site config: ftp.password: the stored value cannot be opened")) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // The five characters skipped are the prefix "enc1:". The warning may show neither the password
  // nor the sealed text.
  EXPECT_EQ(err.find(sealed.substr(5)), std::string::npos);
}

TEST_F(SiteConfigStore, SealingFailureStoresNothing) {
  SiteConfig before;
  before.site_title = "Before";
  // This record has an empty password. The folder below can be created only while no key file
  // exists at that path.
  ASSERT_TRUE(save_site_config(before));
  // A folder where the key file should be: the password cannot be sealed.
  auto key = secret_key_path();
  ASSERT_TRUE(key);
  fs::create_directories(*key);
  SiteConfig c;
  c.ftp.password = "never-stored-plain";
  auto r = call("save_site_config", json{{"config", json::parse(site_config_to_json(c))}});
  EXPECT_FALSE(r.ok);
  // The error names the key file, so the user can tell what to repair, and the next check makes
  // sure that it does not repeat the password.
  EXPECT_TRUE(r.text.starts_with("secret key " + key->string() + ": ")) << r.text;
  EXPECT_EQ(r.text.find("never-stored-plain"), std::string::npos);
  // The password is sealed before the row is touched, so a failure there leaves the earlier record
  // as it was.
  EXPECT_EQ(stored_row(), site_config_to_json(before));
}

}  // namespace
}  // namespace ardeno::site
