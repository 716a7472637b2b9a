/*
 * Tests the JSON reader and the literal writer. A table of texts checks object's whole result,
 * absent or the exact pairs. Reader tests pin where the position ends after success and after
 * failure. A last test feeds quote's output back through object.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo2::text::json {
namespace {

// These helpers build values for comparison through Value's defaulted ==, so both kind and text
// must match.
Value str(std::string t) { return {Value::Kind::String, std::move(t)}; }
Value num(std::string t) { return {Value::Kind::Number, std::move(t)}; }
Value other() { return {Value::Kind::Other, {}}; }

// An absent `expected` means the text must be rejected.
struct ObjectCase {
  std::string text;
  std::optional<Pairs> expected;
};

TEST(JsonObject, ReadsFlatObjectsAndRejectsEverythingElse) {
  const std::vector<ObjectCase> cases = {
      // Shape of the whole text.
      {"{}", Pairs{}},
      {" {}\n", Pairs{}},
      {"\xEF\xBB\xBF{}", Pairs{}},
      {"\f\r\t {}\f", Pairs{}},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"[]", std::nullopt},
      {"\"s\"", std::nullopt},
      {"1", std::nullopt},
      {"{} x", std::nullopt},
      {"{", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{\"a\": 1 \"b\": 2}", std::nullopt},
      {"{a: 1}", std::nullopt},
      {"{\"a\": 1,}", std::nullopt},
      {"{\"a\":}", std::nullopt},
      {"\xEF\xBB{}", std::nullopt},
      // Duplicates are kept in document order.
      {"{\"a\": 1, \"a\": \"x\"}", Pairs{{"a", num("1")}, {"a", str("x")}}},
      {"{\"\": \"\"}", Pairs{{"", str("")}}},
      // Nested values are checked, then discarded.
      {"{\"k\": [1, {\"x\": null}, \"s\"]}", Pairs{{"k", other()}}},
      {"{\"t\": true, \"f\": false, \"n\": null, \"o\": {}, \"a\": []}",
       Pairs{{"t", other()}, {"f", other()}, {"n", other()}, {"o", other()}, {"a", other()}}},
      {"{\"k\": tru}", std::nullopt},
      {"{\"k\": truex}", std::nullopt},
      {"{\"k\": [1,]}", std::nullopt},
      {"{\"k\": {\"a\": 1,}}", std::nullopt},
      {"{\"k\": [1 2]}", std::nullopt},
      {"{\"k\": {1: 2}}", std::nullopt},
      {"{\"k\": [}", std::nullopt},
      // Numbers keep their source text.
      {"{\"n\": 1.5E+3}", Pairs{{"n", num("1.5E+3")}}},
      {"{\"n\": -12.50e3}", Pairs{{"n", num("-12.50e3")}}},
      {"{\"n\": 01}", Pairs{{"n", num("01")}}},
      {"{\"n\": 5.}", Pairs{{"n", num("5.")}}},
      {"{\"n\": -.5}", Pairs{{"n", num("-.5")}}},
      {"{\"n\": 1e999}", Pairs{{"n", num("1e999")}}},
      {"{\"n\": +1}", std::nullopt},
      {"{\"n\": .5}", std::nullopt},
      {"{\"n\": -}", std::nullopt},
      {"{\"n\": 1e}", std::nullopt},
      {"{\"n\": 1.2.3}", std::nullopt},
      {"{\"n\": 1-2}", std::nullopt},
      {"{\"n\": 1x}", std::nullopt},
      // Strings: escapes, control bytes, surrogates.
      {"{\"s\": \"a\tb\"}", std::nullopt},
      {"{\"s\": \"a\\tb\"}", Pairs{{"s", str("a\tb")}}},
      {"{\"s\": \"\\\"\\\\\\/\\b\\f\\n\\r\"}", Pairs{{"s", str("\"\\/\b\f\n\r")}}},
      {"{\"s\": \"\\u00e9\"}", Pairs{{"s", str("\xC3\xA9")}}},
      {"{\"s\": \"\\u00E9\"}", Pairs{{"s", str("\xC3\xA9")}}},
      {"{\"s\": \"\\u20ac\"}", Pairs{{"s", str("\xE2\x82\xAC")}}},
      {"{\"s\": \"\\ud83d\\ude00\"}", Pairs{{"s", str("\xF0\x9F\x98\x80")}}},
      {"{\"s\": \"\\u0000\"}", Pairs{{"s", str(std::string(1, '\0'))}}},
      {"{\"s\": \"\\ud83d\"}", std::nullopt},
      {"{\"s\": \"\\ude00\"}", std::nullopt},
      {"{\"s\": \"\\ud83d\\u0041\"}", std::nullopt},
      {"{\"s\": \"\\ud83dx\"}", std::nullopt},
      {"{\"s\": \"\\u00g9\"}", std::nullopt},
      {"{\"s\": \"\\u00e\"}", std::nullopt},
      {"{\"s\": \"\\x\"}", std::nullopt},
      {"{\"s\": \"open}", std::nullopt},
      {"{\"s\": \"\\", std::nullopt},
      {"{\"s\": \"\x7F \xC3\xA9\"}", Pairs{{"s", str("\x7F \xC3\xA9")}}},
      {"{\"a\\nb\": 1}", Pairs{{"a\nb", num("1")}}},
  };
  // Comparing optionals catches both an unexpected success and wrong pairs; the streamed text
  // names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(object(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(JsonObject, DeepNestingReadsAsMalformedInsteadOfExhaustingTheStack) {
  // 100000 brackets go far past max_depth (64) and must fail rather than recurse; 10 stays under
  // it and reads as Other.
  std::string deep = "{\"k\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(object(deep), std::nullopt);
  std::string shallow = "{\"k\": " + std::string(10, '[') + std::string(10, ']') + "}";
  EXPECT_EQ(object(shallow), (Pairs{{"k", other()}}));
}

// unit reads exactly four hex digits. A bad digit or input that is too short leaves the position
// at 0, so a caller can report or retry from the same place.
TEST(JsonReader, UnitChecksAllFourDigitsBeforeMoving) {
  Reader ok("00e9");
  EXPECT_EQ(ok.unit(), 0x00E9);
  EXPECT_EQ(ok.position(), 4u);

  Reader bad("00g9");
  EXPECT_EQ(bad.unit(), std::nullopt);
  EXPECT_EQ(bad.position(), 0u);

  Reader short_input("0e");
  EXPECT_EQ(short_input.unit(), std::nullopt);
  EXPECT_EQ(short_input.position(), 0u);
}

TEST(JsonReader, SkipValueLeavesWhatFollowsALiteralToTheCaller) {
  Reader r("  truex");
  EXPECT_TRUE(r.skip_value());
  // Two spaces plus the four letters of "true" give position 6. The trailing byte is left for the
  // caller to judge, which is why object rejects "truex".
  EXPECT_EQ(r.position(), 6u);
  EXPECT_EQ(r.peek(), 'x');

  Reader n(" -12.5e3,");
  // number likewise stops before the comma.
  EXPECT_EQ(n.number(), "-12.5e3");
  EXPECT_EQ(n.peek(), ',');
}

TEST(JsonQuote, EscapesOnlyWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"a\"b\\c\nd\x01", "\"a\\\"b\\\\c\\nd\\u0001\""},
      {"\t\r", "\"\\t\\r\""},
      {"\b\f\x1B", "\"\\u0008\\u000c\\u001b\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"a/b", "\"a/b\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << "text: " << in;

  std::string into = "x=";
  // The literal is appended after what `out` already holds.
  quote_into(into, "\"");
  EXPECT_EQ(into, "x=\"\\\"\"");
}

TEST(JsonQuote, QuotedTextReadsBackUnchanged) {
  std::string all;
  // Starts at 1 because NUL is covered by its own quote case; every other ASCII byte plus
  // multi-byte text must survive the trip unchanged.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  auto pairs = object("{\"k\": " + quote(all) + "}");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (Pairs{{"k", str(all)}}));
}

}  // namespace
}  // namespace tarvo2::text::json
