#include "engine/files/read_shaping.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/files/text_testing.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::read {
namespace {

using files::testing::linesOf;
using varnell::testing::TempDir;
using varnell::testing::writeText;

const std::string kPagingHead =
    "\n\xE2\x80\xA6 [output truncated at 102400 bytes to protect the context window. To continue, "
    "Read this file again with offset=";
const std::string kSingleLine =
    "\n\xE2\x80\xA6 [output truncated: this content is a single line longer than 102400 bytes (each "
    "line is also per-line-truncated). offset paging can't advance within one line \xE2\x80\x94 use a "
    "workspace text search if available.]";

std::string numbered(std::string_view bytes, std::uint64_t first = 1) {
  auto out = numberLines(bytes, first);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

TEST(NumberLines, CatDashNFormat) {
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t first;
    std::string expected;
  };
  const Case cases[] = {
      {"three lines, no final feed", "a\nb\nc", 1, "     1\ta\n     2\tb\n     3\tc"},
      {"final feed adds no line", "a\n", 1, "     1\ta\n"},
      {"empty lines count", "\n\nx", 1, "     1\t\n     2\t\n     3\tx"},
      {"carriage return stays", "a\r\nb", 1, "     1\ta\r\n     2\tb"},
      {"empty input", "", 1, ""},
      {"from a later line", "a\nb", 99999, " 99999\ta\n100000\tb"},
      {"seven digits unpadded", "a", 1000000, "1000000\ta"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered(c.input, c.first), c.expected) << c.name;
}

TEST(NumberLines, LongLinesAreCutAtACharacterBoundaryWithTheMarker) {
  const std::string marker(kLineMarker);
  ASSERT_EQ(marker.size(), 21u);
  const std::string exact(2000, 'a');
  EXPECT_EQ(numbered(exact), "     1\t" + exact);
  EXPECT_EQ(numbered(std::string(2001, 'a') + "\n"), "     1\t" + exact + marker + "\n");
  // The 2000th byte starts a two-byte character: the cut falls before it.
  const std::string split = std::string(1999, 'a') + "\xC3\xA9";
  EXPECT_EQ(numbered(split), "     1\t" + std::string(1999, 'a') + marker);
}

TEST(CapText, CutsAtTheLastLineFeedWithinTheCap) {
  const std::string exact = linesOf(1024, 100);  // 102,400 bytes
  CappedText whole = capText(exact);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text.size(), exact.size());

  const std::string over = exact + "z";
  CappedText cut = capText(over);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text.size(), 102400u);
  EXPECT_EQ(cut.text.data(), over.data());  // a prefix, not a copy

  // No line feed in the first 102,400 bytes: the longest prefix that keeps
  // every character whole.
  const std::string wide = std::string(102399, 'a') + "\xE2\x82\xAC" + "tail";
  CappedText noFeed = capText(wide);
  EXPECT_TRUE(noFeed.truncated);
  EXPECT_EQ(noFeed.text.size(), 102399u);
}

TEST(ShapeSelection, NoticesNameTheFirstLineNotShown) {
  // 1000-byte lines from line 101: 102 whole lines fit, the next is 203.
  const std::string selection = linesOf(2000, 1000);
  auto shaped = shapeSelection(selection, 101);
  ASSERT_TRUE(shaped.has_value());
  EXPECT_TRUE(shaped->starts_with("   101\t1:xxx"));
  EXPECT_NE(shaped->find("\n   202\t102:"), std::string::npos);
  EXPECT_EQ(shaped->find("   203\t"), std::string::npos);
  EXPECT_TRUE(shaped->ends_with(kPagingHead + "203 (and an optional limit).]"));

  // A first line of 200,000 bytes: one cut line and the single-line notice.
  const std::string longLine = std::string(200000, 'q') + "\nnext\n";
  auto single = shapeSelection(longLine, 1);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, "     1\t" + std::string(2000, 'q') + std::string(kLineMarker) + kSingleLine);

  EXPECT_EQ(*appendPagingNotice("x", 7), "x" + kPagingHead + "7 (and an optional limit).]");
  EXPECT_EQ(*appendSingleLineNotice("x"), "x" + kSingleLine);
}

class StreamingRead : public ::testing::Test {
 protected:
  std::string stream(const std::string& content, std::uint64_t offset, std::uint64_t limit) {
    const std::string path = dir_ / "big.txt";
    writeText(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto out = readRangeStreaming(context_, path, fd, 77, content.size(), offset, limit);
    ::close(fd);
    EXPECT_TRUE(out.has_value());
    return out ? *out : "<error>";
  }
  // What the in-memory path gives for the same lines.
  static std::string inMemory(const std::string& content, std::uint64_t offset, std::uint64_t limit) {
    std::size_t start = 0;
    for (std::uint64_t line = 1; line < offset; ++line) start = content.find('\n', start) + 1;
    std::size_t end = start;
    for (std::uint64_t n = 0; n < limit && end < content.size(); ++n) {
      const std::size_t feed = content.find('\n', end);
      end = feed == std::string::npos ? content.size() : feed + 1;
    }
    return *shapeSelection(std::string_view(content).substr(start, end - start), offset);
  }

  TempDir dir_;
  ReadTracker tracker_;
  tools::ToolContext context_ = [this] {
    tools::ToolContext c;
    c.readTracker = &tracker_;
    return c;
  }();
};

TEST_F(StreamingRead, EqualsTheInMemoryShapingOfTheSameLines) {
  const std::string content = linesOf(12 * 1024 * 1024 / 80, 80);  // 12 MiB
  struct Case {
    std::uint64_t offset, limit;
  };
  for (const Case c : {Case{1, 10}, Case{5000, 2000}, Case{100000, 3000}, Case{157286, 5},
                       Case{157200, 1000}}) {
    EXPECT_EQ(stream(content, c.offset, c.limit), inMemory(content, c.offset, c.limit))
        << c.offset << "+" << c.limit;
  }
  const ReadTracker::Lookup seen = tracker_.lookup(dir_ / "big.txt");
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.stamp.contentHash, 0u);
  EXPECT_EQ(seen.stamp.mtime, 77);
}

TEST_F(StreamingRead, EmptyRangesRecordNothingAndLongFirstLinesGetTheSingleLineNotice) {
  EXPECT_EQ(stream("a\nb\n", 3, 10), "");
  EXPECT_EQ(stream("a\nb\n", 1, 0), "");
  EXPECT_FALSE(tracker_.lookup(dir_ / "big.txt").found);

  const std::string content = "one\n" + std::string(150000, 'w') + "\nthree\n";
  EXPECT_EQ(stream(content, 2, 5), inMemory(content, 2, 5));
  EXPECT_EQ(stream(content, 2, 5), "     2\t" + std::string(2000, 'w') + std::string(kLineMarker) + kSingleLine);
}

}  // namespace
}  // namespace varnell::files::read
