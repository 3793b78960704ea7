#include "engine/loop/json_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnell::repair {
namespace {

using namespace std::string_view_literals;

TEST(JsonRepairValid, AcceptsExactlyOneDocumentWithJsonWhitespace) {
  for (std::string_view text : {
           "{}"sv, " \t\r\n[1, -0.5e+3, 0, 1E-2, true, false, null] \n"sv, "\"plain\""sv, "0"sv,
           "-0.0"sv, "{\"a\" : {\"b\":[]}, \"c\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}"sv,
           "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""sv,
           "1e400"sv,         // beyond a double, still a JSON number
           "\"\\ud800\""sv,   // a lone surrogate escape is grammatical
       }) {
    EXPECT_TRUE(isValidJson(text)) << text;
  }
}

TEST(JsonRepairValid, RefusesEverythingElse) {
  for (std::string_view text : {
           ""sv, "  "sv, "NaN"sv, "Infinity"sv, "{\"a\":1} x"sv, "{} {}"sv, "1 2"sv, "[1,]"sv,
           "{\"a\":1,}"sv, "{\"a\" 1}"sv, "{1:2}"sv, "{'a':1}"sv, "01"sv, "1."sv, ".5"sv, "-"sv,
           "+1"sv, "1e"sv, "1e+"sv, "tru"sv, "True"sv, "nulls"sv, "[1}"sv, "{\"a\":1]"sv, "["sv,
           "{\"a\":1"sv, "\"abc"sv, "\"\\x\""sv, "\"\\u12G4\""sv, "\"\\u12\""sv,
           "\"tab\tinside\""sv, "\"\xff\""sv, "\"\xc0\xaf\""sv, "\"\xed\xa0\x80\""sv,
           "\f{}"sv,  // form feed is not JSON white space
           "{}\v"sv, std::string_view("{}\0", 3),
       }) {
    EXPECT_FALSE(isValidJson(text)) << text;
  }
}

TEST(JsonRepairValid, DeepNestingNeedsNoRecursion) {
  const std::size_t depth = 200000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(isValidJson(text));
  text.pop_back();
  EXPECT_FALSE(isValidJson(text));
}

TEST(JsonRepairSlices, FirstBalancedIsStringAware) {
  EXPECT_EQ(firstBalancedJson("Sure: {\"a\":\"}]\"} ok {\"b\":1}"), "{\"a\":\"}]\"}");
  EXPECT_EQ(firstBalancedJson("x [1,{\"q\":\"\\\"}\"}] y"), "[1,{\"q\":\"\\\"}\"}]");
  // Pairing is not checked: any closer counts down.
  EXPECT_EQ(firstBalancedJson("{\"a\":[1]]]"), "{\"a\":[1]]");
  EXPECT_EQ(firstBalancedJson("no brackets"), std::nullopt);
  EXPECT_EQ(firstBalancedJson("{\"a\":[1,2}"), std::nullopt);
  EXPECT_EQ(firstBalancedJson("{\"a\":\"}"), std::nullopt);

  EXPECT_EQ(sliceFromFirstBracket("text [1, {2"), "[1, {2");
  EXPECT_EQ(sliceFromFirstBracket("x {a} [b]"), "{a} [b]");
  EXPECT_EQ(sliceFromFirstBracket("none"), "none");
}

TEST(JsonRepairEdits, TrailingCommasOutsideStrings) {
  EXPECT_EQ(dropTrailingCommas("{\"a\":[1,2 ,\n\t],\r}"), "{\"a\":[1,2 \n\t]\r}");
  EXPECT_EQ(dropTrailingCommas("[\",]\", \"a\\\",}\",]"), "[\",]\", \"a\\\",}\"]");
  EXPECT_EQ(dropTrailingCommas("[1, "), "[1, ");        // nothing follows: kept
  EXPECT_EQ(dropTrailingCommas("[1,\f]"), "[1,\f]");    // form feed is not passed over
  EXPECT_EQ(dropTrailingCommas("[1,,]"), "[1,]");
}

TEST(JsonRepairEdits, CloseOpenBracketsInnermostFirst) {
  EXPECT_EQ(closeOpenBrackets("[{\"a\":[1"), "[{\"a\":[1]}]");
  EXPECT_EQ(closeOpenBrackets("{\"a\":\"[{\\\""), "{\"a\":\"[{\\\"}");  // string left open
  EXPECT_EQ(closeOpenBrackets("{\"a\":[1]}"), "{\"a\":[1]}");
  // Any closer pops the innermost; one with nothing open is passed over.
  EXPECT_EQ(closeOpenBrackets("[{]"), "[{]]");
  EXPECT_EQ(closeOpenBrackets("]}[{"), "]}[{}]");
}

}  // namespace
}  // namespace varnell::repair
