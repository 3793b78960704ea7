// Failure reports of model requests: the log lines and user texts of a
// stalled or dead stream, of a response head that failed or did not come,
// and of connect retries; the back-off with jitter, the cancellable wait and
// the connect-retry loop built from them.
//
// Log scopes: "client" for the Messages-API executor, "stream" for its stream
// reader, the adapters' own words ("openai", "gemini", "bedrock") for theirs.
// In log lines a number is followed directly by "ms", in user texts by a
// blank and "ms".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::stream_liveness {

struct ShutdownRecord;

// WARN "no model output for <s>ms (body idle limit <l>ms, last transport byte
// <b>ms ago): stream stalled, connection shut down".
void logStalled(std::string_view scope, std::string_view requestId, std::uint64_t silenceSinceOutputMs,
                std::uint64_t limitMs, std::uint64_t silenceSinceByteMs);
// WARN "no byte for <b>ms, keepalives included (endpoint had pinged at least
// every <g>ms mid-stream, dead limit <l>ms): connection judged dead and shut
// down".
void logDead(std::string_view scope, std::string_view requestId, std::uint64_t silenceSinceByteMs,
             std::uint64_t keepaliveGapMs, std::uint64_t deadLimitMs);

// "No model output for <s> ms (limit <l> ms); the client closed the connection."
std::string stalledText(std::uint64_t silenceSinceOutputMs, std::uint64_t limitMs);
inline constexpr std::string_view kStalledFallback =
    "No model output in time; the client closed the connection.";
// "The connection went silent for <b> ms, keepalives included (limit <l> ms),
// and was judged dead."
std::string deadConnectionText(std::uint64_t silenceSinceByteMs, std::uint64_t limitMs);
inline constexpr std::string_view kDeadConnectionFallback =
    "The connection went silent and was judged dead.";

// The report of a body the monitor shut down, for a present record: the dead
// or stalled log line under `scope`, then the stall record in the calling
// thread's attempt report (stream_interrupted for a dead connection, timeout
// for an idle one; both retryable). The executor's whole-body read uses
// scope "client", the adapters their own.
void reportStallWithScope(std::string_view scope, std::string_view requestId,
                          const ShutdownRecord& record);
// The Messages-API stream reader's report (scope "stream").
void reportStall(std::string_view requestId, const ShutdownRecord& record);

}  // namespace varnell::stream_liveness

namespace varnell::model_http {

// The transport facts of a failed body read.
struct TransportSnapshot {
  std::string_view framing;  // "chunked", "content-length" or "close-delimited"
  Error bodyError = Error::None;
  Error tlsError = Error::None;
  Error socketError = Error::None;
  bool tlsEnded = false;
  bool tlsInUse = false;
  bool keepAlive = false;
};

}  // namespace varnell::model_http

namespace varnell::stream_liveness {

// "body <e>, " then "tls <e>, tls ended <yes|no>, " or "plain, ", then
// "socket <e>; <framing>, keep-alive <yes|no>"; errors by name, "none" for
// none. Read failures add it in parentheses after the error name.
std::string describeTransport(const model_http::TransportSnapshot& snapshot);

}  // namespace varnell::stream_liveness

