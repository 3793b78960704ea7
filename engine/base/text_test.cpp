#include "engine/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using varnell::text::Buffer;
using varnell::text::concat;
using varnell::text::trimPartialUtf8Tail;
using varnell::text::truncateUtf8;
using varnell::text::utf8SequenceLength;
using varnell::text::utf8ValidPrefixLength;

using namespace std::string_view_literals;

// ---------------------------------------------------------------- tallies

TEST(TextTally, CountsAsciiAndCodePointsAndAddsUpAtAsciiSeams) {
  using varnell::text::Tally;
  struct Case {
    std::string_view text;
    Tally expected;
  };
  const Case cases[] = {
      {""sv, {0, 0, 0, true}},
      {"plain ascii, longer than eight"sv, {30, 30, 0, true}},
      {"h\xc3\xa9llo \xe6\x97\xa5\xf0\x9f\x98\x80!"sv, {15, 6, 3, true}},
      {"0123456789\xc3"sv, {11, 0, 0, false}},             // cut sequence at the end
      {"ab\xed\xa0\x80" "cdefghijkl"sv, {15, 0, 0, false}},  // a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varnell::text::tally(c.text), c.expected) << c.text;
  }
  // Parts that meet at ASCII bytes tally as their concatenation.
  Tally sum = varnell::text::tally("{\"t\":\"\xc3\xa9\"}");
  sum += varnell::text::tally(",");
  sum.addAscii(3);
  sum += varnell::text::tally("\xe6\x97\xa5x");
  EXPECT_EQ(sum, varnell::text::tally("{\"t\":\"\xc3\xa9\"},abc\xe6\x97\xa5x"));
  sum += varnell::text::tally("\xff");
  EXPECT_FALSE(sum.valid);
}

// ---------------------------------------------------------------- sequences

TEST(TextUtf8, SequenceLength) {
  struct Case {
    std::string_view text;
    std::size_t expected;
  };
  const Case cases[] = {
      {""sv, 0},
      {"A"sv, 1},
      {"\0x"sv, 1},
      {"\xC3\xA9x"sv, 2},                 // é
      {"\xE2\x82\xAC"sv, 3},              // €
      {"\xF0\x9F\x98\x80"sv, 4},          // 😀
      {"\xF4\x8F\xBF\xBF"sv, 4},          // U+10FFFF
      {"\xEF\xBF\xBD"sv, 3},              // U+FFFD
      {"\xC0\x80"sv, 1},                  // overlong NUL
      {"\xC1\xBF"sv, 1},                  // overlong
      {"\xE0\x80\xAF"sv, 1},              // overlong 3-byte
      {"\xF0\x80\x80\x80"sv, 1},          // overlong 4-byte
      {"\xED\xA0\x80"sv, 1},              // surrogate D800
      {"\xF4\x90\x80\x80"sv, 1},          // above U+10FFFF
      {"\xF5\x80\x80\x80"sv, 1},          // lead beyond F4
      {"\x80"sv, 1},                      // continuation as lead
      {"\xFF"sv, 1},
      {"\xC3"sv, 1},                      // cut short by the end
      {"\xE2\x82"sv, 1},
      {"\xE2\x82\x41"sv, 1},              // broken continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8SequenceLength(c.text), c.expected) << testing::PrintToString(std::string(c.text));
  }
}

TEST(TextUtf8, ValidPrefixLength) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {""sv, 5, 0},
      {"hello"sv, 3, 3},
      {"hello"sv, 99, 5},
      {"hello"sv, 0, 0},
      {"ab\xE2\x82\xAC"sv, 4, 2},          // would split the €
      {"ab\xE2\x82\xAC"sv, 3, 2},
      {"ab\xE2\x82\xAC"sv, 5, 5},
      {"\xF0\x9F\x98\x80"sv, 3, 0},
      {"ab\xE2\x82"sv, 10, 2},              // sequence runs past the end
      {"\xE2\x82\x41"sv, 3, 3},             // broken lead and stray continuation step singly
      {"\xE2\x82\x41"sv, 1, 1},
      {"\xC0\x80x"sv, 3, 3},                // ill-formed but complete: single steps
      {"a\xFF" "b"sv, 3, 3},
      {"\x80\x80"sv, 1, 1},
      {"\xC3\xA9\xC3\xA9"sv, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ValidPrefixLength(c.text, c.limit), c.expected)
        << testing::PrintToString(std::string(c.text)) << " limit " << c.limit;
  }
}

