// Tool call execution: one admitted call from its name and arguments to its
// result. The execution-time gates run in a fixed order (execution policy,
// argument pre-check of Write, project rule gate, dispatch-start observation,
// execution boundary), then the call goes to the run's tool dispatcher, a
// built-in handler or an MCP tool, and its outcome becomes the text the model
// sees. Every refusal and failure the model should see ends `Completed` with
// a tool error JSON; only a fatal call or an error value ends a round.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/tools/observation.hpp"
#include "engine/tools/result_finishing.hpp"
#include "engine/tools/spool.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::tools::exec {

// The call has a result text for the model (possibly a tool error JSON).
struct Completed {
  artifacts::OutputSpools outputSpools;
  std::string resultText;
  std::uint64_t durationMs = 0;
  std::vector<FileChangeObservation> fileChanges;  // 0 or 1
  WriteEvidenceRecord writeEvidence;
  std::vector<mutations::MutationTarget> mutationTargets;
  bool isError = false;
  bool keep = true;
  bool targetFlagA = false;
  bool targetFlagB = false;
};

// The call waits for the user; the run suspends.
struct UiPending {
  std::string requestKind;
  std::string requestPayload;
  std::uint64_t durationMs = 0;
};

// The call has no result and its round cannot continue.
struct Fatal {
  std::vector<mutations::MutationTarget> mutationTargets;
  bool targetFlagA = false;
  bool targetFlagB = false;
};

using ExecutionOutcome = std::variant<Completed, UiPending, Fatal>;
// An error value (OutOfMemory, or an error of the result projection) means
// the call could not even be accounted for.
using ExecutionResult = std::expected<ExecutionOutcome, Error>;

// Runs one admitted call with a private copy of the context. `requestId` is
// the 12-character local id of the current model request ("req=" in logs).
ExecutionResult executeCall(const ToolContext& context, std::string_view toolName,
                            std::string_view arguments, std::string_view callId,
                            std::string_view requestId);

// Runs a built-in handler: PreviewFeatureDisabled without calling it when
// the record's feature bit is off in the context; a handler that returns a
// text gets it wrapped into an outcome of kind text. A record without a
// handler fails with NotImplemented.
ToolOutcome runBuiltin(const registry::BuiltinTool& tool, ToolContext& context,
                       std::string_view arguments);

// Runs an MCP tool exactly like a built-in handler.
ToolOutcome runMcpTool(const McpTool& tool, ToolContext& context, std::string_view arguments);

// The offered tool name most like `name` (case-folded edit distance, score
// above 0.7), or nothing; nothing for an empty name or one of 64 bytes or
// more.
std::optional<std::string> nearestToolName(const ToolContext& context, std::string_view name);

}  // namespace varnell::tools::exec
