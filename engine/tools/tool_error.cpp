#include "engine/tools/tool_error.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/panic.hpp"

namespace varnell::tools::validate {
namespace {

using Code = ToolErrorCode;
using Category = ToolErrorCategory;

constexpr ErrorClass kNotRead{Code::not_read, Category::user_error, true};
constexpr ErrorClass kStaleFile{Code::stale_file, Category::user_error, true};
constexpr ErrorClass kDenied{Code::permission_denied, Category::safety, false};
constexpr ErrorClass kUnanswered{Code::permission_denied, Category::safety, true};
constexpr ErrorClass kDangerous{Code::dangerous_command, Category::safety, false};
constexpr ErrorClass kProjectRule{Code::project_rule_blocked, Category::safety, false};
constexpr ErrorClass kTimeout{Code::timeout, Category::system_error, true};
constexpr ErrorClass kAborted{Code::aborted, Category::interrupted, true};
constexpr ErrorClass kSpawnFatal{Code::spawn_failed, Category::system_error, false};
constexpr ErrorClass kSpawn{Code::spawn_failed, Category::system_error, true};
constexpr ErrorClass kWorkingDir{Code::working_dir_unavailable, Category::system_error, false};
constexpr ErrorClass kTraversal{Code::path_traversal, Category::safety, false};
constexpr ErrorClass kInvalidArgs{Code::invalid_args, Category::user_error, true};
constexpr ErrorClass kUnknownTool{Code::unknown_tool, Category::user_error, true};
constexpr ErrorClass kIoFatal{Code::io_error, Category::system_error, false};
constexpr ErrorClass kIo{Code::io_error, Category::system_error, true};
constexpr ErrorClass kNotFound{Code::file_not_found, Category::user_error, true};
constexpr ErrorClass kMultiple{Code::multiple_matches, Category::user_error, true};
constexpr ErrorClass kStringNotFound{Code::string_not_found, Category::user_error, true};
constexpr ErrorClass kNoOp{Code::no_op_edit, Category::user_error, true};
constexpr ErrorClass kRequiredFirst{Code::required_first_pending, Category::user_error, true};
constexpr ErrorClass kUnsupportedUser{Code::capability_unsupported, Category::user_error, false};
constexpr ErrorClass kUnsupportedUserRetry{Code::capability_unsupported, Category::user_error,
                                           true};
constexpr ErrorClass kUnsupportedSystem{Code::capability_unsupported, Category::system_error,
                                        false};
constexpr ErrorClass kUnsupportedSystemRetry{Code::capability_unsupported,
                                             Category::system_error, true};
constexpr ErrorClass kFallbackInvalid{Code::invalid_args, Category::user_error, true};
constexpr ErrorClass kFallbackOther{Code::other, Category::system_error, true};

constexpr std::array<ErrorClassRow, 54> kTable{{
    {"NotRead", kNotRead},
    {"StaleFile", kStaleFile},
    {"ExactRecoverySourceChanged", kStaleFile},
    {"CodeToolUnavailable", kDenied},
    {"PermissionDenied", kDenied},
    {"ToolPolicyDenied", kDenied},
    {"PreToolUseBlocked", kDenied},
    {"LearningTurnToolUnavailable", kDenied},
    {"LessonOutsideLearningTurn", kDenied},
    {"LessonBudgetSpent", kDenied},
    {"ReservedMemoryType", kDenied},
    {"PermissionPromptUnanswered", kUnanswered},
    {"DangerousCommand", kDangerous},
    {"ProjectRuleBlocked", kProjectRule},
    {"ProjectRulesRequireSynchronousExecution", kProjectRule},
    {"ProjectRulesRequireSynchronousAgent", kProjectRule},
    {"ProjectExactEditNotAuthorized", kProjectRule},
    {"ProjectExactEditNativeUnavailable", kProjectRule},
    {"CodeTimeout", kTimeout},
    {"Timeout", kTimeout},
    {"Aborted", kAborted},
    {"ChildExecFailed", kSpawnFatal},
    {"SpawnError", kSpawn},
    {"WorkingDirectoryUnavailable", kWorkingDir},
    {"ChildChdirFailed", kWorkingDir},
    {"PathTraversal", kTraversal},
    {"JavaScriptError", kInvalidArgs},
    {"SourceTooLarge", kInvalidArgs},
    {"UnresolvedPromise", kInvalidArgs},
    {"AddedCodeComment", kInvalidArgs},
    {"ExactRecoveryReplaceAllForbidden", kInvalidArgs},
    {"DuplicateArgumentKey", kInvalidArgs},
    {"LessonHeaderMismatch", kInvalidArgs},
    {"LessonSupersedesUnknown", kInvalidArgs},
    {"ImageTooLarge", kInvalidArgs},
    {"McpServerNotFound", kInvalidArgs},
    {"UnknownTool", kUnknownTool},
    {"NoToolMatch", kUnknownTool},
    {"McpOutcomeIndeterminate", kIoFatal},
    {"ArtifactPublishFailed", kIo},
    {"ExactRecoveryTargetUnavailable", kNotFound},
    {"FileNotFound", kNotFound},
    {"MultipleMatches", kMultiple},
    {"StringNotFound", kStringNotFound},
    {"ContextNotFound", kStringNotFound},
    {"OldLinesNotFound", kStringNotFound},
    {"NoOpEdit", kNoOp},
    {"RequiredFirstPending", kRequiredFirst},
    {"PreviewFeatureDisabled", kUnsupportedUser},
    {"CodeExecutionUnavailable", kUnsupportedUserRetry},
    {"CodeSuspendUnsupported", kUnsupportedUserRetry},
    {"NoMcpSessions", kUnsupportedSystem},
    {"FrontendCannotRender", kUnsupportedSystem},
    {"ImageInputUnsupported", kUnsupportedSystemRetry},
}};

// Indexed by the code's value.
constexpr std::array<std::string_view, 20> kCodeNames{
    "not_read",       "stale_file",       "permission_denied",      "dangerous_command",
    "project_rule_blocked", "timeout",    "aborted",                "spawn_failed",
    "working_dir_unavailable", "path_traversal", "invalid_args",    "unknown_tool",
    "io_error",       "file_not_found",   "multiple_matches",       "string_not_found",
    "no_op_edit",     "required_first_pending", "capability_unsupported", "other",
};

constexpr std::array<std::string_view, 4> kCategoryNames{"user_error", "system_error", "safety",
                                                         "interrupted"};

}  // namespace

std::string_view codeName(ToolErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  if (index >= kCodeNames.size()) panic("tool error code out of range");
  return kCodeNames[index];
}

std::string_view categoryName(ToolErrorCategory category) {
  const auto index = static_cast<std::size_t>(category);
  if (index >= kCategoryNames.size()) panic("tool error category out of range");
  return kCategoryNames[index];
}

std::span<const ErrorClassRow> errorClassTable() noexcept { return kTable; }

ErrorClass classifyErrorName(std::string_view errorName) noexcept {
  for (const ErrorClassRow& row : kTable) {
    if (row.name == errorName) return row.errorClass;
  }
  if (errorName.starts_with("Missing") || errorName.starts_with("Empty") ||
      errorName.starts_with("Invalid")) {
    return kFallbackInvalid;
  }
  return kFallbackOther;
}

std::expected<void, Error> writeToolErrorJson(const ToolError& error,
                                              const ToolErrorWriter& writer) {
  const std::string_view code = codeName(error.code);
  const std::string_view category = categoryName(error.category);
  std::optional<Error> failure;
  auto put = [&](std::string_view piece) {
    if (failure) return;
    if (auto written = writer(piece); !written) failure = written.error();
  };
  put(R"({"error":{"code":")");
  put(code);
  put(R"(","category":")");
  put(category);
  put(R"(","detail":)");
  if (!failure) json::writeQuoted(put, error.detail);
  put(R"(,"recoverable":)");
  put(error.recoverable ? "true" : "false");
  put("}}");
  if (failure) return std::unexpected(*failure);
  return {};
}

std::string toolErrorJsonAlloc(const ToolError& error) {
  std::string out;
  out.reserve(error.detail.size() + 96);
  (void)writeToolErrorJson(error, [&out](std::string_view piece) -> std::expected<void, Error> {
    out += piece;
    return {};
  });
  return out;
}

std::string toolErrorJsonForName(std::string_view errorName, std::string_view detail) {
  const ErrorClass errorClass = classifyErrorName(errorName);
  return toolErrorJsonAlloc({detail, errorClass.code, errorClass.category, errorClass.recoverable});
}

namespace {

constexpr std::size_t kNoEnd = std::string_view::npos;
constexpr std::size_t kRedactedNameLimit = 32;

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  return at;
}

// The position after the string that opens at `at`; npos when it never ends.
std::size_t skipString(std::string_view text, std::size_t at) noexcept {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return kNoEnd;
}

// The position after the value that starts at `at`; npos when it is cut off
// or its brackets do not match. Scalars are not checked further.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNoEnd;
  const char first = text[at];
  if (first == '"') return skipString(text, at);
  if (first == '{' || first == '[') {
    std::string closers;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skipString(text, at);
        if (at == kNoEnd) return kNoEnd;
        continue;
      }
      if (c == '{' || c == '[') {
        closers.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c) return kNoEnd;
        closers.pop_back();
        if (closers.empty()) return at + 1;
      }
      ++at;
    }
    return kNoEnd;
  }
  const std::size_t start = at;
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !isJsonSpace(text[at])) {
    ++at;
  }
  return at == start ? kNoEnd : at;
}

