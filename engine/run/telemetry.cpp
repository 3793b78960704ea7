#include "engine/run/telemetry.hpp"

#include <new>

#include "engine/base/tool_digest.hpp"
#include "engine/providers/attempt_report.hpp"

namespace varnell::telemetry {
namespace {

std::string_view u32Bytes(std::uint32_t value, std::array<char, 4>& out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  return {out.data(), out.size()};
}

DigestText lowerHex(const tools::Digest& digest) noexcept {
  constexpr std::string_view kDigits = "0123456789abcdef";
  DigestText text{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0Fu];
  }
  return text;
}

bool deliver(const ProviderAttemptTracker& tracker, const ProviderAttempt& record) {
  return tracker.effectCallback != nullptr && tracker.effectCallback(tracker.effectContext, &record);
}

ProviderAttempt finishedRecord(const ProviderAttemptTracker& tracker, std::uint32_t attempt,
                               AttemptOutcome outcome, const Metering& metering) {
  ProviderAttempt record;
  record.variant = ProviderAttempt::Variant::finished;
  writeProviderAttempt(record.attemptId, tracker.actorId, tracker.requestDigest, tracker.logicalTurn,
                       tracker.contextGeneration, attempt);
  record.outcome = outcome;
  record.metering = metering;
  if (!metering.known) record.metering = Metering{};
  return record;
}

bool retryHook(void* tracker, std::uint32_t attempt, std::uint32_t maximum, std::uint64_t pauseMs) {
  return retryProviderAttempt(*static_cast<ProviderAttemptTracker*>(tracker), attempt, maximum, pauseMs);
}

bool openHook(void* tracker, std::uint32_t attempt, std::uint32_t maximum) {
  return openProviderAttempt(*static_cast<ProviderAttemptTracker*>(tracker), attempt, maximum);
}

}  // namespace

std::string_view attemptOutcomeName(AttemptOutcome outcome) noexcept {
  switch (outcome) {
    case AttemptOutcome::succeeded: return "succeeded";
    case AttemptOutcome::api_error: return "api_error";
    case AttemptOutcome::context_window_exceeded: return "context_window_exceeded";
    case AttemptOutcome::stream_error: return "stream_error";
    case AttemptOutcome::aborted: return "aborted";
  }
  return "api_error";
}

void writeProviderAttempt(DigestText& out, const ActorId& actorId, const DigestText& requestDigest,
                          std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                          std::uint32_t attempt) {
  auto hasher = tools::Sha256::create();
  if (!hasher) throw std::bad_alloc();
  std::array<char, 4> scratch{};
  tools::hashLengthPrefixed(*hasher, kProviderAttemptLabel);
  tools::hashLengthPrefixed(*hasher, std::string_view(actorId.data(), actorId.size()));
  tools::hashLengthPrefixed(*hasher, std::string_view(requestDigest.data(), requestDigest.size()));
  tools::hashLengthPrefixed(*hasher, u32Bytes(logicalTurn, scratch));
  tools::hashLengthPrefixed(*hasher, u32Bytes(contextGeneration, scratch));
  tools::hashLengthPrefixed(*hasher, u32Bytes(attempt, scratch));
  out = lowerHex(hasher->finish());
}

bool openProviderAttempt(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maximum) {
  if (tracker.openAttempt != 0 || maximum == 0 || maximum > tracker.maxAttempts) return false;
  tracker.maxAttempts = maximum;
  // Attempt 0 would read as "none open" afterwards.
  if (attempt == 0 || attempt > maximum) return false;

  if (auto* report = model_http::AttemptReport::current()) report->countRequestAttempt();

  if (tracker.recording) {
    ProviderAttempt record;
    record.variant = ProviderAttempt::Variant::started;
    record.logicalTurn = tracker.logicalTurn;
    record.contextGeneration = tracker.contextGeneration;
    record.physicalAttempt = attempt;
    record.maxAttempts = maximum;
    record.actorId = tracker.actorId;
    record.requestSha256 = tracker.requestDigest;
    writeProviderAttempt(record.attemptId, tracker.actorId, tracker.requestDigest, tracker.logicalTurn,
                         tracker.contextGeneration, attempt);
    if (!deliver(tracker, record)) return false;
  }
  tracker.openAttempt = attempt;
  return true;
}

bool retryProviderAttempt(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maximum,
                          std::uint64_t pauseMs) {
  if (attempt == 0 || attempt != tracker.openAttempt || maximum == 0 || maximum > tracker.maxAttempts ||
      attempt >= maximum) {
    return false;
  }
  tracker.openAttempt = 0;
  if (tracker.recording &&
      !deliver(tracker, finishedRecord(tracker, attempt, AttemptOutcome::api_error, Metering{}))) {
    return false;
  }
  tracker.maxAttempts = maximum;
  if (tracker.eventSink.notify != nullptr) {
    tracker.eventSink.notify(tracker.eventSink.context, tracker.runHeader, pauseMs, attempt, maximum);
  }
  return true;
}

FinishResult finishProviderAttempt(ProviderAttemptTracker& tracker, AttemptOutcome outcome,
                                   const Metering& metering) {
  if (tracker.openAttempt == 0) return FinishResult::notOpen;
  const std::uint32_t attempt = tracker.openAttempt;
  tracker.openAttempt = 0;
  if (!tracker.recording) return FinishResult::finished;
  return deliver(tracker, finishedRecord(tracker, attempt, outcome, metering)) ? FinishResult::finished
                                                                              : FinishResult::refused;
}

ProviderAttemptHooks attemptHooks(ProviderAttemptTracker& tracker) noexcept {
  ProviderAttemptHooks hooks;
  hooks.tracker = &tracker;
  hooks.retry = &retryHook;
  hooks.open = &openHook;
  hooks.attempt = tracker.openAttempt;
  hooks.present = true;
  return hooks;
}

AttemptClassification classifyProviderAttempt() {
  AttemptClassification out;
  const model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report == nullptr) return out;
  out.requestsNoted = report->requestsNoted;
  std::span<const model_http::AttemptEntry> noted = report->noted();
  if (noted.size() > model_http::AttemptReport::kMaxEntries) {
    noted = noted.first(model_http::AttemptReport::kMaxEntries);
  }
  out.attempts.reserve(noted.size());
  for (const model_http::AttemptEntry& entry : noted) {
    ProviderAttemptEntry& copy = out.attempts.emplace_back();
    copy.cause = model_http::attemptCauseName(entry.cause);
    copy.bodyLength = entry.bodyLength;
    copy.startNanos = entry.startNanos;
    copy.httpStatus = entry.httpStatus;
    copy.httpStatusPresent = entry.httpStatusPresent;
    copy.providerErrorText = entry.providerErrorText.view();
    copy.requestId = entry.requestId.view();
    copy.bodySha256 = entry.bodySha256;
  }
  return out;
}

}  // namespace varnell::telemetry
