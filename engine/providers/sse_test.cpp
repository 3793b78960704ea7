#include "engine/providers/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace {

using namespace std::string_view_literals;
using varnell::Error;
using varnell::sse::BufferedReader;
using varnell::sse::ByteSource;
using varnell::sse::kMaxLineBytes;
using varnell::sse::LineClass;

// Hands out its runs of bytes in reads of at most `step` bytes, then the end
// of the input, or `failure` once `failAfter` bytes were given.
class RunSource : public ByteSource {
 public:
  struct Run {
    char byte;
    std::size_t count;
    std::string_view text;  // used instead of byte/count when not empty
  };

  RunSource(std::vector<Run> runs, std::size_t step) : runs_(std::move(runs)), step_(step) {}
  static RunSource text(std::string_view body, std::size_t step) {
    return RunSource({{0, 0, body}}, step);
  }
  void failAfter(std::size_t bytes) { failAfter_ = bytes; }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    EXPECT_FALSE(buffer.empty());
    if (given_ >= failAfter_) return std::unexpected(Error::ReadFailed);
    std::size_t want = std::min({buffer.size(), step_, failAfter_ - given_});
    std::size_t n = 0;
    while (n < want && run_ < runs_.size()) {
      const Run& run = runs_[run_];
      const std::size_t length = run.text.empty() ? run.count : run.text.size();
      const std::size_t take = std::min(want - n, length - offset_);
      if (run.text.empty()) {
        std::memset(buffer.data() + n, run.byte, take);
      } else {
        std::memcpy(buffer.data() + n, run.text.data() + offset_, take);
      }
      n += take;
      offset_ += take;
      if (offset_ == length) {
        ++run_;
        offset_ = 0;
      }
    }
    given_ += n;
    return n;
  }

 private:
  std::vector<Run> runs_;
  std::size_t step_;
  std::size_t run_ = 0;
  std::size_t offset_ = 0;
  std::size_t given_ = 0;
  std::size_t failAfter_ = static_cast<std::size_t>(-1);
};

// Every line of the body, taken one by one, with "<end>" or "<Error>" last.
std::vector<std::string> takeAll(ByteSource& source) {
  BufferedReader reader(source);
  varnell::text::Buffer longLine;
  std::vector<std::string> lines;
  for (;;) {
    auto line = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
    if (!line) {
      lines.push_back("<" + std::string(varnell::errorName(line.error())) + ">");
      return lines;
    }
    if (!*line) {
      lines.push_back("<end>");
      return lines;
    }
    lines.emplace_back(**line);
  }
}

TEST(SseTakeLine, SplitsLinesHoweverTheBodyArrives) {
  // Only a line feed ends a line: a carriage return before it stays part of
  // the line, one on its own does not split.
  constexpr std::string_view body =
      "event: message_start\ndata: {\"type\":\"ping\"}\r\n\r\n: comment\n\nnot\rsplit\nlast";
  const std::vector<std::string> expected = {
      "event: message_start", "data: {\"type\":\"ping\"}\r", "\r", ": comment", "", "not\rsplit",
      "last", "<end>"};
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 8192u}) {
    auto source = RunSource::text(body, step);
    EXPECT_EQ(takeAll(source), expected) << "reads of " << step;
  }
  auto empty = RunSource::text("", 5);
  EXPECT_EQ(takeAll(empty), std::vector<std::string>{"<end>"});
  auto onlyFeeds = RunSource::text("\n\n", 1);
  EXPECT_EQ(takeAll(onlyFeeds), (std::vector<std::string>{"", "", "<end>"}));
}

TEST(SseTakeLine, LinesBeyondTheBufferGoThroughTheLongLineBuffer) {
  // 8191 bytes and a line feed fill the 8 KiB buffer: taken in place. 8192
  // bytes do not fit and are copied; the line feed after them is dropped.
  RunSource source({{'a', 8191, {}}, {0, 0, "\n"}, {'b', 8192, {}}, {0, 0, "\nnext\n"},
                    {'c', 20000, {}}},
                   3000);
  BufferedReader reader(source);
  varnell::text::Buffer longLine;
  longLine.appendSlice("stale");

  auto first = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, std::string(8191, 'a'));
  EXPECT_NE((*first)->data(), longLine.data());
  EXPECT_EQ(longLine.view(), "stale");  // untouched by an in-place line

  auto second = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, std::string(8192, 'b'));
  EXPECT_EQ((*second)->data(), longLine.data());

  auto third = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, "next");

  // A long last line without a line feed, then the end.
  auto fourth = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ(**fourth, std::string(20000, 'c'));
  auto end = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A full buffer without a line feed is too long only when more input
