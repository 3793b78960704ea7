#include "engine/tools/result_finishing.hpp"

#include <new>
#include <utility>

#include "engine/base/text.hpp"
#include "engine/knowledge/experience.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_error.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::tools::exec {

namespace {

// The last component of a path, trailing slashes ignored; empty when there
// is none ("" or only slashes).
std::string_view lastComponent(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view changeKindText(std::string_view toolName, std::uint8_t changeKind) noexcept {
  if (toolName == "Read") return "read";
  if (toolName == "NotebookEdit") return "notebook";
  if (changeKind == 1) return "created";
  if (changeKind == 2) return "modified";
  return "file";
}

}  // namespace

std::string hostFailureResult(std::string_view errorName, std::string_view toolName,
                              std::string_view hostText) {
  const validate::ErrorClass errorClass = validate::classifyErrorName(errorName);
  if (!hostText.empty() && text::isValidUtf8(hostText)) {
    const validate::ToolError error{hostText, errorClass.code, errorClass.category,
                                    errorClass.recoverable};
    std::size_t length = 0;
    const auto counted = validate::writeToolErrorJson(
        error, [&length](std::string_view piece) -> std::expected<void, Error> {
          length += piece.size();
          if (length > kMaxHostFailureJsonBytes) return std::unexpected(Error::ResourceLimit);
          return {};
        });
    if (counted) {
      std::string out;
      out.reserve(length);
      (void)validate::writeToolErrorJson(error, [&out](std::string_view piece) -> std::expected<void, Error> {
        out += piece;
        return {};
      });
      return out;
    }
  }
  std::string detail;
  detail.reserve(19);
  detail += toolName;
  detail += " failed with ";
  detail += errorName;
  return validate::toolErrorJsonAlloc({detail, errorClass.code, errorClass.category, errorClass.recoverable});
}

std::vector<FileChangeObservation> observeFileChange(const ToolContext& context,
                                                     std::string_view toolName,
                                                     std::string_view arguments,
                                                     std::uint8_t fileTargetKind) {
  std::vector<FileChangeObservation> observations;
  if (!mutations::isFileToolName(toolName)) return observations;
  if (mutations::isFileWritingTool(toolName) && fileTargetKind != 1 && fileTargetKind != 2) {
    return observations;
  }
  const mutations::PathContext pathContext{context.homeDirectory, context.workingDirectory,
                                           context.resolveRelativePaths};
  std::optional<mutations::TargetPath> path =
      mutations::filePathArgument(pathContext, toolName, arguments, fileTargetKind);
  if (!path) return observations;
  const std::string_view fileName = lastComponent(path->text);
  if (fileName.size() > kMaxObservedFileName) return observations;

  FileChangeObservation observation;
  observation.fileName = fileName;
  observation.kind = changeKindText(toolName, path->code);
  observation.pathForm = path->form;
  observation.path = std::move(path->text);
  observations.push_back(std::move(observation));
  return observations;
}

std::expected<std::optional<std::string>, Error> unavailablePacketOnEnrichmentError(
    std::string_view toolName, std::string_view arguments, std::string_view resultText) {
  try {
    std::optional<std::uint64_t> taskId = lodestar::taskIdForEnrichment(toolName, arguments, resultText);
    if (!taskId) return std::optional<std::string>();
    auto spliced = lodestar::unavailableExperiencePacket(*taskId, resultText,
                                                         lodestar::kReasonAdapterInternalError);
    if (!spliced) return std::unexpected(spliced.error());
    return std::optional<std::string>(std::move(*spliced));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::tools::exec

namespace varnell::tools::artifacts {

OutputSpools takeFromOutcome(ToolOutcome& outcome) {
  OutputSpools taken;
  switch (outcome.resultKind) {
    case ResultKind::text:
      taken = std::move(outcome.outputSpools);
      break;
    case ResultKind::stagedArtifact:
      taken.slots[0] = std::move(outcome.outputSpools.slots[0]);
      taken.slots[0].present = true;
      taken.count = 1;
      // Clears the rest of the area; a second staged file is removed.
      outcome.outputSpools = OutputSpools{};
      outcome.resultText.clear();
      outcome.resultKind = ResultKind::text;
      break;
    case ResultKind::publishedArtifact:
    case ResultKind::errorText:
      break;
  }
  return taken;
}

}  // namespace varnell::tools::artifacts
