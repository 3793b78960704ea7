// The record of one tool call of a model turn, from the moment the turn loop
// takes the tool_use block out of the answer until its tool_result goes back
// into the conversation. Admission fills it, the batch runner (or an early
// start) stores the execution result into it, the turn loop reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/permissions/mutations.hpp"
#include "engine/tools/observation.hpp"
#include "engine/tools/result_finishing.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::tools {

enum class PendingState : std::uint8_t {
  toRun = 0,     // admitted; runs in the batch unless it ran early
  refused = 1,   // refused at admission; the result is prepared
  deferred = 2,  // deferred to the next turn (beyond the recovery allowance)
};

struct PendingCall {
  artifacts::OutputSpools outputSpools;
  std::string toolName;   // as the model sent it, after CallTool unwrapping
  std::string callId;     // the tool_use id
  std::string arguments;  // the text the call runs with (canonical when admitted)
  bool argumentsOwned = false;  // admission produced the canonical text
  std::string resultText;
  std::uint64_t durationMs = 0;
  std::string uiRequestKind;
  std::string uiRequestPayload;
  std::vector<exec::FileChangeObservation> fileChanges;  // 0 or 1
  std::vector<mutations::MutationTarget> mutationTargets;
  exec::WriteEvidenceRecord writeEvidence;
  PendingState state = PendingState::toRun;
  bool isError = false;
  bool uiPending = false;
  bool targetFlagA = false;
  bool targetFlagB = false;
  bool earlyExecuted = false;
  bool keep = true;
};

}  // namespace varnell::tools
