#include "engine/loop/run_end.hpp"

#include <array>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::agent {
namespace {

constexpr std::array<std::string_view, 11> kStopNames = {
    "end_turn", "max_turns", "aborted",  "tool_error",           "api_error", "tool_loop",
    "suspended", "backgrounded", "budget", "max_tokens_exhausted", "stalled",
};

constexpr std::array<std::string_view, 8> kCauseNames = {
    "not_aborted", "user_ctrl_c",    "timeout",      "max_turns",
    "api_error",   "user_interrupt", "host_failure", "evaluation_budget",
};

}  // namespace

std::string_view stopReasonName(StopReason reason) {
  const std::size_t code = static_cast<std::uint8_t>(reason) & 0x0fu;
  if (code >= kStopNames.size()) panic("stop reason code out of range");
  return kStopNames[code];
}

std::optional<StopReason> stopReasonFromCode(std::uint8_t code) noexcept {
  code &= 0x0f;
  if (code >= kStopNames.size()) return std::nullopt;
  return static_cast<StopReason>(code);
}

std::string_view abortCauseName(std::uint8_t cause) noexcept {
  return cause < kCauseNames.size() ? kCauseNames[cause] : std::string_view("unknown");
}

StopReason stopForCancelCause(std::uint8_t cause) noexcept {
  return cause == kAbortCauseBudget ? StopReason::budget : StopReason::aborted;
}

RunEventSink ignoringSink() noexcept { return RunEventSink{}; }

void finishRun(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
               const RunIdentity& identity, RunOutcome outcome) {
  sink.send(ids, RunEvent{RunEventKind::stop,
                          events::Stop{stopReasonName(outcome.stopReason), outcome.turns,
                                       outcome.toolCalls, identity}});
  outcome.error = Error::None;
  result.outcome = std::move(outcome);
  result.finished = true;
  result.error = Error::None;
}

void failTurn(TurnResult& result, Error error) noexcept {
  result = TurnResult{};
  result.error = error;
}

void finishWith(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
                const RunIdentity& identity, StopReason reason, std::uint32_t turn,
                std::uint32_t toolCalls) {
  RunOutcome outcome;
  outcome.stopReason = reason;
  outcome.turns = turn;
  outcome.toolCalls = toolCalls;
  finishRun(result, sink, ids, identity, std::move(outcome));
}

bool endIfBackgroundRequested(TurnResult& result, const std::atomic<std::uint8_t>* background,
                              const RunEventSink& sink, const RunIds& ids,
                              const RunIdentity& identity, std::uint32_t turnIndex,
                              std::uint32_t toolCalls) {
  if (background == nullptr || (background->load() & 1) == 0) return false;
  util::log::info("agent", "background requested before turn ", std::uint64_t{turnIndex} + 1,
                  " \u2192 backgrounding");
  finishWith(result, sink, ids, identity, StopReason::backgrounded, turnIndex, toolCalls);
  return true;
}

void endForInterrupt(TurnResult& result, std::uint8_t cause, const RunEventSink& sink,
                     const RunIds& ids, const RunIdentity& identity, std::uint32_t turnIndex,
                     std::uint32_t toolCalls) {
  util::log::warn("agent", "interrupt from UI backend before turn ", std::uint64_t{turnIndex} + 1,
                  ": ", abortCauseName(cause));
  finishWith(result, sink, ids, identity, stopForCancelCause(cause), turnIndex, toolCalls);
}

}  // namespace varnell::agent
