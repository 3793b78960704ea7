// The first checks of a finish attempt (a reply that asked for no tool):
// a reply cut off by the output token limit is continued up to three times
// and then ends the run with max_tokens_exhausted; a pending required-first
// activation sends the model back twice and then gives the run up with
// tool_loop. What follows them (the lexical gate, the end-of-turn nudges and
// job waits of end_of_turn.hpp, the finish sequence) runs only when they let
// the attempt through.
//
// The steps here and in end_of_turn.hpp share one way of ending a turn: a
// stop fills the turn result through the run-end operation (turn field: the
// turn number), a continuation clears the result and appends its text as an
// engine-injected user message, and allocation failure is the error exit
// (OutOfMemory).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/loop/finish_tracker.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"

namespace varnell::agent {

struct TurnState;
struct RequiredFirstRoute;

inline constexpr std::uint32_t kOutputContinuationLimit = 3;
inline constexpr std::uint8_t kRequiredFirstReminderLimit = 2;
// The run's shared nudge counter (turn-boundary nudges, required-first
// reminders, end-of-turn nudges) stops every nudge at this value.
inline constexpr std::uint8_t kSharedNudgeLimit = 13;

// Whether a step let the finish attempt through or ended the turn (the turn
// result then holds a stop, a continuation or an error).
enum class FinishStep : std::uint8_t { proceed, ended };

// Where a finish-attempt step reports, appends and ends the run.
struct FinishScope {
  conversation::Conversation* conversation = nullptr;
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
  FinishTracker* tracker = nullptr;  // null: no attempt to close
  std::string_view replyText;        // the attempt's text, handed to the tracker
  std::uint32_t turn = 0;            // the turn number; stops record it
  std::uint32_t toolCalls = 0;       // the run's tool-call count
};

// The scope of a turn: its context's conversation, sink, ids, identity and
// tracker, the turn number, the run's tool-call count and the reply text.
FinishScope finishScopeOf(const TurnState& turn);

// The reply as these checks read it.
struct FinishAttemptReply {
  bool cutOff = false;             // the model stopped at the output token limit
  bool noVisibleText = false;      // nothing visible was streamed (thinking only)
  std::uint64_t visibleBytes = 0;  // bytes of visible text streamed
  const RequiredFirstRoute* route = nullptr;  // null: no route
};

// From the turn: cut off when the response's stop reason is 3 (max_tokens),
// no visible text from the turn's progress byte, the reply text's length,
// the turn's route.
FinishAttemptReply finishAttemptReplyOf(const TurnState& turn);

// The per-run values the checks read and write (the run's loop state).
struct FinishAttemptCounters {
  std::uint32_t& continuationChain;  // consecutive continuations
  std::uint32_t& continuationTotal;  // continuations of the run (saturating)
  bool& continuationFlag;            // set only by the continuation exit
  std::uint8_t& requiredFirstReminders;
  std::uint8_t& sharedNudges;
};

// The checks in their order:
// 1. A cut-off reply when the chain already holds 3 continuations: closes
//    the attempt as partial, logs WARN [agent] "max_tokens continuation budget
//    exhausted; last turn still truncated (<n> visible bytes)" and ends the
//    run with max_tokens_exhausted.
// 2. A pending required-first activation: after 2 reminders, or with the
//    shared nudge counter at 13, closes the attempt as partial, emits run
//    event 30 and ends the run with tool_loop. Otherwise counts the nudge and
//    the reminder, closes the attempt as commentary, logs WARN [agent]
//    "required-first route ignored; repair <n>/2 tool=<name>", emits run event
//    30 and appends the reminder (continuation).
// 3. A cut-off reply: raises the run total and the chain, closes the attempt
//    as continued, logs INFO [agent] "max_tokens truncation → continuation
//    <n>/3 (run total <t>)", emits run event 38 and appends the continuation
//    text (continuation with the continuation flag set).
// A reply that was not cut off resets the chain to 0 first. Answers proceed
// when none of them ended the turn. A pending activation without a route
// tool is a broken invariant; a shared nudge counter above 13 too.
FinishStep checkOutputLimitAndRequiredFirst(const FinishScope& scope,
                                            const FinishAttemptReply& reply,
                                            FinishAttemptCounters counters, TurnResult& result);

// The same for a turn, with the turn's reply and the run's loop state.
FinishStep checkOutputLimitAndRequiredFirst(TurnState& turn, TurnResult& result);

// "Required-first activation is still pending. Before any answer or other
// tool, call `<tool>`" then, when the route has both an argument key and a
// value, " exactly with {\"<key>\":\"<value>\"}", then ". Do not repeat the
// previous answer.". Allocation failure throws std::bad_alloc.
std::string requiredFirstReminder(const RequiredFirstRoute& route);

// The continuation text after a cut-off reply: the "Stop deliberating" text
// when nothing visible was streamed, otherwise the "Continue exactly" text.
std::string_view outputLimitContinuationText(bool noVisibleText) noexcept;

namespace finish_detail {

// Shared by the finish-attempt steps.
void closeAttempt(const FinishScope& scope, FinishKind kind);
void emitGate(const FinishScope& scope);
void stopRun(const FinishScope& scope, TurnResult& result, StopReason reason);
// Clears the result and appends `text` as an engine-injected user message;
// the continuation flag is cleared unless `outputContinuation`.
void continueWith(const FinishScope& scope, TurnResult& result, std::string_view text,
                  bool& continuationFlag, bool outputContinuation = false);
// Panics on a counter above the limit.
void checkNudgeCounter(std::uint8_t sharedNudges);

}  // namespace finish_detail

}  // namespace varnell::agent
