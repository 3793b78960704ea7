#include "engine/loop/stream_failure.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/run/telemetry.hpp"

namespace varnell::agent {
namespace {

using util::log::Level;
constexpr std::string_view kScope = "agent";
constexpr std::uint32_t kDefaultOverloadLimit = 10;
constexpr std::uint64_t kBackoffBaseMs = 500;
constexpr std::uint64_t kMaxBackoffMs = 32000;

bool isMidStream(Error error) noexcept {
  return error == Error::RequestFailed || error == Error::StreamStalled ||
         error == Error::StreamIncomplete;
}

// What the failed attempt had produced, taken before it is thrown away.
struct AttemptFacts {
  bool visibleOutput = false;
  bool noToolStarted = true;
  std::uint64_t thinkingBytes = 0;
};

AttemptFacts factsOf(const ReplyBuilder* reply, bool toolInputStarted) {
  AttemptFacts facts;
  facts.noToolStarted = !toolInputStarted;
  facts.visibleOutput = toolInputStarted;
  if (reply != nullptr) {
    facts.visibleOutput = facts.visibleOutput || !reply->text().empty() ||
                          !reply->thinking().empty() || !reply->toolUses().empty() ||
                          !reply->blocks().empty();
    facts.noToolStarted = facts.noToolStarted && reply->toolUses().empty();
    facts.thinkingBytes = reply->thinking().size();
  }
  return facts;
}

// Closes the open finish attempt as discarded, releases an armed gate
// attempt, joins the early-started tool calls and empties the reply.
void discardAttempt(StreamFailureContext& c) {
  if (c.tracker != nullptr) c.tracker->close(FinishKind::discarded, {});
  if (c.gateAttempt != nullptr) c.gateAttempt->release(ReleaseReason::attemptFailed());
  if (c.discardStreamedToolRuns) c.discardStreamedToolRuns();
  if (c.reply != nullptr) c.reply->reset();
}

FailureOutcome stopWith(StopReason reason) {
  return FailureOutcome{FailureOutcome::Action::stop, reason, Error::None};
}

FailureOutcome cancellation(const StreamFailureContext& c) {
  return stopWith(stopForCancelCause(c.cancel.cause()));
}

void warnReq(const StreamFailureContext& c, auto&&... pieces) {
  util::log::writeWithRequest(Level::warn, kScope, c.requestId, pieces...);
}
void errorReq(const StreamFailureContext& c, auto&&... pieces) {
  util::log::writeWithRequest(Level::error, kScope, c.requestId, pieces...);
}

const char* readEnvironment(const StreamFailureContext& c, const char* name) {
  return c.environment ? c.environment(name) : std::getenv(name);
}

bool midStreamWait(const StreamFailureContext& c, std::uint64_t delayMs) {
  return c.midStreamSleep ? c.midStreamSleep(c.cancel.flag, delayMs)
                          : sleepUnlessCancelled(c.cancel.flag, delayMs);
}

bool overloadWait(const StreamFailureContext& c, std::uint64_t delayMs) {
  return c.overloadSleep ? c.overloadSleep(c.cancel.flag, delayMs)
                         : model_http::sleepCancellable(delayMs, c.cancel.flag);
}

// The cut-off note, once per turn, after visible output. False when the
// append failed (out of memory).
bool addCutOffNote(StreamFailureContext& c, const AttemptFacts& facts) {
  if (!facts.visibleOutput || c.state->cutoffNoteAdded) return true;
  if (c.conversation != nullptr) {
    try {
      c.conversation->appendInjected(kCutOffNote);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  c.state->cutoffNoteAdded = true;
  return true;
}

FailureOutcome resend(StreamFailureContext& c) {
  if (c.appendLedgerRecord) c.appendLedgerRecord();
  return FailureOutcome{FailureOutcome::Action::resend, StopReason::end_turn, Error::None};
}

FailureOutcome backoffAborted(const StreamFailureContext& c) {
  warnReq(c, "aborted during stream retry backoff");
  return cancellation(c);
}

FailureOutcome outOfMemory() {
  return FailureOutcome{FailureOutcome::Action::fail, StopReason::api_error, Error::OutOfMemory};
}

enum class Allowance : std::uint8_t { request, run };

FailureOutcome midStreamRetry(StreamFailureContext& c, Error error, const AttemptFacts& facts,
                              Allowance allowanceUsed, std::uint8_t allowance) {
  StreamRetryState& s = *c.state;
  const std::uint32_t number =
      static_cast<std::uint32_t>(s.runRetries - s.runRetriesBase) + s.requestRetries;
  warnReq(c, "mid-stream failure", facts.visibleOutput ? " after visible output" : "",
          " \u2192 same-turn retry ", number, " (",
          allowanceUsed == Allowance::request ? "request" : "run", " allowance)");
  if (!addCutOffNote(c, facts)) return outOfMemory();
  if (facts.visibleOutput) {
    const std::uint32_t left =
        allowance > s.runRetriesBase ? static_cast<std::uint32_t>(allowance - s.runRetriesBase) : 0;
    const std::uint32_t extra = isMidStream(error) && facts.noToolStarted
                                    ? 2u
                                    : static_cast<std::uint32_t>(s.requestRetries) + 1u;
    const std::uint32_t maxAttempts = std::max(left + extra, number + 1);
    const ClosedAttempt* last = c.tracker != nullptr ? c.tracker->lastClosed() : nullptr;
    emitRetryEvents(c.sink, c.ids, last, facts.thinkingBytes, number, maxAttempts,
                    c.settings.streamRetryDelayMs);
    if (!midStreamWait(c, c.settings.streamRetryDelayMs)) return backoffAborted(c);
  }
  return resend(c);
}

FailureOutcome overloadRetry(StreamFailureContext& c, const AttemptFacts& facts,
                             std::uint32_t limit) {
  StreamRetryState& s = *c.state;
  if (s.overloadRetries != UINT32_MAX) ++s.overloadRetries;
  std::uint64_t delayMs = 0;
  const model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report != nullptr && report->latestRetryAfterPresent) {
    // A server's wait is honoured up to the longest back-off of the rules.
    delayMs = std::min(report->latestRetryAfterMs, kMaxBackoffMs);
  } else {
    delayMs = model_http::randomJitter(s.attempt, kBackoffBaseMs);
  }
  warnReq(c, "stream overloaded \u2192 same-turn retry ", s.attempt, "/", limit, "; sleeping ",
          delayMs, "ms");
  if (!addCutOffNote(c, facts)) return outOfMemory();
  const ClosedAttempt* last = c.tracker != nullptr ? c.tracker->lastClosed() : nullptr;
  emitRetryEvents(c.sink, c.ids, last, facts.thinkingBytes, s.attempt, limit, delayMs);
  if (!overloadWait(c, delayMs)) return backoffAborted(c);
  FailureOutcome outcome = resend(c);
  if (s.attempt != UINT32_MAX) ++s.attempt;
  return outcome;
}

}  // namespace

std::uint32_t overloadAttemptLimit(bool preSamplingGate, const char* environmentValue) noexcept {
  if (preSamplingGate) return 3;
  if (environmentValue == nullptr || *environmentValue == '\0') return kDefaultOverloadLimit;
  std::string_view text(environmentValue);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultOverloadLimit;
  return value;
}

void noteStreamReadFailure(Error error) {
  model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report == nullptr || report->present) return;
  if (error == Error::RequestFailed) {
    report->beginFailure(/*carryOver=*/false);
    report->failure.kind = model_http::FailureKind::stream_interrupted;
    report->setDetail(kConnectionDroppedText);
    return;
  }
  constexpr std::string_view kLead = "The response stream could not be read: ";
  const std::string_view name = errorName(error);
  std::array<char, 128> buffer{};
  std::string_view text = "The response stream could not be read.";
  if (kLead.size() + name.size() + 1 <= buffer.size()) {
    auto* out = std::copy(kLead.begin(), kLead.end(), buffer.begin());
    out = std::copy(name.begin(), name.end(), out);
    *out++ = '.';
    text = std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.begin()));
  }
  report->setStall(model_http::FailureKind::unknown, model_http::RetryHint::unknown, text);
}

