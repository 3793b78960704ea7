#include "engine/tools/argument_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::tools::exec {
namespace {

TEST(ArgumentChecks, FirstMissingRequiredArgumentFollowsTheRequiredList) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"Write", "{}", Error::MissingFilePath},  // the list's first entry
      {"Write", R"({"file_path":"a"})", Error::MissingContent},
      {"Write", R"({"content":"x","file_path":"a"})", std::nullopt},
      {"Write", R"({"file_path":null,"content":1})", std::nullopt},  // presence, not kind
      {"Edit", R"({"file_path":"a","old_string":"x"})", Error::MissingNewString},
      {"Edit", R"({"file_path":"a","new_string":"x"})", Error::MissingOldString},
      {"Bash", R"({"timeout":5})", Error::MissingCommand},
      {"Read", R"({"nested":{"file_path":"a"}})", Error::MissingFilePath},  // top level only
      {"Read", "not json", Error::MissingFilePath},
      {"FindSymbol", "{}", Error::MissingRequiredField},  // "name" has no error of its own
      {"mcp__server__tool", "{}", std::nullopt},          // no built-in record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstMissingRequiredArgument(c.tool, c.arguments), c.expected)
        << c.tool << " " << c.arguments;
  }
}

TEST(ArgumentChecks, MissingParameterNamesHaveTheirOwnErrors) {
  const std::pair<std::string_view, Error> rows[] = {
      {"file_path", Error::MissingFilePath},       {"path", Error::MissingPath},
      {"command", Error::MissingCommand},          {"pattern", Error::MissingPattern},
      {"content", Error::MissingContent},          {"old_string", Error::MissingOldString},
      {"new_string", Error::MissingNewString},     {"prompt", Error::MissingPrompt},
      {"prompt_template", Error::MissingPromptTemplate}, {"subject", Error::MissingSubject},
      {"description", Error::MissingDescription},  {"taskId", Error::MissingTaskId},
      {"agent_job_id", Error::MissingAgentJobId},  {"query", Error::MissingQuery},
      {"url", Error::MissingUrl},                  {"items", Error::MissingItems},
      {"artifact_id", Error::MissingArtifactId},   {"name", Error::MissingRequiredField},
      {"task_id", Error::MissingRequiredField},    {"", Error::MissingRequiredField},
  };
  for (const auto& [name, error] : rows) EXPECT_EQ(missingArgumentError(name), error) << name;
}

TEST(ArgumentChecks, KindsAreJudgedByTheFirstByte) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    bool passes;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":"a","offset":"10"})", false},
      {"Read", R"({"file_path":"a","offset":10})", true},
      {"Read", R"({"file_path":"a","offset":-3})", true},
      {"Read", R"({"file_path":"a","limit":1.5})", true},
      {"Read", R"({"file_path":7})", false},
      {"Read", R"({"file_path":"a","extra":[1]})", true},  // not in the table
      {"Write", R"({"file_path":"a","content":{"x":1}})", false},
      {"Edit", R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":"true"})", false},
      {"Edit", R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":false})", true},
      {"Edit", R"({"file_path":"a","old_string":"x","new_string":"y"})", true},
      {"Bash", R"({"command":"ls","timeout":null})", false},
      {"Bash", R"({"command":"ls","run_in_background":1})", false},
      {"Grep", R"({"pattern":"x","path":5})", false},
      {"Glob", R"({"pattern":"x","path":5})", false},
      {"Glob", R"({"pattern":["x"]})", false},
      {"NotebookEdit", R"({"notebook_path":5})", true},  // no kind table
  };
  for (const Case& c : cases) {
    const auto error = checkArgumentTypes(c.tool, c.arguments);
    if (c.passes) {
      EXPECT_FALSE(error) << c.tool << " " << c.arguments;
    } else {
      EXPECT_EQ(error, Error::InvalidFieldType) << c.tool << " " << c.arguments;
    }
  }
  EXPECT_EQ(jsonKindOf(""), JsonKind::unknown);
  EXPECT_EQ(jsonKindOf("+1"), JsonKind::unknown);
  EXPECT_EQ(jsonKindOf("nope"), JsonKind::null);
}

TEST(ArgumentChecks, InvalidArgumentsResultAndItsLogLine) {
  varnell::testing::expectInFreshProcess([](varnell::testing::Scenario& s) {
    // A start in the future makes a negative duration, written as 0.
    const InvalidArguments result = invalidArgumentsResult(
        "Write", Error::MissingContent, std::numeric_limits<std::uint64_t>::max(), "req000000001");
    s.check(result.durationMs == 0, "duration");
    s.check(result.resultText ==
                R"({"error":{"code":"invalid_args","category":"user_error","detail":"Write failed with MissingContent","recoverable":true}})",
            result.resultText);
    return std::vector<std::string>{
        "tool.exec INVALID-ARGS name=Write code=MissingContent duration_ms=0"};
  });
}

}  // namespace
}  // namespace varnell::tools::exec
