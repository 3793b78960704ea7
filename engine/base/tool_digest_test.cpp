#include "engine/base/tool_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace varnell::tools {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

Digest digestOf(std::string_view json) {
  auto d = canonicalArgumentsDigest(json);
  EXPECT_TRUE(d.has_value()) << json << " -> " << (d ? "" : errorName(d.error()));
  return d.value_or(Digest{});
}

Error errorOf(std::string_view json) {
  auto d = canonicalArgumentsDigest(json);
  return d ? Error::None : d.error();
}

std::string nested(std::size_t depth) {
  // An object whose value nests arrays so the innermost value sits at the
  // given depth (the top object is depth 1).
  std::string s = "{\"a\":";
  for (std::size_t i = 2; i < depth; ++i) s += "[";
  s += "0";
  for (std::size_t i = 2; i < depth; ++i) s += "]";
  return s + "}";
}

std::string manyValues(std::size_t values) {
  // The top object and one array hold two values; the rest are elements.
  std::string s = "{\"a\":[";
  for (std::size_t i = 0; i + 2 < values; ++i) s += i == 0 ? "0" : ",0";
  return s + "]}";
}

// Computed independently from the byte layout of the encoding.
TEST(ToolDigest, MatchesIndependentlyComputedValues) {
  const Digest expected = {0x54, 0x88, 0x09, 0x3c, 0x77, 0xa9, 0x72, 0x71, 0x91, 0x56, 0x4a,
                           0x15, 0xb0, 0x82, 0x47, 0xa7, 0x30, 0x80, 0x60, 0xb5, 0xe9, 0x18,
                           0x38, 0x75, 0xcc, 0x55, 0xb2, 0x38, 0x85, 0x8d, 0x95, 0x9b};
  EXPECT_EQ(digestOf(R"({"b":1,"a":[true,null],"s":"h\u00e9\n","n":-2.5,"z":-0.0,)"
                     R"("big":18446744073709551616,"ab":{},"k":9223372036854775807})"),
            expected);

  // Numbers without a finite double keep their literal; an underflow is 0.0.
  const Digest overflow = {0xa7, 0xd0, 0x31, 0xf7, 0x6f, 0x4d, 0x8d, 0x27, 0x98, 0x6a, 0xb8,
                           0x41, 0x3b, 0x64, 0xd7, 0x7a, 0xaf, 0x85, 0x63, 0xd2, 0xaf, 0x39,
                           0xe7, 0x7d, 0x2d, 0xa2, 0x10, 0x50, 0x8a, 0x1f, 0x4a, 0xb4};
  EXPECT_EQ(digestOf("{\"x\":1e999,\"y\":-1E+400,\"w\":1e-400,\"s\":\"1e999\",\"big\":-" +
                     std::string(400, '9') + "}"),
            overflow);

  // Just past the signed range keeps its literal; the signed minimum and an
  // exponent without a fraction ("d" 100.0) do not. Keys sort as unsigned
  // bytes, so "\u00e9" comes after "z".
  const Digest edges = {0xf2, 0x69, 0x67, 0x44, 0xb5, 0xac, 0xe9, 0x6d, 0xbb, 0x07, 0xb3,
                        0x6f, 0xb3, 0x0b, 0xbd, 0x24, 0x27, 0x51, 0x5d, 0x14, 0x5a, 0xea,
                        0xfe, 0xbd, 0x73, 0xa0, 0x30, 0xfc, 0x9d, 0x26, 0x84, 0xe3};
  EXPECT_EQ(digestOf(R"({"u":9223372036854775808,"m":-9223372036854775808,"e":1e2,)"
                     "\"\xC3\xA9\":1,\"z\":2}"),
            edges);
}

TEST(ToolDigest, SameArgumentsSameDigest) {
  EXPECT_EQ(digestOf(R"({"b":1,"a":[true,null]})"),
            digestOf(R"( { "a" : [ true , null ] , "b" : 1 } )"));
  EXPECT_EQ(digestOf(R"({"k":"\u0041\n"})"), digestOf("{\"k\":\"A\\n\"}"));
  EXPECT_EQ(digestOf(R"({"x":-0.0})"), digestOf(R"({"x":0.0})"));
  EXPECT_EQ(digestOf(R"({"x":1.5})"), digestOf(R"({"x":15e-1})"));
}

TEST(ToolDigest, DifferentArgumentsDiffer) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {R"({"a":1})", R"({"a":1.0})"},        // integer versus float
      {R"({"a":1})", R"({"a":"1"})"},        // number versus string
      {R"({"a":[1,2]})", R"({"a":[2,1]})"},  // array order counts
      {R"({"a":{}})", R"({"a":[]})"},
      {R"({"ab":"c"})", R"({"a":"bc"})"},  // length prefixes keep keys apart
      {R"({"a":9223372036854775807})", R"({"a":9223372036854775808})"},
      {R"({"a":0})", R"({"a":-0.0})"},
      {R"({"a":null})", R"({})"},
  };
  for (const auto& [a, b] : pairs) EXPECT_NE(digestOf(a), digestOf(b)) << a << " vs " << b;
}

