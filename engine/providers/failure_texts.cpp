#include "engine/providers/failure_texts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell {
namespace {

// A short text built in a buffer of fixed capacity; `ok` turns false when a
// piece does not fit, and the caller then uses its fixed fallback text.
template <std::size_t Capacity>
class FixedText {
 public:
  FixedText& operator<<(std::string_view piece) noexcept {
    if (!ok_ || piece.size() > Capacity - length_) {
      ok_ = false;
      return *this;
    }
    std::memcpy(bytes_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    return *this;
  }
  FixedText& operator<<(std::uint64_t number) noexcept {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    if (ec != std::errc()) {
      ok_ = false;
      return *this;
    }
    return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  std::string orElse(std::string_view fallback) const {
    return ok_ ? std::string(bytes_, length_) : std::string(fallback);
  }

 private:
  char bytes_[Capacity] = {};
  std::size_t length_ = 0;
  bool ok_ = true;
};

bool cancelled(const model_http::CancelFlag* cancel) noexcept {
  return cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1u) != 0;
}

std::string_view yesNo(bool value) noexcept { return value ? "yes" : "no"; }

std::string_view nameOrNone(Error error) noexcept { return error == Error::None ? "none" : errorName(error); }

}  // namespace

// ===========================================================================
namespace stream_liveness {

void logStalled(std::string_view scope, std::string_view requestId, std::uint64_t silenceSinceOutputMs,
                std::uint64_t limitMs, std::uint64_t silenceSinceByteMs) {
  util::log::writeWithRequest(util::log::Level::warn, scope, requestId, "no model output for ",
                              silenceSinceOutputMs, "ms (body idle limit ", limitMs,
                              "ms, last transport byte ", silenceSinceByteMs,
                              "ms ago): stream stalled, connection shut down");
}

void logDead(std::string_view scope, std::string_view requestId, std::uint64_t silenceSinceByteMs,
             std::uint64_t keepaliveGapMs, std::uint64_t deadLimitMs) {
  util::log::writeWithRequest(util::log::Level::warn, scope, requestId, "no byte for ", silenceSinceByteMs,
                              "ms, keepalives included (endpoint had pinged at least every ", keepaliveGapMs,
                              "ms mid-stream, dead limit ", deadLimitMs,
                              "ms): connection judged dead and shut down");
}

std::string stalledText(std::uint64_t silenceSinceOutputMs, std::uint64_t limitMs) {
  FixedText<160> text;
  text << "No model output for " << silenceSinceOutputMs << " ms (limit " << limitMs
       << " ms); the client closed the connection.";
  return text.orElse(kStalledFallback);
}

std::string deadConnectionText(std::uint64_t silenceSinceByteMs, std::uint64_t limitMs) {
  FixedText<160> text;
  text << "The connection went silent for " << silenceSinceByteMs << " ms, keepalives included (limit "
       << limitMs << " ms), and was judged dead.";
  return text.orElse(kDeadConnectionFallback);
}

void reportStallWithScope(std::string_view scope, std::string_view requestId, const ShutdownRecord& record) {
  if (!record.present) return;
  auto* report = model_http::AttemptReport::current();
  if (record.dead) {
    logDead(scope, requestId, record.silenceSinceByteMs, record.keepaliveGapMs, record.limitMs);
    if (report) {
      report->setStall(model_http::FailureKind::stream_interrupted, model_http::RetryHint::retryable,
                       deadConnectionText(record.silenceSinceByteMs, record.limitMs));
    }
    return;
  }
  logStalled(scope, requestId, record.silenceSinceOutputMs, record.limitMs, record.silenceSinceByteMs);
  if (report) {
    report->setStall(model_http::FailureKind::timeout, model_http::RetryHint::retryable,
                     stalledText(record.silenceSinceOutputMs, record.limitMs));
  }
}

void reportStall(std::string_view requestId, const ShutdownRecord& record) {
  reportStallWithScope("stream", requestId, record);
}

std::string describeTransport(const model_http::TransportSnapshot& snapshot) {
  std::string text = "body ";
  text += nameOrNone(snapshot.bodyError);
  text += ", ";
  if (snapshot.tlsInUse) {
    text += "tls ";
    text += nameOrNone(snapshot.tlsError);
    text += ", tls ended ";
    text += yesNo(snapshot.tlsEnded);
    text += ", ";
  } else {
    text += "plain, ";
  }
  text += "socket ";
  text += nameOrNone(snapshot.socketError);
  text += "; ";
  text += snapshot.framing;
  text += ", keep-alive ";
  text += yesNo(snapshot.keepAlive);
  return text;
}

}  // namespace stream_liveness

// ===========================================================================
namespace model_http {

void logSendBodyFailed(std::string_view scope, std::string_view requestId, Error error) {
  util::log::writeWithRequest(util::log::Level::error, scope, requestId, "sendBody failed: ", errorName(error));
}

void logHeadAfterCancel(std::string_view scope, std::string_view requestId, Error error) {
  util::log::writeWithRequest(util::log::Level::warn, scope, requestId, "receiveHead failed after cancel (",
                              errorName(error), ") → Aborted");
}

void logReceiveHeadFailed(std::string_view scope, std::string_view requestId, Error error) {
  util::log::writeWithRequest(util::log::Level::error, scope, requestId, "receiveHead failed: ",
                              errorName(error));
}

void logHeadTimeout(std::string_view scope, std::string_view requestId, std::uint64_t silenceMs,
                    std::uint64_t limitMs) {
  util::log::writeWithRequest(util::log::Level::warn, scope, requestId, "no response head for ", silenceMs,
                              "ms (head idle limit ", limitMs, "ms): connection shut down, will retry");
}

std::string headTimeoutText(std::uint64_t silenceMs, std::uint64_t limitMs) {
  FixedText<128> text;
  text << "No response head within " << silenceMs << " ms (limit " << limitMs
       << " ms); the client closed the connection.";
  return text.orElse(kHeadTimeoutFallback);
}

void reportHeadTimeout(std::string_view requestId, std::uint64_t silenceMs, std::uint64_t limitMs) {
  logHeadTimeout("client", requestId, silenceMs, limitMs);
  if (auto* report = AttemptReport::current()) {
    report->setEndpointFailure(FailureKind::timeout, headTimeoutText(silenceMs, limitMs));
  }
}

// ---------------------------------------------------------------------------

bool isTransientConnectError(Error error) noexcept {
  switch (error) {
    case Error::WriteFailed:
    case Error::ConnectionResetByPeer:
    case Error::EndOfStream:
    case Error::BrokenPipe:
    case Error::ReadFailed:
    case Error::ConnectionRefused:
    case Error::NetworkUnreachable:
    case Error::TlsInitializationFailed:
    case Error::HttpConnectionClosing:
    case Error::ServerError:
    case Error::TransientNetwork:
    case Error::RateLimited:
    case Error::BadGateway:
    case Error::ServiceUnavailable:
    case Error::StreamStalled:
    case Error::ConnectionTimedOut:
    case Error::ConnectFailed:
    case Error::TemporaryNameServerFailure:
    case Error::UnexpectedReadFailure:
    case Error::UnexpectedWriteFailure:
      return true;
    default:
      return false;
  }
}

std::uint64_t backoffMillis(std::uint32_t attempt, std::uint64_t baseMs) noexcept {
  constexpr std::uint64_t kCap = 32000;
  const unsigned shift = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 6);
  if (baseMs >= kCap || baseMs > (kCap >> shift)) return kCap;
  return baseMs << shift;
}

std::uint64_t jitteredBackoff(std::uint32_t attempt, std::uint64_t baseMs, std::uint64_t random) noexcept {
  const std::uint64_t backoff = backoffMillis(attempt, baseMs);
  const std::uint64_t jitter = backoff < 4 ? 0 : random % (backoff / 4 + 1);
  return backoff + jitter;
}

std::uint64_t randomU64(std::uint32_t attempt) noexcept {
  unsigned char bytes[8];
  std::size_t got = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  if (got == sizeof bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  // Weaker, but enough to spread the retries of several clients.
  const int local = 0;
  return static_cast<std::uint64_t>(attempt) ^ clock::monotonicMillis() ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local));
}

