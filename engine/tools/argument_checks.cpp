#include "engine/tools/argument_checks.hpp"

#include <span>

#include "engine/base/clock.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/tools/registry.hpp"
#include "engine/tools/unknown_tool.hpp"

namespace varnell::tools::exec {
namespace {

struct MissingRow {
  std::string_view parameter;
  Error error;
};

constexpr MissingRow kMissingErrors[] = {
    {"file_path", Error::MissingFilePath},
    {"path", Error::MissingPath},
    {"command", Error::MissingCommand},
    {"pattern", Error::MissingPattern},
    {"content", Error::MissingContent},
    {"old_string", Error::MissingOldString},
    {"new_string", Error::MissingNewString},
    {"prompt", Error::MissingPrompt},
    {"prompt_template", Error::MissingPromptTemplate},
    {"subject", Error::MissingSubject},
    {"description", Error::MissingDescription},
    {"taskId", Error::MissingTaskId},
    {"agent_job_id", Error::MissingAgentJobId},
    {"query", Error::MissingQuery},
    {"url", Error::MissingUrl},
    {"items", Error::MissingItems},
    {"artifact_id", Error::MissingArtifactId},
};

struct KindRow {
  std::string_view argument;
  JsonKind kind;
};

constexpr KindRow kReadKinds[] = {
    {"file_path", JsonKind::string}, {"offset", JsonKind::number}, {"limit", JsonKind::number}};
constexpr KindRow kWriteKinds[] = {{"file_path", JsonKind::string},
                                   {"content", JsonKind::string}};
constexpr KindRow kEditKinds[] = {{"file_path", JsonKind::string},
                                  {"old_string", JsonKind::string},
                                  {"new_string", JsonKind::string},
                                  {"replace_all", JsonKind::boolean}};
constexpr KindRow kBashKinds[] = {{"command", JsonKind::string},
                                  {"timeout", JsonKind::number},
                                  {"run_in_background", JsonKind::boolean}};
// Grep and Glob share their rows.
constexpr KindRow kSearchKinds[] = {{"pattern", JsonKind::string}, {"path", JsonKind::string}};

std::span<const KindRow> kindTable(std::string_view toolName) noexcept {
  if (toolName == "Read") return kReadKinds;
  if (toolName == "Write") return kWriteKinds;
  if (toolName == "Edit") return kEditKinds;
  if (toolName == "Bash") return kBashKinds;
  if (toolName == "Grep" || toolName == "Glob") return kSearchKinds;
  return {};
}

}  // namespace

Error missingArgumentError(std::string_view parameterName) noexcept {
  for (const MissingRow& row : kMissingErrors) {
    if (row.parameter == parameterName) return row.error;
  }
  return Error::MissingRequiredField;
}

std::optional<Error> firstMissingRequiredArgument(std::string_view toolName,
                                                  std::string_view arguments) {
  const registry::BuiltinTool* tool = registry::findBuiltin(toolName);
  if (tool == nullptr || !tool->inputSchema.required) return std::nullopt;
  for (const std::string& parameter : *tool->inputSchema.required) {
    if (!jsonscan::rawField(arguments, parameter)) return missingArgumentError(parameter);
  }
  return std::nullopt;
}

JsonKind jsonKindOf(std::string_view rawValue) noexcept {
  if (rawValue.empty()) return JsonKind::unknown;
  const char first = rawValue.front();
  if (first == '"') return JsonKind::string;
  if (first == '-' || (first >= '0' && first <= '9')) return JsonKind::number;
  if (first == 't' || first == 'f') return JsonKind::boolean;
  if (first == 'n') return JsonKind::null;
  if (first == '[') return JsonKind::array;
  if (first == '{') return JsonKind::object;
  return JsonKind::unknown;
}

std::optional<Error> checkArgumentTypes(std::string_view toolName, std::string_view arguments) {
  for (const KindRow& row : kindTable(toolName)) {
    const auto raw = jsonscan::rawField(arguments, row.argument);
    if (!raw) continue;
    const JsonKind kind = jsonKindOf(*raw);
    if (kind == JsonKind::unknown) continue;
    if (kind != row.kind) return Error::InvalidFieldType;
  }
  return std::nullopt;
}

InvalidArguments invalidArgumentsResult(std::string_view toolName, Error error,
                                        std::uint64_t startMs, std::string_view requestId) {
  const std::uint64_t now = clock::monotonicMillis();
  InvalidArguments result;
  result.durationMs = now >= startMs ? now - startMs : 0;
  const std::string_view name = errorName(error);
  result.resultText = failedWithResult(name, {toolName, name});
  util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                              "tool.exec INVALID-ARGS name=", toolName, " code=", name,
                              " duration_ms=", result.durationMs);
  return result;
}

}  // namespace varnell::tools::exec
