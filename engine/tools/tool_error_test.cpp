#include "engine/tools/tool_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace varnell::tools::validate {
namespace {

using Code = ToolErrorCode;
using Category = ToolErrorCategory;

TEST(ToolErrorJson, RendersTheExactText) {
  struct Case {
    std::string_view name;
    std::string_view detail;
    std::string_view json;
  };
  const Case cases[] = {
      {"NotRead", "", R"({"error":{"code":"not_read","category":"user_error","detail":"","recoverable":true}})"},
      {"ToolPolicyDenied", "Tool 'Bash' is outside the current execution policy",
       R"({"error":{"code":"permission_denied","category":"safety","detail":"Tool 'Bash' is outside the current execution policy","recoverable":false}})"},
      {"PermissionPromptUnanswered", "'Bash' did not run",
       R"({"error":{"code":"permission_denied","category":"safety","detail":"'Bash' did not run","recoverable":true}})"},
      {"InvalidArgumentsJson",
       "the arguments are not one well-formed JSON object; send the call again with a JSON object "
       "of the tool's parameters",
       R"({"error":{"code":"invalid_args","category":"user_error","detail":"the arguments are not one well-formed JSON object; send the call again with a JSON object of the tool's parameters","recoverable":true}})"},
      {"VerifierLeadsToolUnavailable", "x",
       R"({"error":{"code":"other","category":"system_error","detail":"x","recoverable":true}})"},
      {"ChildExecFailed", "x",
       R"({"error":{"code":"spawn_failed","category":"system_error","detail":"x","recoverable":false}})"},
      {"SpawnError", "x",
       R"({"error":{"code":"spawn_failed","category":"system_error","detail":"x","recoverable":true}})"},
      {"Aborted", "x",
       R"({"error":{"code":"aborted","category":"interrupted","detail":"x","recoverable":true}})"},
      {"ProjectRuleBlocked", "x",
       R"({"error":{"code":"project_rule_blocked","category":"safety","detail":"x","recoverable":false}})"},
      // Quote, backslash, line feed, tab, another control byte, a lone 0xFF
      // byte and a well-formed multi-byte character.
      {"StaleFile", "a\"b\\c\nd\te\x01" "f\xFFg\xC3\xA9",
       "{\"error\":{\"code\":\"stale_file\",\"category\":\"user_error\",\"detail\":"
       "\"a\\\"b\\\\c\\nd\\te\\u0001f\xEF\xBF\xBDg\xC3\xA9\",\"recoverable\":true}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolErrorJsonForName(c.name, c.detail), c.json) << c.name;
  }
}

TEST(ToolErrorJson, ClassifiesEveryRowAndTheFallbacks) {
  struct Group {
    ErrorClass errorClass;
    std::vector<std::string_view> names;
  };
  const Group groups[] = {
      {{Code::not_read, Category::user_error, true}, {"NotRead"}},
      {{Code::stale_file, Category::user_error, true}, {"StaleFile", "ExactRecoverySourceChanged"}},
      {{Code::permission_denied, Category::safety, false},
       {"CodeToolUnavailable", "PermissionDenied", "ToolPolicyDenied", "PreToolUseBlocked",
        "LearningTurnToolUnavailable", "LessonOutsideLearningTurn", "LessonBudgetSpent",
        "ReservedMemoryType"}},
      {{Code::permission_denied, Category::safety, true}, {"PermissionPromptUnanswered"}},
      {{Code::dangerous_command, Category::safety, false}, {"DangerousCommand"}},
      {{Code::project_rule_blocked, Category::safety, false},
       {"ProjectRuleBlocked", "ProjectRulesRequireSynchronousExecution",
        "ProjectRulesRequireSynchronousAgent", "ProjectExactEditNotAuthorized",
        "ProjectExactEditNativeUnavailable"}},
      {{Code::timeout, Category::system_error, true}, {"CodeTimeout", "Timeout"}},
      {{Code::aborted, Category::interrupted, true}, {"Aborted"}},
      {{Code::spawn_failed, Category::system_error, false}, {"ChildExecFailed"}},
      {{Code::spawn_failed, Category::system_error, true}, {"SpawnError"}},
      {{Code::working_dir_unavailable, Category::system_error, false},
       {"WorkingDirectoryUnavailable", "ChildChdirFailed"}},
      {{Code::path_traversal, Category::safety, false}, {"PathTraversal"}},
      {{Code::invalid_args, Category::user_error, true},
       {"JavaScriptError", "SourceTooLarge", "UnresolvedPromise", "AddedCodeComment",
        "ExactRecoveryReplaceAllForbidden", "DuplicateArgumentKey", "LessonHeaderMismatch",
        "LessonSupersedesUnknown", "ImageTooLarge", "McpServerNotFound"}},
      {{Code::unknown_tool, Category::user_error, true}, {"UnknownTool", "NoToolMatch"}},
      {{Code::io_error, Category::system_error, false}, {"McpOutcomeIndeterminate"}},
      {{Code::io_error, Category::system_error, true}, {"ArtifactPublishFailed"}},
      {{Code::file_not_found, Category::user_error, true},
       {"ExactRecoveryTargetUnavailable", "FileNotFound"}},
      {{Code::multiple_matches, Category::user_error, true}, {"MultipleMatches"}},
      {{Code::string_not_found, Category::user_error, true},
       {"StringNotFound", "ContextNotFound", "OldLinesNotFound"}},
      {{Code::no_op_edit, Category::user_error, true}, {"NoOpEdit"}},
      {{Code::required_first_pending, Category::user_error, true}, {"RequiredFirstPending"}},
      {{Code::capability_unsupported, Category::user_error, false}, {"PreviewFeatureDisabled"}},
      {{Code::capability_unsupported, Category::user_error, true},
       {"CodeExecutionUnavailable", "CodeSuspendUnsupported"}},
      {{Code::capability_unsupported, Category::system_error, false},
       {"NoMcpSessions", "FrontendCannotRender"}},
      {{Code::capability_unsupported, Category::system_error, true}, {"ImageInputUnsupported"}},
  };
  std::set<std::string_view> listed;
  for (const Group& group : groups) {
    for (std::string_view name : group.names) {
      EXPECT_EQ(classifyErrorName(name), group.errorClass) << name;
      listed.insert(name);
    }
  }
  // The table holds exactly these names, each once.
  std::set<std::string_view> inTable;
  for (const ErrorClassRow& row : errorClassTable()) {
    EXPECT_TRUE(inTable.insert(row.name).second) << "twice: " << row.name;
  }
  EXPECT_EQ(inTable, listed);
  EXPECT_EQ(errorClassTable().size(), 54u);

  const ErrorClass invalid{Code::invalid_args, Category::user_error, true};
  const ErrorClass other{Code::other, Category::system_error, true};
  const std::pair<std::string_view, ErrorClass> fallbacks[] = {
      {"InvalidArgumentsJson", invalid}, {"Invalid", invalid},       {"Empty", invalid},
      {"MissingContent", invalid},       {"EmptyPath", invalid},     {"InvalidCallTool", invalid},
      {"Inva", other},                   {"Miss", other},            {"", other},
      {"HostToolFatal", other},          {"invalidLower", other},    {"VerifierLeadsToolUnavailable", other},
  };
  for (const auto& [name, expected] : fallbacks) {
    EXPECT_EQ(classifyErrorName(name), expected) << name;
  }
}

TEST(ToolErrorJson, WriterFailureStopsTheRendering) {
  std::string written;
  int calls = 0;
  auto failing = [&](std::string_view piece) -> std::expected<void, Error> {
    if (++calls == 3) return std::unexpected(Error::WriteFailed);
    written += piece;
    return {};
  };
  const auto result =
      writeToolErrorJson({"detail", Code::timeout, Category::system_error, true}, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::WriteFailed);
  EXPECT_EQ(calls, 3);  // nothing is written after the failure
  EXPECT_EQ(written, R"({"error":{"code":")" "timeout");
}

TEST(RedactedArguments, ShowsSizesAndNamesButNoValues) {
  const std::string secret = R"({"file_path":"/a/b","content":"hunter2"})";
  EXPECT_EQ(redactedArguments(secret), "<redacted 40 bytes: file_path 6, content 9>");

  struct Case {
    std::string_view arguments;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "<redacted 0 bytes>"},
      {"not json", "<redacted 8 bytes>"},
      {"[1,2]", "<redacted 5 bytes>"},
      {"{}", "<redacted 2 bytes>"},
      {R"({"a":1)", "<redacted 6 bytes>"},         // cut off
      {R"({"a":1} x)", "<redacted 9 bytes>"},      // trailing bytes
      {R"({"a":[1,}]})", "<redacted 11 bytes>"},   // brackets that do not match
      {R"( { "a" : {"b":[1,"}]"]} , "c":null } )", "<redacted 37 bytes: a 14, c 4>"},
      {"{\"k\xC3\xA9 y\\\"\":true}", "<redacted 16 bytes: k???y\\\" 4>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactedArguments(c.arguments), c.expected) << c.arguments;
  }
}

TEST(RedactedArguments, StaysWithinTheLimit) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) many += ',';
    many += "\"member_" + std::to_string(i) + "\":\"value\"";
  }
  many += '}';
  const std::string shown = redactedArguments(many);
  EXPECT_LE(shown.size(), kRedactedArgumentsLimit);
  EXPECT_TRUE(shown.starts_with("<redacted " + std::to_string(many.size()) +
                                " bytes: member_0 7, member_1 7"))
      << shown;
  EXPECT_TRUE(shown.ends_with(", ...>")) << shown;
  EXPECT_EQ(shown.find("value"), std::string::npos);

  // A long member name is cut to 32 bytes.
  const std::string longName = "{\"" + std::string(100, 'n') + "\":1}";
  EXPECT_EQ(redactedArguments(longName), "<redacted 106 bytes: " + std::string(32, 'n') + " 1>");
}

}  // namespace
}  // namespace varnell::tools::validate