void emitRetryEvents(const RunEventSink& sink, const RunIds& ids, const ClosedAttempt* lastClosed,
                     std::uint64_t thinkingBytes, std::uint32_t attempt,
                     std::uint32_t maxAttempts, std::uint64_t delayMs) {
  if (thinkingBytes != 0 && lastClosed != nullptr) {
    const AttemptCounters& k = lastClosed->counters;
    sink.send(ids, RunEvent{RunEventKind::thinkingDiscarded,
                            events::ThinkingDiscarded{thinkingBytes, k.index, k.turn, k.group}});
  }
  sink.send(ids, RunEvent{RunEventKind::retryNotice,
                          events::RetryNotice{delayMs, attempt, maxAttempts}});
}

bool sleepUnlessCancelled(const std::atomic<std::uint8_t>* cancel, std::uint64_t delayMs) noexcept {
  if (cancel == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return true;
  }
  const std::uint64_t start = clock::monotonicMillis();
  for (;;) {
    if ((cancel->load() & 1) != 0) return false;
    const std::uint64_t elapsed = clock::monotonicMillis() - start;
    if (elapsed >= delayMs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(10, delayMs - elapsed)));
  }
}

void logStreamFinished(std::string_view requestId, std::uint64_t textBytes,
                       std::uint64_t toolUses, bool aborted, bool failed) {
  util::log::writeWithRequest(Level::info, kScope, requestId, "stream finished text_bytes=",
                              textBytes, " tool_uses=", toolUses, " aborted=", aborted,
                              " err=", failed);
}

