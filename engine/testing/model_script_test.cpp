#include "engine/testing/model_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace varnell::testing {
namespace {

TEST(ModelScript, RefusesMalformedScriptsAndSaysWhere) {
  struct Case {
    std::string_view script;
    std::string_view mention;  // part of the problem text
  };
  const Case cases[] = {
      {"[", "not valid JSON"},
      {R"({"replies":[]})", "array"},
      {R"([{"contnet":[]}])", "\"contnet\""},
      {R"([{"content":[{"type":"text"}]}])", "\"text\" is missing"},
      {R"([{"content":[{"type":"tool_use","input":{}}]}])", "\"name\" is missing"},
      {R"([{"content":[{"type":"tool_use","name":"grep","input":[1]}]}])", "\"input\""},
      {R"([{"content":[{"type":"image"}]}])", "unknown block type"},
      {R"([{"usage":{"input_tokens":-1}}])", "input_tokens"},
      {R"([{"chunks":0}])", "chunks"},
      {R"([{"stall_after_events":2}])", "stall_ms"},
      {R"([{"error_event":{"message":"x"}}])", "\"type\" is missing"},
      {R"([{"status":200}])", "400 to 599"},
      {R"([{"status":529,"retry_after":true}])", "retry_after"},
      {R"([{"status":529,"retry_after":"1\r\nX: y"}])", "line break"},
      {R"([{"status":529,"content":[]}])", "\"content\""},
      {R"([{"hang_up":"slam"}])", "\"close\" or \"reset\""},
      {R"([{"hang_up":"close","status":529}])", "\"status\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string problem;
    const auto script = parseScript(c.script, problem);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), Error::InvalidArgument);
    EXPECT_NE(problem.find(c.mention), std::string::npos) << problem;
  }
  std::string problem;
  ASSERT_FALSE(parseScript(R"([{}, {"content":[{"type":"text","text":1}]}])", problem));
  EXPECT_TRUE(problem.starts_with("reply 1, block 0")) << problem;
}

TEST(ModelScript, FillsDefaults) {
  std::string problem;
  const auto script = parseScript(
      R"([{"content":[{"type":"tool_use","name":"grep"},{"type":"thinking","thinking":"hm"}]},
          {"content":[{"type":"text","text":"x"}]},
          {"status":429,"retry_after":3},
          {"hang_up":"reset"}])",
      problem);
  ASSERT_TRUE(script) << problem;
  ASSERT_EQ(script->replies.size(), 4u);
  EXPECT_EQ(script->replies[0].hangUp, ScriptReply::HangUp::none);
  EXPECT_EQ(script->replies[3].hangUp, ScriptReply::HangUp::reset);
  const ScriptReply& tool = script->replies[0];
  EXPECT_EQ(tool.stopReason, "tool_use");
  EXPECT_EQ(tool.content[0].inputJson, "{}");
  EXPECT_FALSE(tool.content[1].signature.empty());
  EXPECT_EQ(script->replies[1].stopReason, "end_turn");
  const ScriptReply& limited = script->replies[2];
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retryAfter, "3");
  EXPECT_EQ(limited.errorType, "rate_limit_error");
  EXPECT_EQ(limited.errorMessage, "scripted failure");
}

TEST(ModelScript, SplitsTextOnCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t pieces;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"", 3, {}},
      {"abc", 5, {"a", "b", "c"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"h\xc3\xa9llo", 2, {"h\xc3\xa9", "llo"}},
      // The cut would fall inside the three bytes of the check mark.
      {"ab\xe2\x9c\x93", 2, {"ab\xe2\x9c\x93"}},
      {"\xe2\x9c\x93\xe2\x9c\x93", 2, {"\xe2\x9c\x93", "\xe2\x9c\x93"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitText(c.text, c.pieces), c.expected);
  }
}

TEST(ModelScript, StreamPausesAfterTheFirstDeltaUnlessTold) {
  std::string problem;
  const auto script = parseScript(
      R"([{"content":[{"type":"text","text":"abcdef"}],"stall_ms":5,"ping":true},
          {"stall_ms":5},
          {"content":[{"type":"text","text":"abcdef"}],"stall_ms":5,"stall_after_events":99}])",
      problem);
  ASSERT_TRUE(script) << problem;
  const RenderedStream first = renderStream(script->replies[0], ReplyContext{1, "duvide-haiku-4"});
  ASSERT_EQ(first.stallAfter, 4u);  // message_start, ping, content_block_start, one delta
  EXPECT_TRUE(first.events[first.stallAfter - 1].starts_with("event: content_block_delta\n"));
  EXPECT_EQ(renderStream(script->replies[1], ReplyContext{2, "duvide-haiku-4"}).stallAfter, 1u);
  const RenderedStream last = renderStream(script->replies[2], ReplyContext{3, "duvide-haiku-4"});
  EXPECT_EQ(last.stallAfter, last.events.size());
}

}  // namespace
}  // namespace varnell::testing