// follows: at the end of the input it is the last line. A byte read to find
// that out is not lost.
TEST(SseReadLine, FullBufferAtTheEndIsTheLastLine) {
  struct Case {
    std::string_view body;
    std::size_t failAfter;
    std::vector<std::string> lines;  // "<StreamTooLong>" is followed by the line takeLine gives
  };
  constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  const std::vector<Case> cases = {
      {"12345678", kNever, {"12345678", "<end>"}},
      {"ab\n12345678", kNever, {"ab", "12345678", "<end>"}},
      {"1234567\n", kNever, {"1234567", "<end>"}},
      {"12345678\n", kNever, {"<StreamTooLong>", "12345678", "<end>"}},
      {"123456789", kNever, {"<StreamTooLong>", "123456789", "<end>"}},
      {"123456789\nz", kNever, {"<StreamTooLong>", "123456789", "z", "<end>"}},
      {"12345678", 8, {"<ReadFailed>"}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(c.body) + " in reads of " + std::to_string(step));
      auto source = RunSource::text(c.body, step);
      source.failAfter(c.failAfter);
      BufferedReader reader(source, 8);
      varnell::text::Buffer longLine;
      std::vector<std::string> lines;
      for (;;) {
        auto line = varnell::sse::readLine(reader);
        if (line && !*line) {
          lines.emplace_back("<end>");
          break;
        }
        if (line) {
          lines.emplace_back(**line);
          continue;
        }
        lines.push_back("<" + std::string(varnell::errorName(line.error())) + ">");
        if (line.error() != Error::StreamTooLong) break;
        EXPECT_EQ(reader.buffered().size(), 8u);  // the window is left as it was
        auto taken = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
        ASSERT_TRUE(taken && *taken);
        lines.emplace_back(**taken);
      }
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(SseTakeLine, SixteenMebibytesIsTheLongestLine) {
  {
    RunSource source({{'x', kMaxLineBytes, {}}, {0, 0, "\nafter\n"}}, 1 << 20);
    BufferedReader reader(source);
    varnell::text::Buffer longLine;
    auto line = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), kMaxLineBytes);
    auto next = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "after");
  }
  // One byte more is refused and logged with the request id.
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        RunSource source({{'x', kMaxLineBytes + 1, {}}, {0, 0, "\n"}}, 1 << 20);
        BufferedReader reader(source);
        varnell::text::Buffer longLine;
        auto line = varnell::sse::takeLine(reader, longLine, "openai", "0123456789ab"sv);
        if (line || line.error() != Error::StreamTooLong) std::_Exit(3);
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.status;
  EXPECT_NE(child.text.find("WARN openai req=0123456789ab]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("streamDelimiterLimit failed: StreamTooLong\n"), std::string::npos)
      << child.text;
}

TEST(SseTakeLine, ReadFailuresPassThroughOnBothPaths) {
  auto inPlace = RunSource::text("one\ntwo", 2);
  inPlace.failAfter(6);
  EXPECT_EQ(takeAll(inPlace), (std::vector<std::string>{"one", "<ReadFailed>"}));

  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        RunSource longLine({{'y', 9000, {}}}, 4096);
        longLine.failAfter(8500);
        if (takeAll(longLine) != std::vector<std::string>{"<ReadFailed>"}) std::_Exit(3);
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.status;
  EXPECT_NE(child.text.find("[WARN stream]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("streamDelimiterLimit failed: ReadFailed\n"), std::string::npos)
      << child.text;
}

TEST(SseTakeDelimited, StopsBeforeTheLineFeedWithinTheLimit) {
  struct Case {
    std::string_view body;
    std::size_t limit;
    bool writerRefuses;
    std::expected<std::size_t, Error> result;
    std::string_view written;
    std::string_view unread;  // what the reader still buffers
  };
  const Case cases[] = {
      {"abc\ndef", 10, false, 3, "abc", "\ndef"},
      {"abc", 10, false, 3, "abc", ""},
      {"", 10, false, 0, "", ""},
      {"abc\n", 3, false, std::unexpected(Error::StreamTooLong), "abc", "\n"},
      {"abc\n", 4, false, 3, "abc", "\n"},
      {"abc\n", 0, false, std::unexpected(Error::StreamTooLong), "", "abc\n"},
      {"abc\n", 10, true, std::unexpected(Error::WriteFailed), "", "abc\n"},
  };
  for (const Case& c : cases) {
    auto source = RunSource::text(c.body, 64);
    BufferedReader reader(source);
    if (!c.body.empty()) {
      ASSERT_TRUE(reader.fill());
    }
    std::string written;
    auto result = varnell::sse::takeDelimited(
        reader,
        [&](std::string_view bytes) {
          if (c.writerRefuses) return false;
          written.append(bytes);
          return true;
        },
        c.limit);
    EXPECT_EQ(result, c.result) << c.body << " limit " << c.limit;
    EXPECT_EQ(written, c.written) << c.body;
    EXPECT_EQ(reader.buffered(), c.unread) << c.body;
  }
}

TEST(SseParseLine, KeepAlivesAreCommentsPingsAndBlanksOnlyBlank) {
  const std::pair<std::string_view, LineClass> cases[] = {
      {"", LineClass::blank},
      {" \t\r\n ", LineClass::blank},
      {": keep-alive", LineClass::keep_alive},
      {"  :comment\r", LineClass::keep_alive},
      {"event: ping", LineClass::keep_alive},
      {"event:\tping \r", LineClass::keep_alive},
      {"data: {\"type\":\"ping\"}", LineClass::keep_alive},
      {"data:{\"type\": \"ping\"}\r", LineClass::keep_alive},
      {"event: message_start", LineClass::model_output},
      {"event: pinger", LineClass::model_output},
      {"data: [DONE]", LineClass::model_output},
      {"data:", LineClass::model_output},
      {"data: {\"type\":\"content_block_delta\"}", LineClass::model_output},
      {"data: \"ping\"", LineClass::model_output},
      {"id: 7", LineClass::model_output},
      {"retry: 100", LineClass::model_output},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(varnell::sse::parseLine(line), expected) << line;
  }
}

TEST(AnthropicEventType, NamesTheTopLevelType) {
  using varnell::anthropic::EventType;
  const std::pair<std::string_view, EventType> cases[] = {
      {R"({"type":"message_start","message":{}})", EventType::message_start},
      {R"({"type":"content_block_start"})", EventType::content_block_start},
      {R"({"type":"content_block_delta"})", EventType::content_block_delta},
      {R"({"type":"content_block_stop"})", EventType::content_block_stop},
      {R"({"type":"message_delta"})", EventType::message_delta},
      {R"({"type":"message_stop"})", EventType::message_stop},
      {R"({"type":"ping"})", EventType::ping},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", EventType::error},
      {R"({"type":"Ping"})", EventType::unknown},
      {R"({"delta":{"type":"ping"}})", EventType::unknown},
      {R"({"type":7})", EventType::unknown},
      {"[DONE]", EventType::unknown},
      {"", EventType::unknown},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(varnell::anthropic::eventType(data), expected) << data;
  }
}

struct ScanCase {
  std::string_view text;
  std::string_view key;
  std::optional<std::string_view> expected;
};

void checkScan(std::optional<std::string_view> (*scan)(std::string_view, std::string_view) noexcept,
               const char* name, std::initializer_list<ScanCase> cases) {
  for (const ScanCase& c : cases) {
    const auto got = scan(c.text, c.key);
    EXPECT_EQ(got, c.expected) << name << " of " << c.key << " in " << c.text;
    if (got && !got->empty()) {  // a view into the text, not a copy
      EXPECT_GE(got->data(), c.text.data());
      EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
    }
  }
}

constexpr std::optional<std::string_view> kNone = std::nullopt;

TEST(JsonScanLoose, FindKeyLoose) {
  checkScan(varnell::jsonscan::findKeyLoose, "findKeyLoose", {
      {R"({"a":"x","b":"y"})", "b", "y"sv},
      {R"({"a":"x\"y"})", "a", R"(x\"y)"sv},
      {R"({"a\"b":"v"})", R"(a\"b)", "v"sv},
      // Nested members are never visited: the second top-level "type" wins.
      {R"({"message":{"type":"inner"},"type":"outer"})", "type", "outer"sv},
      {R"({"list":[{"type":"inner"}],"type":"outer"})", "type", "outer"sv},
      {R"({"text":"{\"type\":\"in\"}","type":"outer"})", "type", "outer"sv},
      // A key whose value is an object or array ends the search.
      {R"({"type":{"a":1},"type":"later"})", "type", kNone},
      {R"({"type":[1]})", "type", kNone},
      // Scalars are trimmed of spaces and tabs; null is text.
      {R"({"n": 42 ,"m":1})", "n", "42"sv},
      {"{\"n\":\ttrue\t}", "n", "true"sv},
      {R"({"n":null})", "n", "null"sv},
      {R"({"n":1.5e3)", "n", "1.5e3"sv},
      {R"({"skip":5,"k":"v"})", "k", "v"sv},
      // Loose separators: blanks, line feeds, repeated commas and colons.
      {"\n {\n\"a\"::\t \"v\"}", "a", "v"sv},
      {R"({,,"a":1,,"b":2})", "b", "2"sv},
      {R"({"a" "v"})", "a", "v"sv},
      // What the scan cannot follow gives nothing.
      {"{\r\"a\":1}", "a", kNone},
      {R"({"a":1})", "b", kNone},
      {R"({"a":"unclosed)", "a", kNone},
      {R"({"a":{"x":1)", "b", kNone},
      {R"({"a)", "a", kNone},
      {R"({"a":)", "a", kNone},
      {"{", "a", kNone},
      {R"(["a","b"])", "a", kNone},
      {R"(x{"a":1})", "a", kNone},
      {"", "a", kNone},
  });
}

TEST(JsonScanLoose, FindObjectLoose) {
  checkScan(varnell::jsonscan::findObjectLoose, "findObjectLoose", {
      {R"({"e":{"a":1},"f":2})", "e", R"({"a":1})"sv},
      {R"({"e":[1,[2]],"f":2})", "e", "[1,[2]]"sv},
      // A string member of the key is passed over for a later object.
      {R"({"e":"text","e":{"b":2}})", "e", R"({"b":2})"sv},
      {R"({"n":3,"e":{"s":"}"}})", "e", R"({"s":"}"})"sv},
      // Brackets of the other kind do not count.
      {R"({"e":[{],"f":1})", "e", "[{]"sv},
      {R"({"e":{"a":[}]})", "e", R"({"a":[})"sv},
      {R"({"e":{"a":{"b":1})", "e", R"({"a":{"b":1})"sv},
      {R"({"x":{"e":{}},"e":[]})", "e", "[]"sv},
      {R"({"e":1})", "e", kNone},
      {R"({"e":1)", "f", kNone},
      {R"({"x":{"y":1)", "e", kNone},
      {R"(  [{"e":{}}])", "e", kNone},
  });
}

TEST(JsonScanLoose, ValueAfterKey) {
  const std::string longKey(252, 'k');
  const std::string longText = "{\"" + longKey + "\":\"v\"}";
  const std::string tooLongKey(253, 'k');
  const std::string tooLongText = "{\"" + tooLongKey + "\":\"v\"}";
  checkScan(varnell::jsonscan::valueAfterKey, "valueAfterKey", {
      {R"({"error":{"message":"deep"}})", "message", "deep"sv},
      {"{\"m\":\r\n\t \"v\\\"q\"}", "m", R"(v\"q)"sv},
      // Any depth: the first occurrence wins over a later top-level one; an
      // escaped key inside a string is not the pattern.
      {R"({"e":{"m":"inner"},"m":"outer"})", "m", "inner"sv},
      {R"({"text":"say \"m\":\"x\" ok"})", "m", kNone},
      // Only the first occurrence counts.
      {R"({"code":429,"error":{"code":"rate"}})", "code", kNone},
      {R"({"code" : "spaced"})", "code", kNone},
      {R"({"code":"unclosed)", "code", kNone},
      {R"({"code":)", "code", kNone},
      {longText, longKey, "v"sv},
      {tooLongText, tooLongKey, kNone},
  });
}

}  // namespace
