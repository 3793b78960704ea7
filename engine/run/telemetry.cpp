#include "engine/run/telemetry.hpp"

#include <new>

#include "engine/base/tool_digest.hpp"
#include "engine/providers/attempt_report.hpp"

namespace varnell::telemetry {
namespace {

std::string_view bytesOf(const AttemptIdentity& identity) noexcept {
  return {reinterpret_cast<const char*>(identity.data()), identity.size()};
}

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

ExecutionEffect closingEffect(const AttemptRecord& record, std::uint32_t attempt,
                              EffectOutcome outcome, const EffectUsage& usage) {
  ExecutionEffect effect;
  effect.outcome = outcome;
  effect.inputTokens = usage.inputTokens;
  effect.outputTokens = usage.outputTokens;
  effect.cacheReadTokens = usage.cacheReadTokens;
  effect.cacheCreationTokens = usage.cacheCreationTokens;
  effect.usageReported = usage.reported;
  effect.isFinal = true;
  writeProviderAttempt(effect.providerAttempt, record.identity, record.requestDigest, record.turn,
                       record.retriesSoFar, attempt);
  return effect;
}

}  // namespace

void writeProviderAttempt(ProviderAttempt& out, const AttemptIdentity& identity,
                          const DigestText& requestDigest, std::uint32_t turn,
                          std::uint32_t retriesSoFar, std::uint32_t attempt) {
  out.schema = kProviderAttemptSchema;
  out.attemptIdentity = identity;
  out.requestDigest = requestDigest;
  out.turn = turn;
  out.retriesSoFar = retriesSoFar;
  out.attempt = attempt;

  auto hasher = tools::Sha256::create();
  if (!hasher) throw std::bad_alloc();
  std::array<char, 4> scratch{};
  tools::hashLengthPrefixed(*hasher, kProviderAttemptSchema);
  tools::hashLengthPrefixed(*hasher, bytesOf(identity));
  tools::hashLengthPrefixed(*hasher, std::string_view(requestDigest.data(), requestDigest.size()));
  tools::hashLengthPrefixed(*hasher, u32Bytes(turn, scratch));
  tools::hashLengthPrefixed(*hasher, u32Bytes(retriesSoFar, scratch));
  tools::hashLengthPrefixed(*hasher, u32Bytes(attempt, scratch));
  out.identifier = lowerHex(hasher->finish());
}

bool beginEffectAttempt(AttemptRecord& record, std::uint32_t attempt, std::uint32_t maximum) {
  if (record.openAttempt != 0) return false;
  if (maximum == 0 || maximum > record.maximum) return false;
  // Attempt 0 would read as "none open" afterwards.
  if (attempt == 0 || attempt > maximum) return false;

  if (auto* report = model_http::AttemptReport::current()) report->countRequestAttempt();

  if (record.sink.present) {
    ExecutionEffect effect;
    effect.turn = record.turn;
    effect.retriesSoFar = record.retriesSoFar;
    effect.attempt = attempt;
    effect.maximum = maximum;
    writeProviderAttempt(effect.providerAttempt, record.identity, record.requestDigest,
                         record.turn, record.retriesSoFar, attempt);
    if (!record.sink.deliver(effect)) return false;
  }
  record.openAttempt = attempt;
  return true;
}

bool endEffectAttempt(AttemptRecord& record, std::uint32_t attempt, std::uint32_t maximum,
                      EffectOutcome outcome) {
  if (record.openAttempt == 0 || record.openAttempt != attempt || record.maximum != maximum) {
    return false;
  }
  return closeEffectAttempt(record, outcome, EffectUsage{}) == CloseResult::closed;
}

CloseResult closeEffectAttempt(AttemptRecord& record, EffectOutcome outcome,
                               const EffectUsage& usage) {
  if (record.openAttempt == 0) return CloseResult::notOpen;
  const std::uint32_t attempt = record.openAttempt;
  record.openAttempt = 0;
  if (!record.sink.present) return CloseResult::closed;
  return record.sink.deliver(closingEffect(record, attempt, outcome, usage)) ? CloseResult::closed
                                                                              : CloseResult::refused;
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
