// Run body stage: the project-rules gate at the run's start.
//
// Runs only for a run with a journal handle (openRunJournal gave one), after
// the abandoned-turn notice and before the run's input reaches the
// conversation. The run body passes
//   - its journal handle (owned by the run body; the gate slot is empty),
//   - the session's project-rules switch, workspace root and session id,
//   - the address of the session's run abort flag (bit 0 set once the run is
//     cancelled), which a loaded gate keeps for the whole run,
//   - runningOwnedJobs: the session's background job registry as a count of
//     its jobs that are running and whose owner session id equals the given
//     one in all 24 bytes, taken under the registry's mutex; empty when the
//     session has no registry,
//   - teamName: the session's team name (empty without a team state).
//
// Success: the handle goes on to input admission, holding the gate when the
// switch is on and the project has active rules (an "active.json" in the
// folder "project-rules" beside the session folders).
//
// Failure: the error, and the handle has been destroyed here (reset to
// null); the run's end is already in the journal. The run body then ends the
// run normally (session idle, or closed when the host has gone, in which case
// the result is CallbackFailed) and frees the prompt, the tool-name list and
// unappended input blocks. Errors: ProjectRulesRequireDetachedWorkersIdle (a
// gate is loaded and a job of the session is running or the session is in a
// named team; the journal's run_finished says so), or the gate load's errors
// (InvalidSessionDirectory, ProjectKernelConfigurationMissing,
// ProjectKernelConfigurationInvalid, ActivePointerDisappeared,
// InvalidActivePointer, StatFailed, ReadFailed, OutOfMemory; the journal's
// run_finished says "project_gate_load_failed").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/run/run_journal.hpp"

namespace varnell::prompt {

inline constexpr std::string_view kDetachedWorkersOutcome = "ProjectRulesRequireDetachedWorkersIdle";

struct ProjectRulesStageInput {
  bool projectRules = false;
  std::string_view workspaceRoot;
  std::string_view sessionId;
  const std::atomic<std::uint8_t>* abortRequested = nullptr;
  std::function<std::size_t(std::string_view sessionId)> runningOwnedJobs;
  std::string_view teamName;
};

std::expected<void, Error> applyProjectRulesGate(std::unique_ptr<journal::RunJournal>& journal,
                                                 const ProjectRulesStageInput& input);

}  // namespace varnell::prompt