std::string printableName(std::string_view raw) {
  std::string name;
  for (const char c : raw.substr(0, kRedactedNameLimit)) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(byte >= 0x21 && byte <= 0x7e ? c : '?');
  }
  return name;
}

// "<name> <value bytes>" per top-level member; nothing when the text is not
// one well-formed object.
std::optional<std::vector<std::string>> memberSizes(std::string_view text) {
  std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skipSpace(text, at + 1);
  std::vector<std::string> members;
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t keyEnd = skipString(text, at);
      if (keyEnd == kNoEnd) return std::nullopt;
      const std::string_view key = text.substr(at + 1, keyEnd - at - 2);
      at = skipSpace(text, keyEnd);
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      at = skipSpace(text, at + 1);
      const std::size_t valueEnd = skipValue(text, at);
      if (valueEnd == kNoEnd) return std::nullopt;
      members.push_back(printableName(key) + " " + std::to_string(valueEnd - at));
      at = skipSpace(text, valueEnd);
      if (at < text.size() && text[at] == ',') {
        at = skipSpace(text, at + 1);
        continue;
      }
      if (at < text.size() && text[at] == '}') {
        ++at;
        break;
      }
      return std::nullopt;
    }
  }
  if (skipSpace(text, at) != text.size()) return std::nullopt;
  return members;
}

}  // namespace

std::string redactedArguments(std::string_view arguments) {
  std::string out = "<redacted " + std::to_string(arguments.size()) + " bytes";
  const auto members = memberSizes(arguments);
  if (!members || members->empty()) return out + ">";
  constexpr std::string_view kCut = ", ...>";
  out += ':';
  std::size_t full = out.size() + 1;
  for (const std::string& member : *members) full += member.size() + 2;
  full -= 1;  // the first member has a blank, not ", "
  const bool cut = full > kRedactedArgumentsLimit;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const std::string_view separator = i == 0 ? " " : ", ";
    const std::string& member = (*members)[i];
    if (cut && out.size() + separator.size() + member.size() + kCut.size() >
                   kRedactedArgumentsLimit) {
      out += i == 0 ? std::string_view(" ...>") : kCut;
      return out;
    }
    out += separator;
    out += member;
  }
  out += '>';
  return out;
}

}  // namespace varnell::tools::validate
