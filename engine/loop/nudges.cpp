#include "engine/loop/nudges.hpp"

#include <new>

#include "engine/base/log.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";

std::expected<std::string, Error> joined(std::string_view head, std::uint32_t count,
                                         std::string_view tail) {
  try {
    std::string text;
    const std::string digits = std::to_string(count);
    text.reserve(head.size() + digits.size() + tail.size());
    text += head;
    text += digits;
    text += tail;
    return text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

bool progressUpdateDue(const ProgressUpdateState& record, std::uint64_t minIntervalMs,
                       std::uint32_t silentRoundThreshold, i128 nowNs) noexcept {
  if (record.decisions > 1 || record.silentRounds < silentRoundThreshold) return false;
  if (nowNs <= record.lastUpdate) return minIntervalMs == 0;
  const i128 elapsedMs = (nowNs - record.lastUpdate) / 1000000;
  return elapsedMs >= static_cast<i128>(minIntervalMs);
}

std::expected<std::string, Error> progressUpdateText(std::uint32_t silentRounds) {
  return joined("[progress update]\n", silentRounds,
                " tool rounds in a row have gone by without a word to the user. In this same "
                "reply, first give one or two sentences of progress — the stage you are at, what "
                "you found, what you will do next (task facts, not private reasoning, no tool "
                "output) — then go on with the task without stopping: the next tool call, or the "
                "final answer if nothing is left to do.");
}

std::expected<std::string, Error> deliveryCadenceFirstText(std::uint32_t toolCalls) {
  return joined("[delivery cadence]\nYou have made ", toolCalls,
                " tool calls in this run without creating or changing any file. If this task "
                "expects a written result (a file, a patch, a report), write its first version "
                "now from the evidence you already have, then keep improving it in place: a "
                "partial result on disk is worth more than a complete one that is never written. "
                "If the task expects only an answer, write your current best answer and its "
                "evidence into a notes file or your task ledger before continuing.");
}

std::expected<std::string, Error> deliveryCadenceSecondText(std::uint32_t toolCalls) {
  return joined("[delivery cadence]\n", toolCalls,
                " tool calls in this run and still no file created or changed. Stop widening the "
                "search. Commit to your strongest candidate: write the deliverable now with the "
                "evidence you have, mark what remains unverified, and only then continue "
                "investigating if anything is left.");
}

void logProgressNudge(std::uint8_t nudges) {
  util::log::info(kScope, "progress update nudge ", nudges, "/2");
}

void logProgressObserve(std::uint8_t decisions, std::uint32_t silentRounds) {
  util::log::info(kScope, "progress update observe decision ", decisions, "/2",
                  " silent_rounds=", silentRounds);
}

void logDeliveryCadenceObserve(std::uint8_t stage, std::uint32_t toolCalls) {
  util::log::info(kScope, "delivery cadence observe level=", stage, " exploration_calls=",
                  toolCalls);
}

void logDeliveryCadenceNudge(std::uint8_t nudges, std::uint32_t toolCalls) {
  util::log::info(kScope, "delivery cadence nudge ", nudges, "/2", " exploration_calls=",
                  toolCalls);
}

namespace boundaryLog {

void goalWrapUp(std::uint32_t turn) {
  util::log::info(kScope, "goal budget used up; wrap-up notice before turn ", turn);
}

void abortedAdoptingHostInput(std::uint32_t turn) {
  util::log::warn(kScope, "aborted while adopting host input before turn ", turn);
}

void jobNotificationDelivered(std::string_view ids, std::uint32_t turn) {
  util::log::info(kScope, "job notification delivered ids=", ids, " turn=", turn);
}

void jobNotificationSkipped(Error failure) {
  util::log::warn(kScope, "job notification skipped: ", errorName(failure));
}

void jobNotificationDropped(Error failure) {
  util::log::warn(kScope, "job notification skipped: ", errorName(failure), " (events dropped)");
}

void monitorNotificationDelivered(std::uint32_t turn) {
  util::log::info(kScope, "monitor notification delivered turn=", turn);
}

void monitorNotificationSkipped(Error failure) {
  util::log::warn(kScope, "monitor notification skipped: ", errorName(failure));
}

void monitorNotificationDropped(Error failure) {
  util::log::warn(kScope, "monitor notification skipped: ", errorName(failure),
                  " (events dropped)");
}

}  // namespace boundaryLog

}  // namespace varnell::agent
