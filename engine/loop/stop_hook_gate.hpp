// The Stop hook step of a finish attempt: after the finish gates let the
// model's answer through, the user's Stop hooks see it. They may block the
// stop (the run goes on with their feedback as a new user message), let it
// pass, or end the run. A run honours at most five blocks; a later block is
// logged and finishing goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/permissions/hooks.hpp"

namespace varnell::agent {

struct TurnState;

inline constexpr std::uint8_t kStopHookBlockLimit = 5;
// The most bytes of the latest assistant text the payload carries.
inline constexpr std::size_t kStopPayloadMessageBytes = 4000;

// What the Stop hooks answered (hook failures and time limits are the
// runner's own business).
struct StopHookResult {
  std::string feedback;  // the blocking hooks' texts; empty when they gave none
  bool blocked = false;
  // Present when the hooks ask the run to stop, with the stop cause (7: the
  // budget).
  std::optional<std::uint8_t> stopCause;
};

// The Stop hooks of the run. Without a runner the run has no Stop hook and
// the step does nothing.
struct StopHookServices {
  // Runs the Stop hooks with the payload under their total time budget and
  // the run's cancellation.
  std::function<StopHookResult(std::string_view payload, const CancelView& cancel)> runStop;
  // Handed on unchanged in every payload (run preparation clears it before
  // each entry into the loop).
  bool stopHookActive = false;
};

// The gating Stop hooks of an agent's hook configuration as the step's
// runner: every hook runs (hooks::runStop) with the run's cancellation.
StopHookServices stopHookServicesFor(std::vector<hooks::HookGroup> stopGroups, bool stopHookActive);

// The advisory Stop at a "tool_loop" or "stalled" end: the payload with
// stop_hook_active false through the lifecycle runner; the hooks' context
// is dropped and a block changes nothing. Empty without Stop hooks.
std::function<void(std::string_view stopReason)> advisoryStopHooks(
    std::vector<hooks::HookGroup> stopGroups, const conversation::Conversation& conversation);

// The Stop payload: {"hook_event_name":"Stop","stop_reason":...,
// "last_message":...,"num_messages":...,"stop_hook_active":...}.
// last_message is the first text block of the latest assistant message
// whose first text is not empty, cut to 4000 bytes (a UTF-8 sequence cut
// there is written as U+FFFD), or "" when there is none; num_messages counts
// every message. Allocation failure throws std::bad_alloc.
std::string stopHookPayload(const conversation::Conversation& conversation,
                            std::string_view stopReason, bool stopHookActive);

// "Stop hook feedback:\n" followed by the feedback, or by "Blocked by hook"
// when it is empty. Allocation failure throws std::bad_alloc.
std::string stopHookFeedback(std::string_view feedback);

// The Stop hook step. Proceeds at once for an auxiliary run or without a
// Stop hook runner. Otherwise runs the hooks with stop reason "end_turn":
// - the hooks ask the run to stop, or the run was cancelled meanwhile:
//   closes the attempt as final and ends the run with budget for cause 7,
//   else aborted (a block seen with it is not counted);
// - the hooks blocked and fewer than 5 blocks were honoured: counts the block
//   (the check gate state's stop_hook_blocks), logs INFO [agent] with the
//   request id "Stop hook block <n>/5", closes the attempt as commentary and
//   appends the feedback (continuation);
// - the hooks blocked with the budget spent: logs WARN [agent] with the
//   request id "Stop hook asked to continue again; block budget 5 spent,
//   finishing" and proceeds;
// - otherwise proceeds.
// Allocation failure is the error exit (OutOfMemory).
// Call it after the pinned host check and the isolated verifier, before the
// answer is delivered.
FinishStep runStopHookGate(TurnState& turn, const StopHookServices& services, TurnResult& result);

}  // namespace varnell::agent
