#include "engine/base/jsonscan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

using varnell::jsonscan::rawField;
using varnell::jsonscan::rawFieldUnquoted;
using varnell::jsonscan::rawStringField;

using namespace std::string_view_literals;

constexpr std::optional<std::string_view> kNothing = std::nullopt;

struct Case {
  std::string_view json;
  std::string_view key;
  std::optional<std::string_view> expected;
};

void checkTable(const char* name,
                const std::function<std::optional<std::string_view>(std::string_view, std::string_view)>& scan,
                std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const auto got = scan(c.json, c.key);
    EXPECT_EQ(got, c.expected) << name << " of key " << c.key << " in " << c.json;
    if (got) {  // a slice of the input, not a copy
      EXPECT_GE(got->data(), c.json.data());
      EXPECT_LE(got->data() + got->size(), c.json.data() + c.json.size());
    }
  }
}

TEST(JsonScan, RawField) {
  checkTable("rawField", rawField, {
      {R"({"a":1,"b":2})", "a", "1"sv},
      {R"({"a":1,"b":2})", "b", "2"sv},
      {R"({"a":1,"b":2})", "c", kNothing},
      {R"({"a":-1.5e3})", "a", "-1.5e3"sv},
      {R"({"a":true,"b":null})", "b", "null"sv},
      // Only top-level members count; the first of two wins.
      {R"({"outer":{"key":1},"x":2})", "key", kNothing},
      {R"({"x":{"k":"inner"},"k":"outer"})", "k", R"("outer")"sv},
      {R"({"k":1,"k":2})", "k", "1"sv},
      // Strings honour escapes, including in keys.
      {R"({"s":"a\"b}","t":3})", "s", R"("a\"b}")"sv},
      {R"({"s":"a\"b}","t":3})", "t", "3"sv},
      {R"({"a":"x\\","b":1})", "b", "1"sv},
      {R"({"a\"b":1})", R"(a\"b)", "1"sv},
      {R"({"a\"b":1})", R"(a"b)", kNothing},
      {R"({"k\\":1})", R"(k\\)", "1"sv},
      // Brackets inside strings do not count; shapes may nest freely.
      {R"({"arr":[1,"]",{"x":"}"}],"n":5})", "arr", R"([1,"]",{"x":"}"}])"sv},
      {R"({"arr":[1,"]",{"x":"}"}],"n":5})", "n", "5"sv},
      {R"({"o":{"a":[{"b":"{["}]},"z":true})", "o", R"({"a":[{"b":"{["}]})"sv},
      {R"({"o":{"a":[{"b":"{["}]},"z":true})", "z", "true"sv},
      {R"({"e":{},"f":[]})", "f", "[]"sv},
      // Whitespace anywhere between tokens.
      {" \n{ \"a\" \t:\r\n 12 , \"b\" : \"x\" } ", "a", "12"sv},
      {" \n{ \"a\" \t:\r\n 12 , \"b\" : \"x\" } ", "b", R"("x")"sv},
      {"{\"a\":[1, 2]\n}", "a", "[1, 2]"sv},
      // A scalar may run to the end of the text.
      {R"({"a":true)", "a", "true"sv},
      // Unterminated values end the search.
      {R"({"s":"abc)", "s", kNothing},
      {R"({"s":"abc\")", "s", kNothing},
      {R"({"o":{"a":1)", "o", kNothing},
      {R"({"o":[1,"]")", "o", kNothing},
      {R"({"o":{"a":"})", "z", kNothing},
      // A match is returned before anything malformed after it is reached.
      {R"({"a":1, "b":"x)", "a", "1"sv},
      {R"({"a":1, "b":"x)", "b", kNothing},
      // Empty values end the search.
      {R"({"a":,"b":1})", "a", kNothing},
      {R"({"a":,"b":1})", "b", kNothing},
      {R"({"a":})", "a", kNothing},
      {R"({"a":])", "a", kNothing},
      {R"({"a"::1})", "a", kNothing},
      {R"({"a":)", "a", kNothing},
      // Malformed structure gives nothing.
      {"", "a", kNothing},
      {"   ", "a", kNothing},
      {"{}", "a", kNothing},
      {"{ }", "", kNothing},
      {R"([{"a":1}])", "a", kNothing},
      {R"("a")", "a", kNothing},
      {R"({"a" 1})", "a", kNothing},
      {R"({"a":1 "b":2})", "b", kNothing},
      {R"({"a":1,})", "b", kNothing},
      {R"({a:1})", "a", kNothing},
      {R"({"a)", "a", kNothing},
      {R"({"":1})", "", "1"sv},
  });
}

TEST(JsonScan, StringAndUnquoted) {
  const std::string_view json = R"({"n":123,"s":"a\nb\"","o":{"x":1},"e":"","l":[1]})";
  checkTable("rawStringField", rawStringField, {
      {json, "n", kNothing},
      {json, "s", R"(a\nb\")"sv},
      {json, "o", kNothing},
      {json, "l", kNothing},
      {json, "e", ""sv},
      {json, "missing", kNothing},
  });
  checkTable("rawFieldUnquoted", rawFieldUnquoted, {
      {json, "n", "123"sv},
      {json, "s", R"(a\nb\")"sv},
      {json, "o", R"({"x":1})"sv},
      {json, "l", "[1]"sv},
      {json, "e", ""sv},
      {json, "missing", kNothing},
  });
}

TEST(JsonScan, SkipsLargeValuesToReachLaterKey) {
  std::string json = R"({"big":[)";
  for (int i = 0; i < 20000; ++i) json += R"({"k":"]}\"",  "v":[1,2,{}]},)";
  json += R"(0],"blob":")";
  json += std::string(100000, 'x');
  json += R"(","want":"yes"})";
  EXPECT_EQ(rawStringField(json, "want"), "yes"sv);
  EXPECT_EQ(rawField(json, "k"), kNothing);
}

}  // namespace