TEST(ToolDigest, RefusesWhatIsNotAnArgumentsObject) {
  const std::string_view invalid[] = {
      "",
      R"({"a":1,"a":2})",
      R"({"o":{"k":1,"\u006b":2}})",  // repeated after decoding, nested
      R"([1,2])",
      R"("text")",
      "42",
      R"({"a":1} x)",
      R"({"a":01})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      R"({"a":1,})",
      R"({"a":1e})",
      R"({"a":[1e999-2]})",
  };
  for (std::string_view json : invalid) {
    EXPECT_EQ(errorOf(json), Error::InvalidArguments) << json;
  }
  EXPECT_EQ(errorOf(std::string(kMaxCanonicalArgumentsBytes + 1, ' ')), Error::InvalidArguments);
}

// Bytes the value does not hold never pass as part of it: a NUL byte ends
// nothing, and nothing but whitespace may follow the value.
TEST(ToolDigest, RefusesBytesAroundTheValue) {
  const std::string_view hostile[] = {
      "{\"command\":\"ls\"}\0garbage"sv,
      "{\"command\":\"ls\"}\0"sv,
      "{\"command\":\"ls\"}\n\0{\"command\":\"rm -rf /\"}"sv,
      "{\"command\":\"ls\"} \0 "sv,
      "\0{\"command\":\"ls\"}"sv,
      "{\"command\":\"ls\0\"}"sv,
      "{\"command\":\"ls\"}}"sv,
      "{\"command\":\"ls\"} //"sv,
      "\xEF\xBB\xBF{\"command\":\"ls\"}"sv,
      "{\"command\":\"ls\"}\f"sv,
  };
  for (std::string_view json : hostile) {
    EXPECT_EQ(errorOf(json), Error::InvalidArguments) << testing::PrintToString(std::string(json));
    EXPECT_FALSE(parseCanonicalJson(json)) << testing::PrintToString(std::string(json));
  }
  EXPECT_EQ(digestOf(" \t\r\n{\"command\":\"ls\"} \t\r\n"), digestOf(R"({"command":"ls"})"));
}

// Writes the events of a reading as one line.
class Trace final : public JsonEvents {
 public:
  std::string out;
  std::string_view stopAtKey;

  bool scalar(CanonicalValue& value) override {
    static constexpr const char* kKinds[] = {"n", "b", "i", "d", "q", "s", "a", "o"};
    out += kKinds[static_cast<int>(value.kind)];
    out += "(" + value.text + ")";
    return true;
  }
  bool startObject() override { return add("{"); }
  bool key(const std::string& name) override { return add(name + ":") && name != stopAtKey; }
  bool endObject(std::vector<std::string>& keys) override {
    out += "}";
    for (const std::string& k : keys) out += k;
    return true;
  }
  bool startArray() override { return add("["); }
  bool endArray() override { return add("]"); }

 private:
  bool add(const std::string& piece) {
    out += piece;
    return true;
  }
};

TEST(ReadJson, ReportsEveryValueWithItsNumberText) {
  struct Case {
    std::string_view json;
    std::string_view trace;
  };
  const Case cases[] = {
      {R"({"b":[1,-0,1.50,-2E3,1e400,-1E+999,1e-400],"a":{}})",
       "{b:[i(1)i(0)d(1.50)d(-2E3)q(1e400)q(-1E+999)d(1e-400)]a:{}}ba"},
      {R"([9223372036854775807,9223372036854775808,-9223372036854775809,)"
       R"(123456789012345678901234567890])",
       "[i(9223372036854775807)q(9223372036854775808)q(-9223372036854775809)"
       "q(123456789012345678901234567890)]"},
      {R"( "tA" )", "s(tA)"},
      {"[true,null,\"1e999\",2e999]", "[b()n()s(1e999)q(2e999)]"},
  };
  for (const Case& c : cases) {
    Trace trace;
    EXPECT_TRUE(readJson(c.json, trace)) << c.json;
    EXPECT_EQ(trace.out, c.trace) << c.json;
  }
}

TEST(ReadJson, TellsARepeatedKeyFromOtherRefusals) {
  struct Case {
    std::string_view json;
    Error expected;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", Error::DuplicateArgumentKey},
      {R"([{"k":{"x":1,"\u0078":2}}])", Error::DuplicateArgumentKey},
      {R"({"a":1,"a":2)", Error::InvalidArguments},  // not closed: a syntax error first
      {"{\"a\":1}\0{\"a\":1}"sv, Error::InvalidArguments},
      {R"({"a":[1e999-2]})", Error::InvalidArguments},
      {R"({"stop":1})", Error::InvalidArguments},  // the handler stops the reading
  };
  for (const Case& c : cases) {
    Trace trace;
    trace.stopAtKey = "stop";
    auto read = readJson(c.json, trace);
    EXPECT_EQ(read ? Error::None : read.error(), c.expected) << c.json;
  }
}