std::uint64_t randomJitter(std::uint32_t attempt, std::uint64_t baseMs) noexcept {
  return jitteredBackoff(attempt, baseMs, randomU64(attempt));
}

bool sleepCancellable(std::uint64_t millis, const CancelFlag* cancel) noexcept {
  constexpr std::uint64_t kSlice = 50;
  std::uint64_t slept = 0;
  while (slept < millis) {
    if (cancelled(cancel)) return false;
    const std::uint64_t slice = std::min(kSlice, millis - slept);
    clock::sleepMillis(slice);  // an interrupted sleep still counts
    slept += slice;
  }
  return !cancelled(cancel);
}

std::expected<void, Error> connectRetryPause(const RetryGate* gate, std::uint32_t attempt,
                                             std::uint32_t maxAttempts, std::uint64_t delayMs,
                                             const CancelFlag* cancel, Error error) {
  if (gate && gate->beforeRetry && !gate->beforeRetry(attempt, maxAttempts, delayMs)) {
    return std::unexpected(Error::Aborted);
  }
  util::log::warn("client", "stream connect retry ", attempt, "/", maxAttempts, " after ", errorName(error),
                  "; sleeping ", delayMs, "ms");
  if (!sleepCancellable(delayMs, cancel)) return std::unexpected(Error::Aborted);
  const std::uint32_t next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
  if (gate && gate->afterSleep && !gate->afterSleep(next, maxAttempts)) return std::unexpected(Error::Aborted);
  if (cancelled(cancel)) return std::unexpected(Error::Aborted);
  return {};
}

