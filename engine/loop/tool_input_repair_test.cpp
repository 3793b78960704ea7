#include "engine/loop/tool_input_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/tools/admission.hpp"

namespace varnell::agent {
namespace {

struct RepairCase {
  const char* what;
  std::string input;
  std::optional<std::string> queued;  // nothing: queued unchanged
};

TEST(ToolInputRepair, EveryStepOnItsCase) {
  const std::vector<RepairCase> cases = {
      {"empty", "", "{}"},
      {"white space only", "  \t\r\n ", "{}"},
      {"None", "None", "{}"},
      {"null with white space", " null\n", "{}"},
      {"NULL is only given up on", "NULL", "{}"},
      {"NaN", "NaN", "{}"},
      {"fenced object", "```json\n{\"path\":\"a.txt\"}\n```", "{\"path\":\"a.txt\"}"},
      {"fenced scalar", "```\n\"hi\"\n```  ", "\"hi\""},
      {"fence never closed", "```json\n{\"a\":1}", "{\"a\":1}"},
      {"extra brace in array", "[{\"a\":1}},{\"b\":2}]", "[{\"a\":1},{\"b\":2}]"},
      {"two extra braces in array", "[{\"a\":1}} ,{\"b\":2}\n}]", "[{\"a\":1} ,{\"b\":2}\n]"},
      {"one stray closer", "{\"a\":[1,2]]}", "{\"a\":[1,2]}"},
      {"two stray closers", "{\"a\":[1,2]]]}", "{}"},
      {"prose around an object", "Here you go: {\"path\":\"src/a \\\"}\\\".cpp\"} done",
       "{\"path\":\"src/a \\\"}\\\".cpp\"}"},
      {"two documents", "{\"a\":1} {\"b\":2}", "{\"a\":1}"},
      {"trailing comma", "{\"a\":1,}", "{\"a\":1}"},
      {"trailing comma inside prose", "Call: {\"a\":[1,],} ok", "{\"a\":[1]}"},
      {"trailing commas before a bracket and a brace", "{\"a\":[1,2,], \"b\":3,\n}",
       "{\"a\":[1,2], \"b\":3\n}"},
      {"truncated array member", "{\"files\":[\"a\",\"b\"", "{\"files\":[\"a\",\"b\"]}"},
      {"truncated after a comma", "{\"a\":[1,{\"b\":2},", "{\"a\":[1,{\"b\":2}]}"},
      {"prose before a cut-off object", "Args: {\"a\":[1,2", "{\"a\":[1,2]}"},
      {"cut inside a string", "{\"a\":\"hel", "{}"},
      {"valid with white space", " \n {\"a\": [1, 2]}\t\r\n", std::nullopt},
      {"valid scalar", "42", std::nullopt},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RepairedToolInput result = repairToolInput("req", "toolu_1", "Read", c.input);
    EXPECT_EQ(result.repaired, c.queued.has_value());
    EXPECT_EQ(result.queued(c.input), c.queued.value_or(c.input));
  }
}

TEST(ToolInputRepair, LogsRedactedCutInputNeverTheRawText) {
  const std::string secret = "sk-ant-api03-QWERTYuiop1234567890asdfghJKLzxcvbnm";
  // The key sits across the 200-byte cut of the shown text.
  const std::string secretInput =
      "Run this:\n" + std::string(170, 'p') + " " + secret + "\n{\"command\":\"ls\"}";
  std::string accented = "x";
  for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";
  const std::string accentedInput = accented + "{\"a\":1}";

  const auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
        util::log::resetForTest();
        repairToolInput("req-1", "toolu_1", "Read", "```json\n{\"a\":1}\n```");
        repairToolInput("req-1", "toolu_2", "Bash", "NULL");
        repairToolInput("req-1", "toolu_3", "Read", " {\"a\":1} \n");  // valid: no line
        repairToolInput("req-2", "toolu_4", "Bash\nforged", secretInput);
        repairToolInput("req-2", "toolu_5", "Edit", accentedInput);
      });
  ASSERT_TRUE(child.exitedCleanly());

  EXPECT_EQ(child.text.find("QWERTY"), std::string::npos) << child.text;
  EXPECT_EQ(child.text.find("sk-ant"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("agent req=req-1]"), std::string::npos) << child.text;
  // No byte of the model's text breaks a line: every line is a log line.
  std::vector<std::string_view> lines;
  for (std::string_view rest = child.text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos);
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 5u) << child.text;
  for (std::string_view line : lines) EXPECT_TRUE(line.starts_with("\x1b[")) << line;

  const std::vector<std::string> messages = varnell::testing::loggedMessages(child.text);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "tool input repaired name=Read bytes=19 → 7: ```json\\n{\"a\":1}\\n```");
  EXPECT_EQ(messages[1], "tool args 无法 salvage,兜底 {}(原文 4 字节)");
  EXPECT_EQ(messages[2], "tool input repaired name=Bash bytes=4 → 2: NULL");

  const std::string secretHead = "tool input repaired name=Bash\\nforged bytes=" +
                                 std::to_string(secretInput.size()) + " → 16: Run this:\\n" +
                                 std::string(170, 'p') + " [REDACTED]";
  EXPECT_TRUE(messages[3].starts_with(secretHead)) << messages[3];
  EXPECT_LE(messages[3].size() - messages[3].find(": ") - 2, kRepairLogInputBytes);

  // 200 bytes would split the 100th "é": the cut stops before it.
  std::string shown = "x";
  for (int i = 0; i < 99; ++i) shown += "\xc3\xa9";
  EXPECT_EQ(messages[4], "tool input repaired name=Edit bytes=308 → 7: " + shown);
}

TEST(ToolInputRepair, ACutStringFallsBackToAnEmptyObjectWithTheWarning) {
  const std::string input = "{\"path\":\"src/ma";
  const auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
        util::log::resetForTest();
        const RepairedToolInput result = repairToolInput("req", "toolu_1", "Read", input);
        if (!result.repaired || result.text != "{}") ::_exit(3);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  const std::vector<std::string> messages = varnell::testing::loggedMessages(child.text);
  ASSERT_EQ(messages.size(), 2u) << child.text;
  EXPECT_EQ(messages[0], "tool args 无法 salvage,兜底 {}(原文 15 字节)");
  EXPECT_TRUE(messages[1].starts_with("tool input repaired name=Read bytes=15 → 2: ")) << messages[1];
}

// Repair, the arguments digest and admission read numbers alike: what the
// grammar allows, however large, passes all three untouched.
TEST(ToolInputRepair, NumbersReadAlikeByRepairDigestAndAdmission) {
  for (const char* input : {
           R"({"n":1e400})",
           R"({"n":-1E+999,"m":[1e-400,0.5]})",
           R"({"n":123456789012345678901234567890})",
           R"({"n":-0.0,"e":2E3})",
       }) {
    const RepairedToolInput repaired = repairToolInput("req", "toolu_1", "Read", input);
    EXPECT_FALSE(repaired.repaired) << input << " -> " << repaired.text;
    EXPECT_TRUE(tools::canonicalArgumentsDigest(input)) << input;
    const auto admitted = tools::validate::checkArgumentsJson(input, {});
    ASSERT_TRUE(std::holds_alternative<std::string>(admitted))
        << input << " -> " << std::get<tools::validate::RefusalText>(admitted).json;
    EXPECT_EQ(std::get<std::string>(admitted), input);
  }
}

}  // namespace
}  // namespace varnell::agent