TEST(ToolDigest, DepthAndValueLimits) {
  EXPECT_NE(errorOf(nested(64)), Error::ResourceLimit);
  EXPECT_EQ(errorOf(nested(64)), Error::None);
  EXPECT_EQ(errorOf(nested(65)), Error::ResourceLimit);
  EXPECT_EQ(errorOf(manyValues(65536)), Error::None);
  EXPECT_EQ(errorOf(manyValues(65537)), Error::ResourceLimit);
  // A deep text that is not an object, or not JSON, is refused as such.
  EXPECT_EQ(errorOf(std::string(100, '[') + std::string(100, ']')), Error::InvalidArguments);
  EXPECT_EQ(errorOf("{\"a\":" + std::string(100, '[')), Error::InvalidArguments);
  // A repeated key past the depth limit is still found.
  EXPECT_EQ(
      errorOf("{\"a\":" + std::string(70, '[') + "{\"k\":1,\"k\":2}" + std::string(70, ']') + "}"),
      Error::InvalidArguments);
}

TEST(ToolDigest, HashLimitsOnABuiltTree) {
  auto hasher = Sha256::create();
  ASSERT_TRUE(hasher);
  CanonicalValue leaf;
  std::uint32_t count = kCanonicalValueLimit;
  EXPECT_EQ(canonicalJsonHash(*hasher, leaf, 1, count).error(), Error::ResourceLimit);
  count = 0;
  EXPECT_EQ(canonicalJsonHash(*hasher, leaf, kCanonicalDepthLimit, count).error(),
            Error::ResourceLimit);
  EXPECT_TRUE(canonicalJsonHash(*hasher, leaf, kCanonicalDepthLimit - 1, count));
  EXPECT_EQ(count, 1u);
}

TEST(ToolDigest, LengthPrefix) {
  // "abc" prefixed: 03 00 00 00 00 00 00 00 'a' 'b' 'c'.
  auto a = Sha256::create();
  auto b = Sha256::create();
  ASSERT_TRUE(a && b);
  hashLengthPrefixed(*a, "abc");
  b->update(std::string_view("\x03\0\0\0\0\0\0\0abc", 11));
  EXPECT_EQ(a->finish(), b->finish());
}

TEST(ToolDigest, ClonedHasherGoesOnByItself) {
  auto whole = Sha256::create();
  auto part = Sha256::create();
  ASSERT_TRUE(whole && part);
  whole->update("head|tail one");
  part->update("head|");
  auto clone = part->clone();
  ASSERT_TRUE(clone);
  part->update("tail one");
  clone->update("tail two");
  EXPECT_EQ(part->finish(), whole->finish());
  auto other = Sha256::create();
  ASSERT_TRUE(other);
  other->update("head|tail two");
  EXPECT_EQ(clone->finish(), other->finish());
}

TEST(ToolDigest, BindingDigest) {
  const Digest expected = {0x4d, 0xb6, 0x5c, 0x7a, 0xd6, 0xc5, 0x5b, 0x24, 0x9f, 0x56, 0xd8,
                           0xac, 0xe6, 0x34, 0x6f, 0x35, 0x5f, 0xb7, 0x09, 0x07, 0x87, 0x4f,
                           0x13, 0x7c, 0x7f, 0xa5, 0x8b, 0xc4, 0xb4, 0x7a, 0x6d, 0xd6};
  const std::string_view schema =
      R"({"type":"object","properties":{"x":{"type":"string"}},"required":["x"]})";
  auto d = hostToolBindingDigest("MyTool", schema);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, expected);

  // Reformatting the schema keeps the digest; changing its meaning or the
  // name does not.
  auto reformatted = hostToolBindingDigest("MyTool", R"({ "required" : [ "x" ],
                     "properties" : { "x" : { "type" : "string" } }, "type" : "object" })");
  ASSERT_TRUE(reformatted);
  EXPECT_EQ(*reformatted, expected);
  auto changed = hostToolBindingDigest(
      "MyTool", R"({"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]})");
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, expected);
  auto renamed = hostToolBindingDigest("MyTool2", schema);
  ASSERT_TRUE(renamed);
  EXPECT_NE(*renamed, expected);

  EXPECT_EQ(hostToolBindingDigest("", schema).error(), Error::InvalidIdentity);
  EXPECT_EQ(hostToolBindingDigest(std::string(513, 'n'), schema).error(), Error::InvalidIdentity);
  EXPECT_TRUE(hostToolBindingDigest(std::string(512, 'n'), schema));
  EXPECT_EQ(hostToolBindingDigest("MyTool", "[]").error(), Error::InvalidArguments);
  // Bytes after a NUL are part of the schema, and make it no JSON.
  const std::string smuggled = std::string(schema) + "\0{\"type\":\"array\"}"s;
  EXPECT_EQ(hostToolBindingDigest("MyTool", smuggled).error(), Error::InvalidArguments);
}

}  // namespace
}  // namespace varnell::tools
