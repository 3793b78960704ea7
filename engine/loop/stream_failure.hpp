// A model request of a turn that does not complete: the stream could not be
// opened, or it broke off while its events were read. The handler classifies
// the failure, throws the partial attempt away, decides whether the same turn
// is sent again, waits between attempts, tells the host through run events,
// and otherwise says how the run ends; the user-facing text is in the calling
// thread's attempt report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/loop/candidate_gate.hpp"
#include "engine/loop/finish_tracker.hpp"
#include "engine/loop/reply_builder.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"

namespace varnell::agent {

inline constexpr std::string_view kCutOffNote =
    "Your previous response was cut off mid-stream and none of it was kept. Answer again from "
    "the start and get to the point: reason briefly, then give the response or make a tool "
    "call.";
inline constexpr std::string_view kConnectionDroppedText =
    "The connection dropped while the response was streaming.";

// Settings of the run (defaults are what the run entry writes).
struct StreamRetrySettings {
  std::uint8_t streamRetryBudget = 0;     // run allowance of the mid-stream errors
  std::uint8_t streamRetryAllowance = 0;  // run allowance of every other retryable error
  std::uint32_t streamRetryDelayMs = 500;
  // A run with a pre-sampling gate allows at most 3 overload attempts and
  // ignores DUVIDE_CODE_MAX_RETRIES.
  bool preSamplingGate = false;
};

// The retry state of one turn; the run retries start from what the run
// carries in and go back to it at the turn's exit.
struct StreamRetryState {
  std::uint32_t attempt = 1;          // overload attempt number of the current request
  std::uint32_t overloadRetries = 0;
  std::uint8_t requestRetries = 0;    // the free retry of this turn (0 or 1)
  std::uint8_t runRetries = 0;
  std::uint8_t runRetriesBase = 0;
  bool cutoffNoteAdded = false;

  static StreamRetryState startingFrom(std::uint8_t carriedRunRetries) noexcept {
    StreamRetryState s;
    s.runRetries = carriedRunRetries;
    s.runRetriesBase = carriedRunRetries;
    return s;
  }
};

// The highest overload attempt number that may still be retried: 3 with a
// pre-sampling gate; else DUVIDE_CODE_MAX_RETRIES as a decimal u32, 10 when
// unset, empty or not a number.
std::uint32_t overloadAttemptLimit(bool preSamplingGate, const char* environmentValue) noexcept;

// Fills the calling thread's attempt report with the user text of a failed
// stream read, unless there is no report or it was already filled for this
// attempt.
void noteStreamReadFailure(Error error);

// Run event 24 (when `thinkingBytes` is not 0 and a closed attempt is known),
// then run event 19.
void emitRetryEvents(const RunEventSink& sink, const RunIds& ids, const ClosedAttempt* lastClosed,
                     std::uint64_t thinkingBytes, std::uint32_t attempt,
                     std::uint32_t maxAttempts, std::uint64_t delayMs);

// Waits `delayMs` in slices of at most 10 ms, checking bit 0 of the flag
// before each; false as soon as it is seen. Without a flag it sleeps the
// whole delay.
bool sleepUnlessCancelled(const std::atomic<std::uint8_t>* cancel, std::uint64_t delayMs) noexcept;

// INFO "stream finished text_bytes=<n> tool_uses=<n> aborted=<bool> err=<bool>".
void logStreamFinished(std::string_view requestId, std::uint64_t textBytes,
                       std::uint64_t toolUses, bool aborted, bool failed);

// What the loop does next.
struct FailureOutcome {
  enum class Action : std::uint8_t {
    resend,          // send the same turn again (the stream, if any, is closed first)
    contextWindow,   // hand over to context-window recovery
    durableDeferral, // the loop's durable-capacity deferral
    stop,            // end the run with `stop`
    fail,            // error exit with `error`
  };
  Action action = Action::stop;
  StopReason stop = StopReason::api_error;
  Error error = Error::None;
  // The failed request's ledger line is still owed: the caller writes it
  // (outcome "failed") once the run has ended with `stop`.
  bool ledgerAfterStop = false;
};

// Everything the handler reads and changes of the turn.
struct StreamFailureContext {
  conversation::Conversation* conversation = nullptr;
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
  CancelView cancel;
  FinishTracker* tracker = nullptr;
  GateAttempt* gateAttempt = nullptr;
  ReplyBuilder* reply = nullptr;
  // Joins and frees the tool calls started while the stream ran.
  std::function<void()> discardStreamedToolRuns;
  // Appends the failed attempt's line to the request ledger (token counts 0)
  // before a re-send; after a give-up the caller writes it (ledgerAfterStop).
  std::function<void()> appendLedgerRecord;
  StreamRetrySettings settings;
  StreamRetryState* state = nullptr;
  std::uint32_t turn = 0;
  std::string_view requestId;

  // The two waits; tests replace them. Each answers false when cancelled.
  std::function<bool(const std::atomic<std::uint8_t>*, std::uint64_t)> midStreamSleep;
  std::function<bool(const std::atomic<std::uint8_t>*, std::uint64_t)> overloadSleep;
  // The environment (DUVIDE_CODE_MAX_RETRIES); null reads the process's.
  std::function<const char*(const char*)> environment;
};

// The streaming slot returned `error` instead of a stream: run event 31 with
// the provider's requests of the attempt, then recovery, cancellation or
// api_error (no same-turn retry).
FailureOutcome handleOpenFailure(StreamFailureContext& context, Error error,
                                 std::uint64_t elapsedMs);

// How a failed read is taken, decided before anything is thrown away:
// Aborted, a context-window answer, any error after the cancel flag was
// set (all three logged as such), or a failure (its user text noted in the
// attempt report and logged).
enum class ReadFailureClass : std::uint8_t { cancelled, contextWindow, failed };
ReadFailureClass classifyReadFailure(const StreamFailureContext& context, Error error);

// Throws the failed attempt away and decides what follows: cancellation,
// context-window recovery, a same-turn retry (after its note, events and
// wait) or the api_error stop. `toolInputStarted` is the stream's own answer
// (a tool call's input had begun).
FailureOutcome decideAfterReadFailure(StreamFailureContext& context, ReadFailureClass kind,
                                      Error error, bool toolInputStarted);

// Both steps in order.
FailureOutcome handleReadFailure(StreamFailureContext& context, Error error,
                                 bool toolInputStarted);

}  // namespace varnell::agent
