// Argument reading: every kind against every wrong JSON type, absent against null for required and
// optional keys, integers at and past their ranges, bytes payloads and keys nobody asked for.
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"

namespace ardeno::bridge {
namespace {

// One row of the table below. Exactly one of error and value is set and the other is null; the
// loop looks at error to choose which outcome to demand.
struct Case {
  const char* name;
  // Its key also goes into the expected wrapper text, so a row spells out only the detail that
  // follows the wrapper.
  ArgSpec spec;
  const char* payload;  // JSON text; "BYTES" for a raw bytes payload
  // Either the error detail after the wrapper, or the value read (as JSON text; "none" for none).
  const char* error;
  // Matched against dumped JSON, so text keeps its quotes and a number read as floating point
  // shows its fraction: 120 is expected as "120.0".
  const char* value;
};

// Turns whichever alternative the variant holds into text, so one comparison serves every kind of
// argument. It also shows the type to some degree: the same 120 dumps as "120" from an integer and
// as "120.0" from a double.
std::string value_text(const ArgValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Decided at compile time, so the json branch is not built for monostate. The bare word
        // cannot be mistaken for a text argument, whose dump would carry quotes.
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        else return json(x).dump();
      },
      v);
}

// Range and type are separate failures. 9223372036854775807 is read, one more is an "invalid
// value", while 3.0 and 3e0 are an "invalid type" although they are whole, because JSON parses
// them as floating point. A count reaches 18446744073709551615 and refuses -1. A num takes
// integers too and widens them, so -3 reads as -3.0, but a bool never takes 0 or 1.
TEST(ReadArg, EachKindAgainstEachJsonType) {
  // Absent and null differ for a required key: absent is a missing key, null is a wrong type.
  // opt() turns both into none, yet still refuses a value of the wrong type. Lists are checked by
  // element, and the detail names the offending one: [1,"2",3] complains about string "2". A
  // payload that is no object acts as if the key were absent, while a bytes payload is an error
  // even for an optional key. The app argument reads nothing from the payload, so neither bytes
  // nor a key named "app" disturbs it.
  const Case cases[] = {
      // int
      {"int ok", int_arg("k"), R"({"k":3})", nullptr, "3"},
      {"int negative", int_arg("k"), R"({"k":-9223372036854775808})", nullptr, "-9223372036854775808"},
      {"int max", int_arg("k"), R"({"k":9223372036854775807})", nullptr, "9223372036854775807"},
      {"int above max", int_arg("k"), R"({"k":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", nullptr},
      {"int float", int_arg("k"), R"({"k":3.0})", "invalid type: floating point `3.0`, expected i64", nullptr},
      {"int exponent", int_arg("k"), R"({"k":3e0})", "invalid type: floating point `3.0`, expected i64", nullptr},
      {"int fraction", int_arg("k"), R"({"k":2.5})", "invalid type: floating point `2.5`, expected i64", nullptr},
      {"int huge float", int_arg("k"), R"({"k":1e23})",
       "invalid type: floating point `100000000000000000000000.0`, expected i64", nullptr},
      {"int small float", int_arg("k"), R"({"k":1.5e-7})", "invalid type: floating point `0.00000015`, expected i64",
       nullptr},
      {"int negative zero", int_arg("k"), R"({"k":-0.0})", "invalid type: floating point `-0.0`, expected i64",
       nullptr},
      {"int text", int_arg("k"), R"({"k":"3"})", "invalid type: string \"3\", expected i64", nullptr},
      {"int bool", int_arg("k"), R"({"k":true})", "invalid type: boolean `true`, expected i64", nullptr},
      {"int array", int_arg("k"), R"({"k":[1]})", "invalid type: sequence, expected i64", nullptr},
      {"int object", int_arg("k"), R"({"k":{}})", "invalid type: map, expected i64", nullptr},
      {"int null required", int_arg("k"), R"({"k":null})", "invalid type: null, expected i64", nullptr},
      {"int absent required", int_arg("k"), R"({})", "command c missing required key k", nullptr},
      {"int absent optional", opt(int_arg("k")), R"({})", nullptr, "none"},
      {"int null optional", opt(int_arg("k")), R"({"k":null})", nullptr, "none"},
      {"int wrong optional", opt(int_arg("k")), R"({"k":false})", "invalid type: boolean `false`, expected i64",
       nullptr},
      // count
      {"count ok", count_arg("k"), R"({"k":2})", nullptr, "2"},
      {"count zero", count_arg("k"), R"({"k":0})", nullptr, "0"},
      {"count u64 max", count_arg("k"), R"({"k":18446744073709551615})", nullptr, "18446744073709551615"},
      {"count negative", count_arg("k"), R"({"k":-1})", "invalid value: integer `-1`, expected usize", nullptr},
      {"count float", count_arg("k"), R"({"k":2.0})", "invalid type: floating point `2.0`, expected usize", nullptr},
      {"count text", count_arg("k"), R"({"k":"2"})", "invalid type: string \"2\", expected usize", nullptr},
      // num
      {"num float", num_arg("k"), R"({"k":12.5})", nullptr, "12.5"},
      {"num integer", num_arg("k"), R"({"k":120})", nullptr, "120.0"},
      {"num negative integer", num_arg("k"), R"({"k":-3})", nullptr, "-3.0"},
      {"num text", num_arg("k"), R"({"k":"1"})", "invalid type: string \"1\", expected f64", nullptr},
      {"num null", num_arg("k"), R"({"k":null})", "invalid type: null, expected f64", nullptr},
      {"num bool", num_arg("k"), R"({"k":false})", "invalid type: boolean `false`, expected f64", nullptr},
      // bool
      {"bool ok", bool_arg("k"), R"({"k":true})", nullptr, "true"},
      {"bool one", bool_arg("k"), R"({"k":1})", "invalid type: integer `1`, expected a boolean", nullptr},
      {"bool zero", bool_arg("k"), R"({"k":0})", "invalid type: integer `0`, expected a boolean", nullptr},
      {"bool text", bool_arg("k"), R"({"k":"true"})", "invalid type: string \"true\", expected a boolean", nullptr},
      // text
      {"text ok", text_arg("k"), R"({"k":"a b"})", nullptr, R"("a b")"},
      {"text empty", text_arg("k"), R"({"k":""})", nullptr, R"("")"},
      {"text number", text_arg("k"), R"({"k":5})", "invalid type: integer `5`, expected a string", nullptr},
      {"text negative", text_arg("k"), R"({"k":-5})", "invalid type: integer `-5`, expected a string", nullptr},
      {"text array", text_arg("k"), R"({"k":["a"]})", "invalid type: sequence, expected a string", nullptr},
      {"text object", text_arg("k"), R"({"k":{"a":1}})", "invalid type: map, expected a string", nullptr},
      // [int]
      {"ints ok", ints_arg("k"), R"({"k":[1,2,3]})", nullptr, "[1,2,3]"},
      {"ints empty", ints_arg("k"), R"({"k":[]})", nullptr, "[]"},
      {"ints text element", ints_arg("k"), R"({"k":[1,"2",3]})", "invalid type: string \"2\", expected i64", nullptr},
      {"ints float element", ints_arg("k"), R"({"k":[1.5]})", "invalid type: floating point `1.5`, expected i64",
       nullptr},
      {"ints null element", ints_arg("k"), R"({"k":[null]})", "invalid type: null, expected i64", nullptr},
      {"ints not array", ints_arg("k"), R"({"k":5})", "invalid type: integer `5`, expected a sequence", nullptr},
      {"ints object", ints_arg("k"), R"({"k":{}})", "invalid type: map, expected a sequence", nullptr},
      {"ints text", ints_arg("k"), R"({"k":"1,2"})", "invalid type: string \"1,2\", expected a sequence", nullptr},
      // [text]
      {"texts ok", texts_arg("k"), R"({"k":["a","b"]})", nullptr, R"(["a","b"])"},
      {"texts int element", texts_arg("k"), R"({"k":["a",1]})", "invalid type: integer `1`, expected a string",
       nullptr},
      {"texts not array", texts_arg("k"), R"({"k":"a"})", "invalid type: string \"a\", expected a sequence", nullptr},
      // text quoting in the detail
      {"quoted text", int_arg("k"), R"({"k":"a\"b\\c\nd\u0001"})",
       "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected i64", nullptr},
      {"unicode kept", int_arg("k"), R"({"k":"é✓"})", "invalid type: string \"é✓\", expected i64", nullptr},
      // payload shapes
      {"payload array", int_arg("k"), R"([1,2])", "command c missing required key k", nullptr},
      {"payload array optional", opt(int_arg("k")), R"([1,2])", nullptr, "none"},
      {"payload null", text_arg("k"), R"(null)", "command c missing required key k", nullptr},
      {"key case matters", int_arg("k"), R"({"K":1})", "command c missing required key k", nullptr},
      {"bytes required", int_arg("k"), "BYTES",
       "command c expected a value for key k but the IPC call used a bytes payload", nullptr},
      {"bytes optional", opt(int_arg("k")), "BYTES",
       "command c expected a value for key k but the IPC call used a bytes payload", nullptr},
      {"app never read", app_arg(), "BYTES", nullptr, "none"},
      {"app key ignored", app_arg(), R"({"app":5})", nullptr, "none"},
      {"site config as sent", site_config_arg("config"), R"({"config":{"title":"x"}})", nullptr, R"({"title":"x"})"},
      {"site config absent", site_config_arg("config"), R"({})", "command c missing required key config", nullptr},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so this name is what tells which row failed.
    SCOPED_TRACE(c.name);
    // Compared through string_view because == on two char pointers would compare addresses. The
    // two bytes are arbitrary: the rows that use them expect an answer that does not depend on the
    // content.
    Payload p = std::string_view(c.payload) == "BYTES" ? Payload::of_bytes("\x01\x02")
                                                         : Payload::of_json(json::parse(c.payload));
    // The command is always "c", which is why the missing-key rows spell "command c".
    auto r = read_arg("c", c.spec, p);
    if (c.error) {
      // Has to stop the test here, since the next line reads an error that a successful result
      // does not hold.
      ASSERT_FALSE(r.has_value()) << value_text(*r);
      // For a missing key the whole text is: invalid args `k` for command `c`: command c missing
      // required key k.
      EXPECT_EQ(r.error(), "invalid args `" + std::string(c.spec.key) + "` for command `c`: " + c.error);
    } else {
      // Stops for the opposite reason: a failed result has no value for the comparison below.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(value_text(*r), c.value);
    }
  }
}

// Fills Args by hand instead of through read_arg, so only the accessors are under test.
TEST(Args, AccessorsReturnWhatWasReadAndRefuseUnknownKeys) {
  Args a("cmd", App{});
  // The type is written out so that the variant holds the signed 64-bit alternative, the one i64()
  // asks for.
  a.put("id", std::int64_t{7});
  // What reading leaves for an optional argument that is absent or null; opt_num() hands it on as
  // nullopt.
  a.put("fee", std::monostate{});
  a.put("name", std::string("x"));
  EXPECT_EQ(a.i64("id"), 7);
  EXPECT_EQ(a.opt_num("fee"), std::nullopt);
  EXPECT_EQ(a.text("name"), "x");
  // Asking for a key that was not put is a mistake in the command's own code, so it throws instead
  // of returning an error meant for the page.
  EXPECT_THROW(a.i64("other"), std::logic_error);
  // The key exists but holds an integer, and the accessor does not convert it to text.
  EXPECT_THROW(a.text("id"), std::logic_error);
}

}  // namespace
}  // namespace ardeno::bridge
