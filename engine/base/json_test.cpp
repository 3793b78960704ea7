#include "engine/base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/text.hpp"

namespace {

using varnell::json::appendEscaped;
using varnell::json::appendQuoted;
using varnell::json::parseHex4;
using varnell::json::unescapeString;
using varnell::json::writeEscaped;
using varnell::json::writeQuoted;

using namespace std::string_view_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD"sv;

std::string escaped(std::string_view text) {
  varnell::text::Buffer buffer;
  appendEscaped(text, buffer);
  return std::string(buffer.view());
}

std::string show(std::string_view s) { return testing::PrintToString(std::string(s)); }

// ----------------------------------------------------------------- escaping

TEST(JsonEscape, Table) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {""sv, ""},
      {"plain text"sv, "plain text"},
      {"A\xC3"sv, "A" + std::string(kFffd)},                 // sequence cut by the end
      {"\x1b"sv, "\\u001b"},                                 // lowercase hex
      {"/"sv, "/"},
      {"\x7f"sv, "\x7f"},                                    // DEL copied
      {"\"\\"sv, "\\\"\\\\"},
      {"\t\n\r"sv, "\\t\\n\\r"},
      {"\b\f"sv, "\\u0008\\u000c"},
      {"\0"sv, "\\u0000"},
      {"a\0b"sv, "a\\u0000b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"},
      {"\x80"sv, std::string(kFffd)},
      {"\xFF\xFE"sv, std::string(kFffd) + std::string(kFffd)},
      {"\xC0\x80"sv, std::string(kFffd) + std::string(kFffd)},               // overlong
      {"\xED\xA0\x80"sv, std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},  // surrogate
      {"\xF4\x90\x80\x80"sv, std::string(kFffd) + std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},
      {"\xE2\x82" "A"sv, std::string(kFffd) + std::string(kFffd) + "A"},     // broken then resume
      {"\xF0\x9F\x98"sv, std::string(kFffd) + std::string(kFffd) + std::string(kFffd)},
      {"\xE2\xE2\x82\xAC"sv, std::string(kFffd) + "\xE2\x82\xAC"},
      // Long runs around escapes, so hits fall at every position of a word.
      {"0123456789abcdef\"0123456789\\xyzxyzxyzxyz"sv, "0123456789abcdef\\\"0123456789\\\\xyzxyzxyzxyz"},
      {"abcdefg\x01hijklmn\x80opqrstu\xC3\xA9vw"sv,
       "abcdefg\\u0001hijklmn" + std::string(kFffd) + "opqrstu\xC3\xA9vw"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.in), c.out) << show(c.in);
  }
}

TEST(JsonEscape, EveryControlByte) {
  for (int b = 0; b < 0x20; ++b) {
    const std::string in(1, static_cast<char>(b));
    std::string expected;
    if (b == '\t') {
      expected = "\\t";
    } else if (b == '\n') {
      expected = "\\n";
    } else if (b == '\r') {
      expected = "\\r";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", b);
      expected = hex;
    }
    EXPECT_EQ(escaped(in), expected) << "byte " << b;
    EXPECT_EQ(escaped("padding-" + in + "-padding"), "padding-" + expected + "-padding") << "byte " << b;
  }
  for (int b = 0x20; b < 0x80; ++b) {
    if (b == '"' || b == '\\') continue;
    const std::string in(1, static_cast<char>(b));
    EXPECT_EQ(escaped(in), in) << "byte " << b;
  }
}

TEST(JsonEscape, WriterGetsRunsWhole) {
  std::vector<std::string> pieces;
  auto writer = [&](std::string_view piece) { pieces.emplace_back(piece); };
  const std::string longRun(1000, 'x');
  writeEscaped(longRun + "\xC3\xA9" + longRun, writer);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 2002u);

  pieces.clear();
  writeEscaped("ab\"cd\x80" "ef", writer);
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "\\\"", "cd", std::string(kFffd), "ef"}));
}

TEST(JsonEscape, QuotedFormsAgree) {
  const std::string_view text = "say \"hi\"\n\x01\xC3"sv;
  std::string written;
  writeQuoted([&](std::string_view piece) { written += piece; }, text);
  varnell::text::Buffer buffer;
  buffer.appendSlice("x:");
  appendQuoted(text, buffer);
  EXPECT_EQ(written, "\"say \\\"hi\\\"\\n\\u0001" + std::string(kFffd) + "\"");
  EXPECT_EQ(buffer.view(), "x:" + written);
}