TEST(TextUtf8, PartialTail) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {""sv, std::nullopt},
      {"abc"sv, std::nullopt},
      {"ab\xE2\x82"sv, 2},
      {"ab\xE2"sv, 2},
      {"\xF0\x9F\x98"sv, 0},
      {"\xF0\x9F\x98\x80"sv, std::nullopt},
      {"x\xC3"sv, 1},
      {"ab\x80"sv, std::nullopt},              // stray continuation after ASCII
      {"\x80\x80"sv, std::nullopt},            // no lead byte at all
      {"a\xFF"sv, std::nullopt},               // invalid lead
      {"a\xF8\x80"sv, std::nullopt},
      {"\xE2\x82\xAC\x82"sv, std::nullopt},    // lead already covered
      {"\xE2\x82\xAC\xC3"sv, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimPartialUtf8Tail(c.text), c.expected) << testing::PrintToString(std::string(c.text));
  }
}

TEST(TextUtf8, Truncate) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view expected;
  };
  const Case cases[] = {
      {""sv, 5, ""sv},
      {"abc"sv, 0, ""sv},
      {"abc"sv, 2, "ab"sv},
      {"abc"sv, 3, "abc"sv},
      {"abc"sv, 50, "abc"sv},
      {"\xE2\x82\xAC"sv, 1, "\xE2\x82\xAC"sv},                 // first character kept whole
      {"\xE2\x82\xAC" "x"sv, 2, "\xE2\x82\xAC"sv},
      {"\xF0\x9F\x98\x80rest"sv, 3, "\xF0\x9F\x98\x80"sv},
      {"ab\xE2\x82\xAC"sv, 4, "ab"sv},
      {"ab\xE2\x82\xAC"sv, 5, "ab\xE2\x82\xAC"sv},
      {"\xE2\x82"sv, 1, ""sv},                                  // one incomplete sequence
      {"\xE2\x82"sv, 9, ""sv},
      {"\xC0\x80"sv, 1, "\xC0"sv},                              // ill-formed first: one byte
      {"ab\xE2\x82"sv, 9, "ab"sv},                              // incomplete tail dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateUtf8(c.text, c.limit), c.expected)
        << testing::PrintToString(std::string(c.text)) << " limit " << c.limit;
  }
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8SequenceLength(s);
    if (n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The eight-byte ASCII runs of the validity check meet every byte: a bad or
// good sequence at each offset of a longer text is judged as a byte-wise
// walk judges it.
TEST(TextUtf8, ValidityAtEveryOffset) {
  const std::string_view inserts[] = {"\xFF"sv, "\x80"sv, "\xC3\xA9"sv, "\xE2\x82"sv, "\xED\xA0\x80"sv,
                                      "\xF0\x9F\x98\x80"sv};
  for (std::string_view insert : inserts) {
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'a');
      text.insert(at, insert);
      EXPECT_EQ(varnell::text::isValidUtf8(text), isValidUtf8(text))
          << testing::PrintToString(std::string(insert)) << " at " << at;
    }
  }
  EXPECT_TRUE(varnell::text::isValidUtf8(std::string(4096, 'z')));
}

// Valid UTF-8 cut anywhere stays valid UTF-8, stays within the limit unless
// only the first character is kept, and is never empty for a non-empty text.
TEST(TextUtf8, TruncateKeepsValidTextValid) {
  const std::string_view pieces[] = {"a"sv, "\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xF0\x9F\x98\x80"sv, " "sv};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    const std::size_t limit = rng() % (text.size() + 3);
    const std::string_view cut = truncateUtf8(text, limit);
    ASSERT_TRUE(std::string_view(text).starts_with(cut));
    ASSERT_TRUE(isValidUtf8(cut)) << testing::PrintToString(text) << " limit " << limit;
    if (limit == 0 || text.empty()) {
      ASSERT_TRUE(cut.empty());
    } else {
      ASSERT_FALSE(cut.empty());
      ASSERT_TRUE(cut.size() <= limit || cut.size() == utf8SequenceLength(text));
      // Nothing more would have fitted.
      if (cut.size() < text.size() && cut.size() <= limit) {
        ASSERT_GT(cut.size() + utf8SequenceLength(std::string_view(text).substr(cut.size())), limit);
      }
    }
    EXPECT_EQ(trimPartialUtf8Tail(text), std::nullopt);
  }
}

// ------------------------------------------------------------------- buffer

