// The end of a tool round, after its tool-result message is in the
// conversation: the plan receipt of a run that follows a Bash plan, the
// stall gate's look at the arrived results, the tool-loop stop after three
// unrecoverable system errors, the stall gate's decision, the compaction
// check before the follow-up request, and the continuation that starts the
// next turn.
//
// The stall gate itself (its window, round records and decision) is
// stall_gate.hpp; the round end anchors the round's results and takes the
// decision right after the round.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"
#include "engine/loop/stall_gate.hpp"

namespace varnell::agent {

struct TurnState;

// A run stops with tool_loop once this many tool results were unrecoverable
// system errors.
inline constexpr std::uint32_t kUnrecoverableToolErrorLimit = 3;

// What the round end reads and the services it calls.
struct RoundEndInputs {
  conversation::Conversation* conversation = nullptr;
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
  std::uint32_t turn = 0;  // the turn number; stops record it
  std::uint32_t toolCalls = 0;
  std::uint32_t unrecoverableToolErrors = 0;
  CancelView cancel;
  // The stall gate: its settings, the run's record and window (all three
  // needed; the record exists only while the gate is on).
  const gates::GateSettings* gates = nullptr;
  gates::StallState* stall = nullptr;
  gates::StallWindow* stallWindow = nullptr;
  bool learningTurn = false;
  // The round's calls were recorded in the stall window (the tool round's
  // bookkeeping ran outside a learning turn).
  bool stallRecorded = false;
  // A run that follows a Bash plan: evaluates the plan's guards against the
  // last message and writes the receipt of a substitution decision to the
  // run journal. Absent outside plan mode. An error is the error exit.
  std::function<std::expected<void, Error>(std::uint32_t turn)> planReceipt;
  // The run's Stop hooks, run for their side effects with the stop reason;
  // called only for a run of agent depth 0.
  std::function<void(std::string_view stopReason)> stopHooks;
  // The compaction service (reason, token estimate) -> outcome 0..5; absent:
  // no compaction.
  std::function<std::uint8_t(std::string_view reason, std::uint64_t tokenEstimate)> compact;
  std::uint64_t tokenEstimate = 0;
};

// The per-run values the round end writes.
struct RoundEndCounters {
  std::uint32_t& outputContinuations;  // 0 when the round ends normally
  bool& continuationFlag;              // cleared by the continuation
};

// In order:
// 1. the plan receipt (its error is the error exit);
// 2. when the round was recorded, the stall window anchors the round's
//    results in the last message;
// 3. 3 or more unrecoverable tool errors: run event 36 with the count, run
//    event 30, the Stop hooks with "tool_loop", stop tool_loop;
// 4. the stall gate (on, not a learning turn, round recorded): a due
//    decision logs its WARN line; in enforce mode run event 30, the Stop hooks
//    with "stalled" and stop stalled with the description;
// 5. compaction with "post_tool_follow_up_threshold": outcome 3 stops with
//    aborted (budget for cause 7), 4 and 5 with api_error;
// 6. run event 30 and the continuation, the continuation chain and flag
//    cleared.
// Stops record the turn number; allocation failure is the error exit.
void endToolRound(const RoundEndInputs& inputs, RoundEndCounters counters, TurnResult& result);

// The round end's services that the turn does not carry.
struct RoundEndHooks {
  std::function<bool()> learningTurn;
  // The run's stall window (with the run's stall record, state.gates.stall).
  gates::StallWindow* stallWindow = nullptr;
  std::function<std::expected<void, Error>(std::uint32_t turn)> planReceipt;
  std::function<void(std::string_view stopReason)> stopHooks;
  // Token estimate handed to the compaction service; absent: 0.
  std::function<std::uint64_t(TurnState&)> tokenEstimate;
};

// The round end for a turn: the turn's context, the run's settings
// (cancellation, stall gate settings, compaction service) and loop state.
// The round counts as recorded for the stall gate when the run has its stall
// record and window and the turn is not a learning turn.
void endToolRound(TurnState& turn, const RoundEndHooks& hooks, TurnResult& result);

// A round-end phase for the tool round (ToolRoundServices::roundEnd).
std::function<void(TurnState&, TurnResult&)> makeRoundEnd(RoundEndHooks hooks);

}  // namespace varnell::agent
