/*
 * Checks the JSON helpers through the exact text they give back: the errors for refused input and
 * the dump of accepted input. The strict parser refuses a repeated key at any depth, while the
 * collecting one accepts it, lets the last value win and reports top-level names through a vector
 * the caller passes in. Members keep the order in which they were written. The last tests cover
 * the compact and pretty writers and the typed readers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/json.h"

namespace quelvo::util {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a": 1, "a": 2})"));
  EXPECT_FALSE(parse_strict(R"({"x": {"b": true, "b": false}})"));
  EXPECT_EQ(parse_strict(R"({"a": 1, "a": 2})").error(), "duplicate field `a`");
  auto ok = parse_strict(R"( {"b": [1, {"a": null}], "a": "x"} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(dump_compact(*ok), R"({"b":[1,{"a":null}],"a":"x"})");  // insertion order kept
}

TEST(StrictJson, RefusesTrailingContentAndBadSyntax) {
  for (const char* text : {"{} {}", "{", "", "[1,]", "{'a': 1}", "nul"}) {
    EXPECT_FALSE(parse_strict(text)) << text;
  }
  // A NUL byte is no end of the text: what follows it is trailing content like any other, and
  // a raw NUL inside a string is no JSON either.
  using namespace std::string_literals;
  // The s suffix carries the length, so each string keeps its NUL bytes. A plain literal turned
  // into std::string would end at the first one.
  for (const std::string& text :
       {"{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "{\"a\":1} \0 "s, "[1]\0]"s, "\"x\0y\""s, "\0{}"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto strict = parse_strict(text);
    ASSERT_FALSE(strict);
    std::vector<std::string> dups;
    EXPECT_FALSE(parse_collecting_duplicates(text, dups));
  }
  // The object fills offsets 0 to 6, so the NUL is byte 7.
  EXPECT_EQ(parse_strict("{\"a\":1}\0garbage"s).error(),
            "trailing content: a NUL byte at offset 7 ends the JSON text");
  // Escaped, a NUL is a character of the string.
  auto escaped = parse_strict(R"(["x\u0000y"])");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ((*escaped)[0].get<std::string>(), "x\0y"s);
}

TEST(StrictJson, WideObjectsKeepTheirOrderAndFindEveryDuplicate) {
  // Wide enough for the key index; the repeated key comes long after its first use, and the same
  // key one level down is no repeat.
  std::string text = "{";
  std::string order;
  for (int i = 0; i < 100; ++i) {
    // Keys run down from k99 to k0, so their written order is not a sorted one. Each member leaves
    // a comma behind, ready for the last member that the lines below append.
    text += fmt::format("\"k{}\": {}, ", 99 - i, i);
    order += fmt::format("{}\"k{}\":{}", i ? "," : "", 99 - i, i);
  }
  auto ok = parse_strict(text + R"("inner": {"k5": 1}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(dump_compact(*ok), "{" + order + R"(,"inner":{"k5":1}})");
  EXPECT_EQ(parse_strict(text + R"("k7": 0})").error(), "duplicate field `k7`");
  std::vector<std::string> dups;
  auto last = parse_collecting_duplicates(text + R"("k7": "last", "k0": null})", dups);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(dups, (std::vector<std::string>{"k7", "k0"}));
  EXPECT_EQ(last->size(), 100u);
  EXPECT_EQ((*last)["k7"], "last");
  // k7 was written at i = 92, as 99 - 92 is 7: the late value replaces the first without moving
  // the member to the end.
  EXPECT_EQ(std::next(last->begin(), 92).key(), "k7");  // in its first place
}

TEST(StrictJson, CollectsTopLevelDuplicatesWithLastValueWinning) {
  std::vector<std::string> dups;
  auto doc = parse_collecting_duplicates(R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})", dups);
  ASSERT_TRUE(doc);
  // The repeated c one level down goes unreported, yet its last value wins too.
  EXPECT_EQ(dups, std::vector<std::string>{"a"});
  EXPECT_EQ((*doc)["a"], 3);
  EXPECT_EQ((*doc)["b"]["c"], 2);
}

TEST(JsonWriting, AdhocObjectsSortKeysAndRecordsKeepFieldOrder) {
  Json adhoc = adhoc_object({{"mode", "ask"}, {"duration_ms", 5}, {"Zeta", 1}, {"text", "hi"}});
  // Keys sort by byte, so the capital Z comes first.
  EXPECT_EQ(dump_compact(adhoc), R"({"Zeta":1,"duration_ms":5,"mode":"ask","text":"hi"})");
  Json record = Json::object();
  record["z"] = 1;
  record["a"] = 2;
  EXPECT_EQ(dump_compact(record), R"({"z":1,"a":2})");
}

TEST(JsonWriting, PrettyFormEscapesOnlyQuotesBackslashesAndControls) {
  Json doc = Json::object();
  doc["t"] = "\"\\\n\x01/é日";
  doc["n"] = nullptr;
  doc["b"] = false;
  EXPECT_EQ(dump_pretty(doc),
            "{\n  \"t\": \"\\\"\\\\\\n\\u0001/é日\",\n  \"n\": null,\n  \"b\": false\n}");
}

TEST(JsonReaders, MismatchTexts) {
  struct Case {
    const char* json;
    std::string (*read)(const Json&);
    const char* expected;
  };
  auto s = [](const Json& v) {
    return expect_string(v) ? std::string("ok") : expect_string(v).error();
  };
  auto b = [](const Json& v) {
    return expect_bool(v) ? std::string("ok") : expect_bool(v).error();
  };
  auto u = [](const Json& v) { return expect_u64(v) ? std::string("ok") : expect_u64(v).error(); };
  auto n = [](const Json& v) {
    return expect_number(v) ? std::string("ok") : expect_number(v).error();
  };
  // 18446744073709551615 is 2^64 - 1, the largest u64, and must be read without loss. An integer
  // too small for u64 has the right type, so -5 gives "invalid value" where 2.5 gives "invalid
  // type".
  const Case cases[] = {
      {R"("true")", b, R"(invalid type: string "true", expected a boolean)"},
      {"1", b, "invalid type: integer `1`, expected a boolean"},
      {"true", s, "invalid type: boolean `true`, expected a string"},
      {"null", s, "invalid type: null, expected a string"},
      {"-5", u, "invalid value: integer `-5`, expected u64"},
      {"2.5", u, "invalid type: floating point `2.5`, expected u64"},
      {"[1]", u, "invalid type: sequence, expected u64"},
      {"18446744073709551615", u, "ok"},
      {"10", n, "ok"},
      {R"({"a":1})", n, "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace quelvo::util
