// How a run ends: the closed list of stop reasons, the abort causes, the
// run's outcome record, the turn result, and the one run-end operation that
// every ending goes through (it sends the run-end event and fills the result).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/loop/run_event.hpp"

namespace varnell::agent {

// Only the low four bits count; 11 to 15 never occur.
enum class StopReason : std::uint8_t {
  end_turn = 0,
  max_turns = 1,
  aborted = 2,
  tool_error = 3,
  api_error = 4,
  tool_loop = 5,
  suspended = 6,
  backgrounded = 7,
  budget = 8,
  max_tokens_exhausted = 9,
  stalled = 10,
};

// The stop reason's name ("end_turn" ... "stalled"); any other code is a
// programming error and stops the process.
std::string_view stopReasonName(StopReason reason);
std::optional<StopReason> stopReasonFromCode(std::uint8_t code) noexcept;

// Abort causes, 0 to 7, with the names the loop prints.
inline constexpr std::uint8_t kAbortCauseTimeout = 2;
inline constexpr std::uint8_t kAbortCauseBudget = 7;
// "not_aborted", "user_ctrl_c", "timeout", "max_turns", "api_error",
// "user_interrupt", "host_failure", "evaluation_budget"; "unknown" above 7.
std::string_view abortCauseName(std::uint8_t cause) noexcept;

// An ending caused by an abort or a cancellation: budget for cause 7,
// aborted for every other cause.
StopReason stopForCancelCause(std::uint8_t cause) noexcept;

// The run's cancellation as the loop reads it: bit 0 of the flag means
// cancelled; the reason byte says why (7: raised for the budget). Either
// pointer may be null.
struct CancelView {
  const std::atomic<std::uint8_t>* flag = nullptr;
  const std::atomic<std::uint8_t>* reason = nullptr;

  bool cancelled() const noexcept { return flag != nullptr && (flag->load() & 1) != 0; }
  std::uint8_t cause() const noexcept { return reason != nullptr ? reason->load() : 0; }
};

// Caller-owned abort flags shared with a child run: byte 0 bit 0 requests an
// abort, byte 1 names the cause (2: the caller's time limit ran out).
struct AbortFlags {
  std::atomic<std::uint8_t> request{0};
  std::atomic<std::uint8_t> cause{0};

  CancelView view() const noexcept { return {&request, &cause}; }
};

// One result of a tool call as the round builds it for the tool results
// message.
struct ResultEntry {
  std::string content;
  bool isError = false;
};

// One tool call of a round.
struct CallEntry {
  std::string toolUseId;
  std::string toolName;
  std::string input;
};

// Set only for a suspended run: the call that waits for the host and the
// siblings that completed in the same round.
struct SuspensionRecord {
  std::string toolUseId;
  std::optional<std::string> kind;
  std::string input = "{}";
  std::vector<ResultEntry> completedResults;
  std::vector<CallEntry> completedCalls;
  // Further calls of the round that wait for the host too (only when the
  // run supports concurrent suspension): their id, kind and input.
  std::vector<SuspensionRecord> otherSuspensions;
};

// Set only for a stalled run.
struct StallSnapshot {
  std::uint32_t staleRounds = 0;
  std::uint32_t repeats = 0;
  std::uint32_t round = 0;
  std::uint8_t cause = 0;  // 0 repeating, 1 stale
  std::string tool;        // at most 64 bytes
};

struct RunOutcome {
  std::optional<SuspensionRecord> suspension;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::optional<StallSnapshot> stallSnapshot;
  StopReason stopReason = StopReason::end_turn;
  Error error = Error::None;  // when set the other fields are unset
};

// What one turn hands back to the run driver: the outcome once the run is
// over (finished), or nothing (finished false: call again for the next turn),
// or the failure that ended the turn.
struct TurnResult {
  RunOutcome outcome;
  std::uint8_t flag = 0;   // set by some finishing paths
  std::uint16_t word = 0;  // further stop detail of the finishing phase
  bool finished = false;
  Error error = Error::None;
};

// The error exit of a turn phase: the result cleared, then the error set.
void failTurn(TurnResult& result, Error error) noexcept;

// The run-end operation: sends run event 40 for the outcome's stop reason
// (its name, turns, tool calls and the run identity), then copies the
// outcome into the result and marks it finished with no error. Cannot fail.
void finishRun(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
               const RunIdentity& identity, RunOutcome outcome);

// Ends the run with `reason` and every other field 0 except the turn and
// tool-call count.
void finishWith(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
                const RunIdentity& identity, StopReason reason, std::uint32_t turn,
                std::uint32_t toolCalls);

// The endings the loop checks when a turn begins, in this order, after the
// cost budget. Each takes the turn index (counted from 0): the stop records
// the index, the log line names the turn number (index + 1). Each returns
// true when it ended the run.
//
// The host-owned background byte: when present with bit 0 set, logs INFO
// "background requested before turn <n> → backgrounding" and ends the run
// with backgrounded.
bool endIfBackgroundRequested(TurnResult& result, const std::atomic<std::uint8_t>* background,
                              const RunEventSink& sink, const RunIds& ids,
                              const RunIdentity& identity, std::uint32_t turnIndex,
                              std::uint32_t toolCalls);
// An interrupt answered by the host's poll: logs WARN "interrupt from UI
// backend before turn <n>: <cause name>" and ends the run with budget for
// cause 7, else aborted.
void endForInterrupt(TurnResult& result, std::uint8_t cause, const RunEventSink& sink,
                     const RunIds& ids, const RunIdentity& identity, std::uint32_t turnIndex,
                     std::uint32_t toolCalls);

}  // namespace varnell::agent
