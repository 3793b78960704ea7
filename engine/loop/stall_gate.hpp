// The stall gate: watches the tool rounds of a run and notices when the agent
// has stopped making progress, either because it keeps issuing the same tool
// calls or because round after round produces nothing it has not seen
// before. It takes at most one decision per run; in enforce mode that
// decision ends the run with stop reason stalled, in observe mode it is only
// logged (and later recorded in the stall_gate observation).
//
// The gate's counters (rounds, progress rounds, the decision and its
// snapshot) live in gates::StallState, which the observation record reads;
// the window of results seen and the recent calls live in gates::StallWindow.
// Only the run's loop thread touches either.
//
// One tool round, as the loop drives it:
//   1. after the tools ran, before their results are appended:
//      pruneForgotten, then recordRound;
//   2. after the round's tool results message is appended: anchorResults;
//   3. at the next turn boundary (after the environment-fault check):
//      applyStallGate (check, decide, log and, in enforce mode, the stop).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/loop/gate_observation.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"

namespace varnell::tools {
struct PendingCall;
}

namespace varnell::agent {

// What a gate that ends the run needs: the run's sink and identity, the turn
// and tool-call count the run-end record carries, and the Stop hooks.
struct GateStopContext {
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
  // Runs the run's Stop hooks for their side effects only, with the stop
  // reason text ("stalled", "tool_loop"); their answers and failures are
  // ignored. Left empty when the run has no Stop hooks or skips them.
  std::function<void(std::string_view stopReason)> notifyStopHooks;
};

// The stop a gate takes at a turn boundary: the pre-finish event (kind 30:
// turn, tool-call count, identity), the Stop hooks with the reason's name,
// then the run end with `outcome` (its turn and tool-call count are set from
// `stop`).
void endRunFromGate(TurnResult& result, const GateStopContext& stop, RunOutcome outcome);

}  // namespace varnell::agent

namespace varnell::gates {

inline constexpr std::size_t kStallWindowCapacity = 512;
inline constexpr std::size_t kStallRecentCalls = 32;
inline constexpr std::size_t kStallToolNameBytes = 64;

// One distinct result (or acting call) seen in the window.
struct StallObservation {
  std::uint64_t hash = 0;
  std::uint64_t lastSeen = 0;   // the window's observation sequence when last seen
  std::uint64_t callIndex = 0;  // the call's position in its round
  bool pending = false;         // waits for its tool result to be placed
  bool anchored = false;
  // Where the tool_result block it was taken from sits, and that block's
  // text (storage and length), so that a rewritten or compacted result is
  // noticed.
  std::uint64_t messageIndex = 0;
  std::uint64_t blockIndex = 0;
  const char* resultData = nullptr;
  std::size_t resultLength = 0;
};

struct RecentCall {
  std::uint64_t key = 0;
  std::array<char, kStallToolNameBytes> name{};  // the first 64 bytes of the tool name
  std::uint8_t nameLength = 0;

  std::string_view toolName() const noexcept { return {name.data(), nameLength}; }
};

// The gate's window: distinct observations (at most 512), the latest calls
// since the last progress (a ring of 32) and the current run of rounds
// without a new observation.
struct StallWindow {
  std::vector<StallObservation> observations;
  std::uint64_t observationSeq = 0;  // observations recorded so far
  std::array<RecentCall, kStallRecentCalls> recentCalls{};
  std::uint8_t recentCount = 0;  // at most 32
  std::uint8_t recentNext = 0;   // 0 to 31
  std::uint32_t staleRounds = 0;
  std::string scratch;  // key text, reused between calls

