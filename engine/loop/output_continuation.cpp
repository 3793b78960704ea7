#include "engine/loop/output_continuation.hpp"

#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_tools.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";
// The response stop reason a cut-off reply carries.
constexpr std::uint8_t kStopReasonMaxTokens = 3;

constexpr std::string_view kNoVisibleOutputText =
    "Your previous response reached the output token limit before producing any visible "
    "output. Stop deliberating: give a brief response or make a tool call right away.";
constexpr std::string_view kCutOffText =
    "Your previous response was cut off by the token limit. Continue exactly where you left "
    "off, without repeating.";

FinishStep requiredFirstStep(const FinishScope& scope, const RequiredFirstRoute& route,
                             FinishAttemptCounters& counters, TurnResult& result) {
  if (!route.present || route.tool.empty()) {
    varnell::panic("required-first activation pending without a route");
  }
  if (counters.requiredFirstReminders >= kRequiredFirstReminderLimit ||
      counters.sharedNudges >= kSharedNudgeLimit) {
    finish_detail::closeAttempt(scope, FinishKind::partial);
    finish_detail::emitGate(scope);
    finish_detail::stopRun(scope, result, StopReason::tool_loop);
    return FinishStep::ended;
  }
  const std::string reminder = requiredFirstReminder(route);
  ++counters.sharedNudges;
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  ++counters.requiredFirstReminders;
  util::log::warn(kScope, "required-first route ignored; repair ",
                  counters.requiredFirstReminders, "/", kRequiredFirstReminderLimit,
                  " tool=", route.tool);
  finish_detail::emitGate(scope);
  finish_detail::continueWith(scope, result, reminder, counters.continuationFlag);
  return FinishStep::ended;
}

}  // namespace

namespace finish_detail {

void closeAttempt(const FinishScope& scope, FinishKind kind) {
  if (scope.tracker != nullptr) scope.tracker->close(kind, scope.replyText);
}

void emitGate(const FinishScope& scope) {
  scope.sink.send(scope.ids, RunEvent{RunEventKind::gateNotice,
                                      events::GateNotice{scope.turn, scope.toolCalls,
                                                         scope.identity}});
}

void stopRun(const FinishScope& scope, TurnResult& result, StopReason reason) {
  finishWith(result, scope.sink, scope.ids, scope.identity, reason, scope.turn, scope.toolCalls);
}

void continueWith(const FinishScope& scope, TurnResult& result, std::string_view text,
                  bool& continuationFlag, bool outputContinuation) {
  scope.conversation->appendInjected(text);
  result = TurnResult{};
  continuationFlag = outputContinuation;
}


void checkNudgeCounter(std::uint8_t sharedNudges) {
  if (sharedNudges > kSharedNudgeLimit) varnell::panic("shared nudge counter above 13");
}

}  // namespace finish_detail

FinishScope finishScopeOf(const TurnState& turn) {
  const TurnContext& c = turn.context;
  FinishScope scope;
  scope.conversation = c.conversation;
  scope.sink = c.sink;
  scope.ids = c.ids;
  scope.identity = c.identity;
  scope.tracker = c.tracker;
  scope.replyText = turn.assistantText;
  scope.turn = turn.number;
  scope.toolCalls = c.state->toolCalls;
  return scope;
}

FinishAttemptReply finishAttemptReplyOf(const TurnState& turn) {
  FinishAttemptReply reply;
  reply.cutOff = turn.responseStopReason == kStopReasonMaxTokens;
  reply.noVisibleText = turn.progressByte;
  reply.visibleBytes = turn.assistantText.size();
  reply.route = &turn.route;
  return reply;
}

std::string requiredFirstReminder(const RequiredFirstRoute& route) {
  std::string text =
      "Required-first activation is still pending. Before any answer or other tool, call `";
  text += route.tool;
  text += '`';
  if (!route.key.empty() && !route.value.empty()) {
    text += " exactly with {\"";
    text += route.key;
    text += "\":\"";
    text += route.value;
    text += "\"}";
  }
  text += ". Do not repeat the previous answer.";
  return text;
}

std::string_view outputLimitContinuationText(bool noVisibleText) noexcept {
  return noVisibleText ? kNoVisibleOutputText : kCutOffText;
}

FinishStep checkOutputLimitAndRequiredFirst(const FinishScope& scope,
                                            const FinishAttemptReply& reply,
                                            FinishAttemptCounters counters, TurnResult& result) {
  finish_detail::checkNudgeCounter(counters.sharedNudges);
  try {
    if (!reply.cutOff) counters.continuationChain = 0;
    if (reply.cutOff && counters.continuationChain >= kOutputContinuationLimit) {
      finish_detail::closeAttempt(scope, FinishKind::partial);
      util::log::warn(kScope,
                      "max_tokens continuation budget exhausted; last turn still truncated (",
                      reply.visibleBytes, " visible bytes)");
      finish_detail::stopRun(scope, result, StopReason::max_tokens_exhausted);
      return FinishStep::ended;
    }
    if (reply.route != nullptr && reply.route->pending) {
      return requiredFirstStep(scope, *reply.route, counters, result);
    }
    if (!reply.cutOff) return FinishStep::proceed;

    saturatingIncrement(counters.continuationTotal);
    const std::uint32_t chain = counters.continuationChain + 1;  // below 3 here
    finish_detail::closeAttempt(scope, FinishKind::continued);
    util::log::info(kScope, "max_tokens truncation \u2192 continuation ", chain, "/",
                    kOutputContinuationLimit, " (run total ", counters.continuationTotal, ")");
    scope.sink.send(scope.ids,
                    RunEvent{RunEventKind::outputLimitContinuation,
                             events::OutputLimitContinuation{chain, kOutputContinuationLimit,
                                                             scope.identity}});
    finish_detail::continueWith(scope, result, outputLimitContinuationText(reply.noVisibleText),
                                counters.continuationFlag, true);
    counters.continuationChain = chain;
    return FinishStep::ended;
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
}

FinishStep checkOutputLimitAndRequiredFirst(TurnState& turn, TurnResult& result) {
  LoopState& state = *turn.context.state;
  return checkOutputLimitAndRequiredFirst(
      finishScopeOf(turn), finishAttemptReplyOf(turn),
      FinishAttemptCounters{state.outputContinuations, state.outputContinuationsTotal,
                            state.outputContinuation, state.requiredFirstReminders,
                            state.sharedNudges},
      result);
}

}  // namespace varnell::agent