FailureOutcome handleOpenFailure(StreamFailureContext& c, Error error, std::uint64_t elapsedMs) {
  std::string_view outcome = "api_error";
  if (error == Error::ContextWindowExceeded) outcome = "context_window_exceeded";
  if (error == Error::DurableCapacityExceeded) outcome = "durable_capacity_deferred";
  const std::uint32_t retries = c.state != nullptr ? c.state->overloadRetries : 0;
  const telemetry::AttemptClassification attempts = telemetry::classifyProviderAttempt();
  c.sink.send(c.ids, RunEvent{RunEventKind::requestFinished,
                              events::RequestFinished{elapsedMs, outcome, c.turn, retries,
                                                      c.identity, &attempts}});
  if (c.gateAttempt != nullptr) c.gateAttempt->release(ReleaseReason::attemptFailed());
  if (error == Error::ContextWindowExceeded) {
    return FailureOutcome{FailureOutcome::Action::contextWindow, StopReason::api_error, error};
  }
  if (error == Error::DurableCapacityExceeded) {
    return FailureOutcome{FailureOutcome::Action::durableDeferral, StopReason::api_error, error};
  }
  if (error == Error::Aborted) {
    util::log::warn(kScope, "sendMessageStream aborted turn=", c.turn);
    return cancellation(c);
  }
  util::log::error(kScope, "sendMessageStream failed turn=", c.turn, ": ", errorName(error));
  model_http::requestFailedText(error);
  return stopWith(StopReason::api_error);
}

ReadFailureClass classifyReadFailure(const StreamFailureContext& c, Error error) {
  if (error == Error::Aborted) {
    warnReq(c, "stream aborted mid-turn");
    return ReadFailureClass::cancelled;
  }
  if (error == Error::ContextWindowExceeded) {
    warnReq(c, "stream returned context-window-exceeded at turn ", c.turn);
    return ReadFailureClass::contextWindow;
  }
  if (c.cancel.cancelled()) {
    warnReq(c, "stream error ", errorName(error), " after abort \u2192 treated as cancel");
    return ReadFailureClass::cancelled;
  }
  noteStreamReadFailure(error);
  errorReq(c, "stream returned error ", errorName(error), " at turn ", c.turn);
  return ReadFailureClass::failed;
}

FailureOutcome handleReadFailure(StreamFailureContext& c, Error error, bool toolInputStarted) {
  return decideAfterReadFailure(c, classifyReadFailure(c, error), error, toolInputStarted);
}

FailureOutcome decideAfterReadFailure(StreamFailureContext& c, ReadFailureClass kind, Error error,
                                      bool toolInputStarted) {
  const AttemptFacts facts = factsOf(c.reply, toolInputStarted);
  discardAttempt(c);

  if (kind == ReadFailureClass::cancelled) return cancellation(c);
  if (kind == ReadFailureClass::contextWindow) {
    return FailureOutcome{FailureOutcome::Action::contextWindow, StopReason::api_error, error};
  }

  StreamRetryState& s = *c.state;
  const bool midStream = isMidStream(error);
  const std::uint8_t allowance =
      midStream ? std::max(c.settings.streamRetryBudget, c.settings.streamRetryAllowance)
                : c.settings.streamRetryAllowance;

  if (c.cancel.cancelled()) return cancellation(c);
  if (error == Error::ServiceUnavailable) {
    const std::uint32_t limit = overloadAttemptLimit(
        c.settings.preSamplingGate, readEnvironment(c, "DUVIDE_CODE_MAX_RETRIES"));
    if (facts.noToolStarted && s.attempt < limit) return overloadRetry(c, facts, limit);
  } else if (s.requestRetries == 0 && midStream && facts.noToolStarted) {
    ++s.requestRetries;
    return midStreamRetry(c, error, facts, Allowance::request, allowance);
  } else if (s.runRetries < allowance) {
    ++s.runRetries;
    return midStreamRetry(c, error, facts, Allowance::run, allowance);
  }

  if (error == Error::ServiceUnavailable) {
    errorReq(c, "stream failed after ", s.attempt, " attempt(s): ", "ServiceUnavailable");
  }
  FailureOutcome giveUp = stopWith(StopReason::api_error);
  giveUp.ledgerAfterStop = true;
  return giveUp;
}

}  // namespace varnell::agent