TEST(TextBuffer, GrowsByHalfPlus128) {
  Buffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.append('a');
  EXPECT_EQ(buffer.capacity(), 1u + 0u + 128u);
  buffer.appendSlice(std::string(128, 'b'));  // exactly fills 129
  EXPECT_EQ(buffer.capacity(), 129u);
  buffer.append('c');  // needed 130
  EXPECT_EQ(buffer.capacity(), 130u + 65u + 128u);
  buffer.appendSlice(std::string(1000, 'd'));  // needed 1130
  EXPECT_EQ(buffer.capacity(), 1130u + 565u + 128u);
  buffer.ensureUnusedCapacity(10);  // fits: no change
  EXPECT_EQ(buffer.capacity(), 1823u);
  EXPECT_EQ(buffer.size(), 1130u);
  EXPECT_EQ(buffer.view(), "a" + std::string(128, 'b') + "c" + std::string(1000, 'd'));
}

TEST(TextBuffer, AppendsItsOwnBytesWhileGrowing) {
  Buffer buffer;
  buffer.appendSlice("0123456789");
  std::string expected = "0123456789";
  for (int i = 0; i < 8; ++i) {
    buffer.appendSlice(buffer.view());  // source lies in the storage being replaced
    expected += expected;
  }
  EXPECT_EQ(buffer.view(), expected);
}

TEST(TextBuffer, FailedGrowthLeavesBufferAsItWas) {
  Buffer buffer;
  buffer.appendSlice("keep");
  const std::size_t capacity = buffer.capacity();
  EXPECT_THROW(buffer.ensureUnusedCapacity(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  EXPECT_THROW(buffer.ensureUnusedCapacity(std::string().max_size()), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "keep");
  EXPECT_EQ(buffer.capacity(), capacity);
}

TEST(TextBuffer, ClearShrinkAndTake) {
  Buffer buffer;
  buffer.appendSlice("hello world");
  const std::size_t capacity = buffer.capacity();
  buffer.shrinkTo(5);
  EXPECT_EQ(buffer.view(), "hello");
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), capacity);
  buffer.appendSlice("again");
  EXPECT_EQ(buffer.take(), "again");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.append('x');  // usable after take
  EXPECT_EQ(buffer.view(), "x");
  EXPECT_EQ(buffer.capacity(), 129u);
}

TEST(TextBuffer, CopyAndMove) {
  Buffer original;
  original.appendSlice("0123456789");
  Buffer copy = original;
  EXPECT_EQ(copy.view(), "0123456789");
  EXPECT_EQ(copy.capacity(), original.capacity());
  copy.append('!');
  EXPECT_EQ(original.view(), "0123456789");

  Buffer moved = std::move(copy);
  EXPECT_EQ(moved.view(), "0123456789!");
  EXPECT_EQ(copy.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty and usable
  EXPECT_TRUE(copy.empty());
  copy.append('x');
  EXPECT_EQ(copy.view(), "x");

  copy = moved;
  EXPECT_EQ(copy.view(), "0123456789!");
  moved = std::move(original);
  EXPECT_EQ(moved.view(), "0123456789");
  EXPECT_EQ(original.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(TextBuffer, ShrinkPastTheEndStops) {
  Buffer buffer;
  buffer.appendSlice("ab");
  EXPECT_DEATH(buffer.shrinkTo(3), "shrinkTo");
}

TEST(TextConcat, JoinsInOrder) {
  EXPECT_EQ(concat("ab", "cd"), "abcd");
  EXPECT_EQ(concat("a", "", "b"), "ab");
  EXPECT_EQ(concat("1", "2", "3", "4", "5"), "12345");
  EXPECT_EQ(concat("", ""), "");
  EXPECT_EQ(concat("", "", "", "", ""), "");
  const std::string withNul("x\0y", 3);
  EXPECT_EQ(concat(withNul, withNul), std::string("x\0yx\0y", 6));
}

TEST(TextLowerHex, TwoDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(varnell::text::lowerHex(bytes), "000fa5ff");
  EXPECT_EQ(varnell::text::lowerHex({}), "");
}

}  // namespace

namespace varnell::text {
namespace {

TEST(TextBase64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
  // Inputs longer than one encoding piece come out as one stream.
  const std::string big(3 * 1024 * 1024 + 4, 'a');
  const std::string encoded = base64Encode(big);
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.substr(0, 8), "YWFhYWFh");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "YWFhYQ==");
  std::string appended = "x";
  appendBase64(appended, "foo");
  EXPECT_EQ(appended, "xZm9v");
}

}  // namespace
}  // namespace varnell::text