  std::span<const RecentCall> recent() const noexcept {
    return {recentCalls.data(), recentCount};
  }
};

// One call of a round as the gate sees it.
struct StallCall {
  std::string_view toolName;
  std::string_view input;   // the input JSON the call ran with
  std::string_view result;  // the result text
  bool hasResult = false;
  bool isError = false;
  // The call ran in this round (plain completion status); refused and
  // deferred calls are not.
  bool settled = true;
  // The call carries the skip mark (it waits for the host).
  bool skipped = false;
  // The call had an effect: a state-changing execution that completed with
  // success, a change flag, or a mutation target that was applied. An
  // acting call is progress whenever its input is new, whatever its output.
  bool acting = false;
};

// The gate's view of a pending call: settled when it was to run, skipped
// while it waits for the user, a result when its text is not empty, acting
// when one of its mutation targets was applied (change code 0).
StallCall stallCallOf(const tools::PendingCall& call);

// The keys: wyhash (seed 0) of a one-letter tag, the tool name, one 0 byte
// and a text. The call key hashes tag "C" over the input, an acting
// observation tag "A" over the input, a result observation tag "O" over the
// result text with the digits after each "\"waited_ms\":",
// "\"low_yield_polls\":" and "\"min_wait_ms\":" removed, so that two polls
// that differ only in their wait figures hash alike. `scratch` holds the
// key text. Allocation failure throws std::bad_alloc.
std::uint64_t stallCallKey(std::string& scratch, std::string_view toolName,
                           std::string_view input);
std::uint64_t stallActingKey(std::string& scratch, std::string_view toolName,
                             std::string_view input);
std::uint64_t stallResultKey(std::string& scratch, std::string_view toolName,
                             std::string_view result);

// Before a round is recorded: keeps only the observations anchored to a
// tool_result block that is still in the live conversation (from
// min(liveStart, message count) on) with exactly the same text (same
// storage and length); every other one is removed (the last entry takes its
// place) and counted in `forgotten`. Run it on the messages under the
// conversation's mutex.
void pruneForgotten(StallState& state, StallWindow& window,
                    std::span<const conversation::Message> messages, std::size_t liveStart);

// Records one tool round, calls in order. Calls that did not run plainly or
// carry the skip mark are passed over, as are non-acting calls without a
// result; an error result records the call alone. A round with no recorded
// call is not counted. A counted round with a new observation is progress
// (recent calls emptied, stale rounds 0); otherwise it is stale. OutOfMemory
// when the window cannot grow (the window may then hold part of the round).
std::expected<void, Error> recordRound(StallState& state, StallWindow& window,
                                       std::span<const StallCall> calls);
std::expected<void, Error> recordRound(StallState& state, StallWindow& window,
                                       std::span<const tools::PendingCall> calls);

// After the round's tool results message (the last message) is appended:
// anchors each pending observation to the tool_result block at its call
// index, or removes it (counted in `forgotten`) when there is none. Run it
// on the messages under the conversation's mutex.
void anchorResults(StallState& state, StallWindow& window,
                   std::span<const conversation::Message> messages);

struct StallThresholds {
  std::uint32_t repeatRounds = 4;
  std::uint32_t repeatCalls = 4;
  std::uint32_t staleRounds = 8;

  static StallThresholds of(const GateSettings& settings) noexcept {
    return {settings.stallRepeatRoundsThreshold, settings.stallRepeatCallsThreshold,
            settings.stallStaleRoundsThreshold};
  }
};

// The largest number of equal keys among the recent calls.
std::uint32_t mostRepeatedCount(const StallWindow& window) noexcept;

// The decision test: nothing once a decision was taken or while no round
// was stale; repeating when the stale rounds reach the repeat-rounds
// threshold and the most repeated recent call reaches the repeat-calls
// threshold; else stale when the stale rounds reach the stale threshold.
std::optional<StallCause> check(const StallState& state, const StallWindow& window,
                                const StallThresholds& thresholds) noexcept;

// Takes the decision for `cause` (repeating or stale): counts it (at most
// 255), fills and returns the snapshot (stale rounds, the count of the most
// repeated recent call and its tool name, the counted rounds, the cause) and
// marks the gate decided. OutOfMemory when the tool name cannot be copied.
std::expected<agent::StallSnapshot, Error> decide(StallState& state, const StallWindow& window,
                                                  StallCause cause);

// The turn boundary's step: with a decision due, decides and logs WARN
// [agent] "stall gate <enforce|observe>: cause=<cause> stale_rounds=<n>
// repeats=<n> tool=<name> round=<n>". In observe mode the run goes on
// (false). In enforce mode the run ends with stop reason stalled carrying the
// snapshot, after the pre-finish event and the Stop hooks (true).
std::expected<bool, Error> applyStallGate(agent::TurnResult& result, StallState& state,
                                          const StallWindow& window, const GateSettings& settings,
                                          const agent::GateStopContext& stop);

}  // namespace varnell::gates
