#include "engine/tools/exact_edit.hpp"

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/rules/rule_gate.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::tools::exec {
namespace {

constexpr std::string_view kEditName = "Edit";

// Appends pieces until the text would pass the limit; from then on it only
// notes that it did.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}

  void operator()(std::string_view piece) {
    if (over_) return;
    if (piece.size() > limit_ - text_.size()) {
      over_ = true;
      return;
    }
    text_ += piece;
  }
  void quoted(std::string_view value) { json::writeQuoted(*this, value); }

  bool over() const noexcept { return over_; }
  std::string take() { return std::move(text_); }

 private:
  std::size_t limit_;
  std::string text_;
  bool over_ = false;
};

}  // namespace

std::expected<std::string, Error> synthesizeExactEdit(std::string_view writeArguments,
                                                       const ToolContext& context) {
  auto rawPath = jsonscan::rawFieldUnquoted(writeArguments, "file_path");
  if (!rawPath) rawPath = jsonscan::rawFieldUnquoted(writeArguments, "path");
  if (!rawPath) return std::unexpected(Error::MissingPath);
  const auto rawContent = jsonscan::rawFieldUnquoted(writeArguments, "content");
  if (!rawContent) return std::unexpected(Error::MissingContent);

  const std::string path = json::unescapeString(*rawPath);
  const std::string content = json::unescapeString(*rawContent);
  if (path.empty()) return std::unexpected(Error::EmptyPath);
  auto absolute = mutations::normalizePath(path, context.homeDirectory, context.workingDirectory,
                                           context.resolveRelativePaths);
  if (!absolute) return std::unexpected(absolute.error());

  const auto current = readProjectTargetFile(*absolute);
  if (!current) return std::unexpected(current.error());
  if (!text::isValidUtf8(*current)) return std::unexpected(Error::ProjectExactEditSourceNotUtf8);

  BoundedText out(kExactEditArgumentsLimit);
  out(R"({"file_path":)");
  out.quoted(*absolute);
  out(R"(,"old_string":)");
  out.quoted(*current);
  out(R"(,"new_string":)");
  out.quoted(content);
  out(R"(,"replace_all":false})");
  if (out.over()) return std::unexpected(Error::ProjectExactEditInputTooLarge);
  return out.take();
}

std::expected<ExactEdit, Error> redoWriteAsExactEdit(std::string_view callId,
                                                     std::string_view admittedName,
                                                     std::string_view writeArguments,
                                                     const ToolContext& context,
                                                     std::string_view requestId) {
  const rules::ProjectRuleGate& gate = context.projectGate;
  if (!gate.present || gate.decide == nullptr) {
    panic("exact Edit synthesis without a project rule gate");
  }
  ExactEdit result;
  auto arguments = synthesizeExactEdit(writeArguments, context);
  if (!arguments) {
    if (arguments.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    logExactEditFailedClosed(requestId, admittedName, callId, errorName(arguments.error()));
    result.step = ExactEditStep::blocked;
    result.resultText = projectBlockedRecoveryResult("Write");
    return result;
  }

  result.arguments = std::move(*arguments);
  result.request = buildProjectRequest(callId, kEditName, result.arguments, context);
  const rules::GateDecision decision = gate.decide(gate.context, result.request);
  switch (decision.verdict) {
    case rules::ProjectVerdict::exactEditAdmitted:
      result.step = ExactEditStep::admitted;
      return result;
    case rules::ProjectVerdict::blocked:
      result.step = ExactEditStep::blocked;
      result.resultText = decision.recovery
                              ? projectBlockedRecoveryResult(kEditName)
                              : projectBlockedResult(kEditName, result.request.fileTargetKind);
      result.arguments.clear();
      return result;
    case rules::ProjectVerdict::allow:
    case rules::ProjectVerdict::redoAsExactEdit:
    case rules::ProjectVerdict::failedClosed:
      logExactEditLackedAdmission(requestId, admittedName, callId);
      result.step = ExactEditStep::fatal;
      result.arguments.clear();
      return result;
  }
  panic("project rule gate verdict out of range");
}

}  // namespace varnell::tools::exec
