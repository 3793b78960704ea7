#include "engine/providers/attempt_report.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::model_http {
namespace {

thread_local AttemptReport* currentReport = nullptr;

std::uint64_t wallClockNanos() noexcept {
  i128 now = clock::wallNanos();
  if (now <= 0) return 0;
  if (now > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(now);
}

}  // namespace

std::string_view failureKindName(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::authentication: return "authentication";
    case FailureKind::permission: return "permission";
    case FailureKind::payment_required: return "payment_required";
    case FailureKind::not_found: return "not_found";
    case FailureKind::invalid_request: return "invalid_request";
    case FailureKind::context_window: return "context_window";
    case FailureKind::rate_limited: return "rate_limited";
    case FailureKind::overloaded: return "overloaded";
    case FailureKind::server_error: return "server_error";
    case FailureKind::timeout: return "timeout";
    case FailureKind::connection: return "connection";
    case FailureKind::stream_interrupted: return "stream_interrupted";
    case FailureKind::output_limit: return "output_limit";
    case FailureKind::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view retryHintName(RetryHint hint) noexcept {
  switch (hint) {
    case RetryHint::retryable: return "retryable";
    case RetryHint::not_retryable: return "not_retryable";
    case RetryHint::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view attemptCauseName(AttemptCause cause) noexcept {
  switch (cause) {
    case AttemptCause::first: return "first";
    case AttemptCause::token_replay: return "token_replay";
    case AttemptCause::transient_retry: return "transient_retry";
    case AttemptCause::cache_control_retry: return "cache_control_retry";
  }
  return "first";
}

AttemptReport* AttemptReport::current() noexcept { return currentReport; }

AttemptReport::Install::Install(AttemptReport& report) noexcept
    : report_(&report), previous_(currentReport) {
  currentReport = &report;
}

AttemptReport::Install::~Install() {
  if (currentReport != report_) panic("attempt report installations ended out of order");
  currentReport = previous_;
}

void AttemptReport::beginFailure(bool carryOver) noexcept {
  present = true;
  failure = FailurePart{};
  if (carryOver) {
    failure.httpStatus = latestStatus;
    failure.httpStatusPresent = latestStatusPresent;
    failure.requestId = latestRequestId;
  }
}

void AttemptReport::setDetail(std::string_view text) noexcept {
  failure.message.assignDetail(text, credentialTag);
}

void AttemptReport::setStall(FailureKind kind, RetryHint hint, std::string_view text) noexcept {
  beginFailure(true);
  failure.kind = kind;
  failure.retry = hint;
  setDetail(text);
}

void AttemptReport::setEndpointFailure(FailureKind kind, std::string_view text) noexcept {
  beginFailure(false);
  failure.kind = kind;
  failure.retry = RetryHint::retryable;
  setDetail(text);
}

void AttemptReport::noteRequest(std::string_view body,
                                const std::array<std::uint8_t, 32>* sha256) noexcept {
  std::array<std::uint8_t, 32> digest{};
  unsigned int digestLength = 0;
  if (sha256 != nullptr) {
    digest = *sha256;
  } else if (EVP_Digest(body.data(), body.size(), digest.data(), &digestLength, EVP_sha256(),
                        nullptr) != 1 ||
             digestLength != digest.size()) {
    digest.fill(0);  // the digest is a telemetry aid; a failed one stays zero
  }
  AttemptCause cause = pendingCausePresent ? pendingCause : AttemptCause::first;
  pendingCause = AttemptCause::first;
  pendingCausePresent = false;
  std::uint64_t start = wallClockNanos();

  std::size_t slot = static_cast<std::size_t>(entryCount);
  if (entryCount >= kMaxEntries) {
    std::move(entries.begin() + 1, entries.end(), entries.begin());
    slot = kMaxEntries - 1;
  }
  AttemptEntry& entry = entries[slot];
  entry = AttemptEntry{};
  entry.bodyLength = body.size();
  entry.startNanos = start;
  entry.cause = cause;
  entry.bodySha256 = digest;
  if (entryCount < kMaxEntries) ++entryCount;
  saturatingIncrement(requestsNoted);
}

void AttemptReport::beginModelCall() noexcept {
  entries.fill(AttemptEntry{});
  entryCount = 0;
  requestsNoted = 0;
  pendingCause = AttemptCause::first;
  pendingCausePresent = false;
}

void AttemptReport::countRequestAttempt() noexcept { saturatingIncrement(requestAttempts); }

AttemptEntry* AttemptReport::newestEntry() noexcept {
  return entryCount == 0 ? nullptr : &entries[static_cast<std::size_t>(entryCount) - 1];
}

std::string logSafe(std::string_view text) {
  const AttemptReport* report = AttemptReport::current();
  return logSafe(text, report ? report->credentialTag : CredentialTag{});
}

}  // namespace varnell::model_http