void logConnectFailed(std::string_view scope, std::uint32_t attempts, Error error) {
  util::log::error(scope, "stream connect failed after ", attempts, " attempt(s): ", errorName(error));
}

void connectFailureText(Error error) {
  switch (error) {
    case Error::ServerError:
    case Error::TransientNetwork:
    case Error::Unauthorized:
    case Error::RateLimited:
    case Error::BadGateway:
    case Error::ServiceUnavailable:
    case Error::ContextWindowExceeded:
    case Error::HttpError:
      return;  // the HTTP error or unreachable-endpoint path wrote the report
    default:
      requestFailedText(error);
  }
}

namespace {

struct Classification {
  FailureKind kind;
  RetryHint retry;
};

Classification classifyRequestFailure(Error error) noexcept {
  switch (error) {
    case Error::InvalidCredential:
    case Error::TokenExpired:
    case Error::CredentialRejected:
    case Error::Unauthorized:
      return {FailureKind::authentication, RetryHint::not_retryable};
    case Error::ImageInputUnsupported:
    case Error::InvalidUrl:
      return {FailureKind::invalid_request, RetryHint::not_retryable};
    case Error::ContextWindowExceeded:
      return {FailureKind::context_window, RetryHint::not_retryable};
    case Error::RateLimited:
      return {FailureKind::rate_limited, RetryHint::retryable};
    case Error::ServiceUnavailable:
      return {FailureKind::overloaded, RetryHint::retryable};
    case Error::ServerError:
    case Error::BadGateway:
      return {FailureKind::server_error, RetryHint::retryable};
    case Error::TransientNetwork:
    case Error::ConnectionTimedOut:
    case Error::ConnectFailed:
    case Error::TemporaryNameServerFailure:
    case Error::ConnectionRefused:
    case Error::HostUnreachable:
    case Error::NetworkUnreachable:
    case Error::UnknownHostName:
    case Error::NameServerFailure:
    case Error::WriteFailed:
    case Error::ConnectionResetByPeer:
    case Error::BrokenPipe:
    case Error::ReadFailed:
      return {FailureKind::connection, RetryHint::retryable};
    case Error::TlsInitializationFailed:
      return {FailureKind::connection, RetryHint::unknown};
    default:
      return {FailureKind::unknown, RetryHint::unknown};
  }
}

}  // namespace

void requestFailedText(Error error) {
  AttemptReport* report = AttemptReport::current();
  if (report == nullptr || report->present) return;  // an earlier, more specific failure stays
  FixedText<128> text;
  text << "The model request failed: " << errorName(error) << ".";
  Classification c = classifyRequestFailure(error);
  report->beginFailure(false);
  report->failure.kind = c.kind;
  report->failure.retry = c.retry;
  report->setDetail(text.orElse(kRequestFailedFallback));
}

std::expected<void, Error> runConnectRetries(const ConnectRetrySettings& settings, const ConnectAttempt& attempt) {
  constexpr std::uint64_t kDefaultBaseMs = 500;
  constexpr std::uint32_t kTlsAttemptLimit = 3;
  const std::uint64_t base = settings.baseDelayMs == 0 ? kDefaultBaseMs : settings.baseDelayMs;
  std::uint32_t attempts = settings.gate ? settings.gate->attemptsMade : 0;
  for (;;) {
    std::optional<std::uint64_t> retryAfterMs;
    auto result = attempt(retryAfterMs);
    if (result) return {};
    const Error error = result.error();
    if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
    if (error == Error::Aborted) return std::unexpected(Error::Aborted);
    if (cancelled(settings.cancel)) return std::unexpected(error);

    bool retryable = false;
    std::uint32_t limit = settings.maxAttempts;
    if (error == Error::TlsInitializationFailed) {
      retryable = true;
      limit = std::min(settings.maxAttempts, kTlsAttemptLimit);
    } else if (isTransientConnectError(error)) {
      retryable = true;
    }
    if (!retryable || attempts >= limit) {
      logConnectFailed(settings.scope, attempts, error);
      connectFailureText(error);
      return std::unexpected(error);
    }

    const std::uint64_t delay = retryAfterMs ? *retryAfterMs : randomJitter(attempts, base);
    auto paused = connectRetryPause(settings.gate, attempts, settings.maxAttempts, delay, settings.cancel, error);
    if (!paused) return paused;
    if (auto* report = AttemptReport::current()) report->setPendingCause(AttemptCause::transient_retry);
  }
}

}  // namespace model_http
}  // namespace varnell