// The escaping rule applied one byte at a time, with the UTF-8 rule of the
// text module.
std::string referenceEscape(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const auto b = static_cast<unsigned char>(in[0]);
    std::size_t step = 1;
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", b);
      out += hex;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (const std::size_t n = varnell::text::utf8SequenceLength(in); n > 1) {
      out += in.substr(0, n);
      step = n;
    } else {
      out += kFffd;
    }
    in.remove_prefix(step);
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = varnell::text::utf8SequenceLength(s);
    if (n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Random texts, mostly of the bytes that matter: the output matches the
// byte-at-a-time rule, the writer form gives the same bytes, nlohmann-json
// accepts it as a string and decodes it as unescapeString does, and valid
// UTF-8 comes back unchanged.
TEST(JsonEscape, RandomTextsGiveValidJson) {
  const std::string_view valid[] = {
      "a"sv, "Z"sv, " "sv, "/"sv, "\""sv, "\\"sv, "\n"sv, "\t"sv, "\x1b"sv, "\0"sv, "\x7f"sv,
      "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xF0\x9F\x98\x80"sv, "\xED\x9F\xBF"sv, "\xEE\x80\x80"sv,
      "\xEF\xBF\xBD"sv, "plain-ascii-run-"sv};
  const std::string_view invalid[] = {"\x80"sv, "\xC3"sv, "\xE2\x82"sv, "\xF0\x9F"sv, "\xFF"sv,
                                      "\xC0"sv, "\xED\xA0\x80"sv, "\xF4\x90"sv};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      if (round % 2 == 1 && rng() % 4 == 0) {
        in += invalid[rng() % std::size(invalid)];
      } else {
        in += valid[rng() % std::size(valid)];
      }
    }
    if (round % 7 == 0) {  // raw random bytes too
      for (int i = 0; i < 20; ++i) in += static_cast<char>(rng() & 0xFF);
    }
    const std::string out = escaped(in);
    ASSERT_EQ(out, referenceEscape(in)) << show(in);

    std::string written;
    writeEscaped(in, [&](std::string_view piece) { written += piece; });
    ASSERT_EQ(written, out);

    const auto parsed = nlohmann::json::parse("\"" + out + "\"", nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << show(in);
    ASSERT_TRUE(parsed.is_string());
    ASSERT_EQ(unescapeString(out), parsed.get<std::string>()) << show(in);
    if (isValidUtf8(in)) {
      ASSERT_EQ(unescapeString(out), in) << show(in);
    }
  }
}

// --------------------------------------------------------------- unescaping

TEST(JsonUnescape, Table) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {""sv, ""},
      {"plain"sv, "plain"},
      {"\\ud83d\\ude00"sv, "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00!"sv, "\xF0\x9F\x98\x80!"},
      {"\\ud83d"sv, std::string(kFffd)},                                  // high surrogate alone
      {"\\ud83dx"sv, std::string(kFffd) + "x"},
      {"\\ud83d\\u0041"sv, std::string(kFffd) + "A"},                     // partner is not a low surrogate
      {"\\ud83d\\ud83d\\ude00"sv, std::string(kFffd) + "\xF0\x9F\x98\x80"},
      {"\\ud83d\\ude0"sv, std::string(kFffd) + "\\ude0"},
      {"\\ude00"sv, std::string(kFffd)},                                  // lone low surrogate
      {"\\ude00\\ud83d"sv, std::string(kFffd) + std::string(kFffd)},
      {"\\u12"sv, "\\u12"},                                               // too short: kept as is
      {"\\u"sv, "\\u"},
      {"\\u12zz"sv, "\\u12zz"},
      {"\\uZZZZ"sv, "\\uZZZZ"},
      {"\\u\\n"sv, "\\u\n"},                                              // decoding goes on after the u
      {"\\q"sv, "q"},
      {"\\'"sv, "'"},
      {"abc\\"sv, "abc\\"},                                               // trailing backslash kept
      {"\\\\"sv, "\\"},
      {"\\\\u0041"sv, "\\u0041"},
      {"\\\"\\/\\\\\\b\\f\\n\\r\\t"sv, "\"/\\\b\f\n\r\t"},
      {"\\u0041BC"sv, "ABC"},
      {"\\u00e9\\u00C9"sv, "\xC3\xA9\xC3\x89"},
      {"\\u20AC"sv, "\xE2\x82\xAC"},
      {"\\u0000"sv, std::string("\0", 1)},
      {"\\u07ff\\u0800\\uffff"sv, "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\\udbff\\udfff"sv, "\xF4\x8F\xBF\xBF"},
      {"a\\nb\xC3\xA9"sv, "a\nb\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unescapeString(c.in), c.out) << show(c.in);
  }
}

// nlohmann-json writes everything beyond ASCII as \u escapes (surrogate pairs
// above the BMP); decoding its output gives the text back.
TEST(JsonUnescape, ReadsAsciiOnlyJson) {
  const std::string_view alphabet[] = {"a"sv, "\""sv, "\\"sv, "/"sv, "\b"sv, "\f"sv, "\x01"sv, "\x7f"sv,
                                       "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xEF\xBF\xBD"sv, "\xF0\x9F\x98\x80"sv,
                                       "\xF4\x8F\xBF\xBF"sv};
  std::mt19937 rng(7);
  for (int round = 0; round < 1000; ++round) {
    std::string in;
    const int count = static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) in += alphabet[rng() % std::size(alphabet)];
    const std::string dumped = nlohmann::json(in).dump(-1, ' ', true);
    ASSERT_EQ(unescapeString(std::string_view(dumped).substr(1, dumped.size() - 2)), in) << dumped;
  }
}

TEST(JsonUnescape, ParseHex4) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> out;
  };
  const Case cases[] = {
      {"0000"sv, 0},          {"ffFF"sv, 0xFFFF},      {"12ab"sv, 0x12AB},     {"09AF"sv, 0x09AF},
      {"12345"sv, 0x1234},    {"123"sv, std::nullopt}, {""sv, std::nullopt},   {"12g4"sv, std::nullopt},
      {" 123"sv, std::nullopt}, {"-123"sv, std::nullopt}, {"0x12"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHex4(c.in), c.out) << show(c.in);
  }
}

}  // namespace