namespace varnell::model_http {

using CancelFlag = std::atomic<std::uint8_t>;  // bit 0 set: cancelled

// ---------------------------------------------------------------------------
// Response-head failures.

// ERROR "sendBody failed: <error>".
void logSendBodyFailed(std::string_view scope, std::string_view requestId, Error error);
// WARN "receiveHead failed after cancel (<error>) → Aborted".
void logHeadAfterCancel(std::string_view scope, std::string_view requestId, Error error);
// ERROR "receiveHead failed: <error>".
void logReceiveHeadFailed(std::string_view scope, std::string_view requestId, Error error);
// WARN "no response head for <s>ms (head idle limit <l>ms): connection shut
// down, will retry".
void logHeadTimeout(std::string_view scope, std::string_view requestId, std::uint64_t silenceMs,
                    std::uint64_t limitMs);
// "No response head within <s> ms (limit <l> ms); the client closed the connection."
std::string headTimeoutText(std::uint64_t silenceMs, std::uint64_t limitMs);
inline constexpr std::string_view kHeadTimeoutFallback =
    "No response head in time; the client closed the connection.";
// The executor's head time-out: the log line (scope "client") and an
// endpoint failure of kind timeout in the calling thread's report.
void reportHeadTimeout(std::string_view requestId, std::uint64_t silenceMs, std::uint64_t limitMs);

// ---------------------------------------------------------------------------
// Connect retries.

// The errors worth another connect attempt.
bool isTransientConnectError(Error error) noexcept;

// Exponential back-off: base x 2^min(attempt - 1, 6) (attempt 0 counts as 1),
// never more than 32000 ms.
std::uint64_t backoffMillis(std::uint32_t attempt, std::uint64_t baseMs) noexcept;
// The back-off plus a jitter of `random` mod (back-off / 4 + 1); no jitter
// below 4 ms.
std::uint64_t jitteredBackoff(std::uint32_t attempt, std::uint64_t baseMs,
                              std::uint64_t random) noexcept;
// 8 bytes of /dev/urandom; a weaker value mixed from the attempt, the
// monotonic clock and a per-call address when the device fails.
std::uint64_t randomU64(std::uint32_t attempt) noexcept;
// jitteredBackoff with randomU64.
std::uint64_t randomJitter(std::uint32_t attempt, std::uint64_t baseMs) noexcept;

// Sleeps `millis` in slices of at most 50 ms on the monotonic clock, testing
// the flag before each. True when the whole time passed without a cancel;
// false when the flag was set before a slice or is set at the end.
bool sleepCancellable(std::uint64_t millis, const CancelFlag* cancel) noexcept;

// The turn loop's optional veto over connect retries. A callback left empty
// allows.
struct RetryGate {
  // (attempt, maximum attempts, delay ms) -> allow; asked before the pause.
  std::function<bool(std::uint32_t, std::uint32_t, std::uint64_t)> beforeRetry{};
  // (next attempt, maximum attempts) -> allow; asked after the sleep.
  std::function<bool(std::uint32_t, std::uint32_t)> afterSleep{};
  // Attempts already made; counted into the retry loop's attempt number.
  std::uint32_t attemptsMade = 0;
};

// The pause before a retry: the gate's before-retry question, the WARN line
// "stream connect retry <n>/<m> after <error>; sleeping <d>ms" (scope
// "client"), the cancellable sleep and the gate's after-sleep question.
// `Aborted` when any of them says stop or the flag is set at the end.
std::expected<void, Error> connectRetryPause(const RetryGate* gate, std::uint32_t attempt,
                                             std::uint32_t maxAttempts, std::uint64_t delayMs,
                                             const CancelFlag* cancel, Error error);

// ERROR "stream connect failed after <n> attempt(s): <error>" (no request id).
void logConnectFailed(std::string_view scope, std::uint32_t attempts, Error error);

// The report step of a final connect failure: nothing for the errors whose
// report the HTTP error or unreachable-endpoint path already wrote,
// requestFailedText for every other.
void connectFailureText(Error error);

// "The model request failed: <error>." with the error's kind and retry hint,
// into the calling thread's report unless a failure is already present.
void requestFailedText(Error error);
inline constexpr std::string_view kRequestFailedFallback = "The model request failed.";

struct ConnectRetrySettings {
  std::uint32_t maxAttempts = 1;
  std::uint64_t baseDelayMs = 0;  // 0 means 500
  const RetryGate* gate = nullptr;
  const CancelFlag* cancel = nullptr;
  std::string_view scope = "client";  // of the give-up line
};

// One attempt of a retrying send. It sets `retryAfterMs` (cleared before
// every attempt) when the failed response carried a Retry-After.
using ConnectAttempt =
    std::function<std::expected<void, Error>(std::optional<std::uint64_t>& retryAfterMs)>;

// Runs `attempt` until it succeeds, fails with an error that is not retried,
// or reaches the attempt limit (3 in all for TlsInitializationFailed). Between
// attempts: the server's Retry-After or the jittered back-off, through
// connectRetryPause; the next attempt is noted as a transient retry. Giving
// up logs the connect failure and stores the request-failed text. `Aborted`
// and failures with the cancel flag set return at once, without that.
std::expected<void, Error> runConnectRetries(const ConnectRetrySettings& settings,
                                             const ConnectAttempt& attempt);

}  // namespace varnell::model_http
