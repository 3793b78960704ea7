// The model HTTP executor: one POST of an already written JSON body to a
// Messages-API endpoint, with the endpoint's credential, a permit of the
// process-wide request limiter, a liveness watch and the caller's cancel
// flag, giving either the open streaming response or the whole body; and
// token renewal around it.
//
// Every failure becomes one engine error, one log line on scope "client"
// (with the request id) and, where the user should learn of it, a part of
// the calling thread's attempt report. Nothing is retried here except the
// single replay after a forced token renewal.
//
// Threads: any thread may call execute and sendWithTokenRenewal on one
// Endpoint at once. The Endpoint's changeable members (URL, model, effort,
// credential, prompt-cache flag, last-request facts) are read and written
// under its locks; the members under "Set before the first request" must not
// change once requests run.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/providers/credential.hpp"
#include "engine/base/http_client.hpp"
#include "engine/providers/http_errors.hpp"
#include "engine/providers/provider.hpp"
#include "engine/providers/redaction.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell::model_http {

// Bit 0 set: cancelled. Only read here.
using CancelFlag = std::atomic<std::uint8_t>;

inline constexpr std::uint64_t kDefaultHeadIdleLimitMs = 120000;
inline constexpr std::size_t kMaxFullBodyBytes = 1048576;
inline constexpr std::size_t kServerRequestIdBytes = 256;
inline constexpr std::string_view kServerRequestIdHeader = "x-velnor-request-id";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The bounds of a body idle limit derived from the output token limit.
inline constexpr std::uint64_t kMinBodyIdleLimitMs = 600000;
inline constexpr std::uint64_t kMaxBodyIdleLimitMs = 1800000;

// A countdown that makes request setup fail with a chosen error (tests and
// fault drills). While `remaining` is above 0 each request takes one off and,
// when `error` is set, fails its setup with it; Unexpected at site 24 counts
// as ConnectFailed.
struct FaultInjection {
  std::uint32_t remaining = 0;
  Error error = Error::None;
  std::uint8_t site = 0;  // 6 bits
};
inline constexpr std::uint8_t kConnectFaultSite = 24;

// A token renewal: given the current token, a new token, none (the current
// one is not due; a forced renewal giving none has failed), or an error.
// Runs on the requesting thread, outside every lock.
using RenewalOperation =
    std::function<std::expected<std::optional<Secret>, Error>(std::string_view currentToken)>;

// What the latest request of an Endpoint left behind (the last writer wins
// when requests run at once).
struct LastRequest {
  std::string localRequestId;   // 12 characters; empty before the first request
  std::uint16_t httpStatus = 0;
  std::string serverRequestId;  // at most 256 bytes, as received; empty when none
  ErrorRecord lastError;        // cleared after a 200 and after a refused redirect
};

// The provider members the executor works on. A provider of the Messages
// API embeds one. It must outlive every streaming response made through it.
class Endpoint {
 public:
  Endpoint(http::Client client, stream_liveness::Monitor& monitor);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // --- Set before the first request.
  http::Client client;                  // used unless the credential needs its own
  stream_liveness::Monitor& monitor;    // the liveness watch of this provider's requests
  AuthScheme authScheme;                // absent: bearer
  std::uint64_t headIdleLimitMs = kDefaultHeadIdleLimitMs;  // 0: no limit
  std::optional<std::uint64_t> bodyIdleLimitMs;             // absent: derived per request
  RenewalOperation dueRenewal;          // empty: none
  RenewalOperation forcedRenewal;       // empty: none

  // --- Any thread.
  std::string url() const;
  void setUrl(std::string url);
  std::string model() const;
  void setModel(std::string model);
  provider::ReasoningEffort effort() const;
  void setEffort(provider::ReasoningEffort effort);

  // Whether bodies carry cache_control marks; cleared for good when the
  // endpoint says it does not support them.
  bool promptCache() const noexcept { return promptCache_.load(std::memory_order_relaxed); }
  void setPromptCache(bool on) noexcept { promptCache_.store(on, std::memory_order_relaxed); }
  // Clears the flag; true when it was set (exactly one caller sees true).
  bool clearPromptCache() noexcept { return promptCache_.exchange(false); }

  void setFaultInjection(std::optional<FaultInjection> record);
  std::optional<FaultInjection> faultInjection() const;
  // One request's turn of the countdown: the error its setup fails with, if
  // any.
  std::optional<Error> takeInjectedFault();

  // The credential: none, a plain token (the configured one, or one that a
  // renewal installed), or a shared cell whose owner replaces its token.
  void setPlainToken(std::string_view token);
  void setSharedCredential(std::shared_ptr<SharedCredential> cell);
  void clearCredential();

  // The credential and URL as one consistent snapshot. A plain token stays
  // alive as long as the snapshot holds it.
  struct CredentialView {
    std::shared_ptr<const Secret> plain;
    std::shared_ptr<SharedCredential> shared;
    std::string url;
  };
  CredentialView credential() const;

  // Installs a renewed token as the plain credential, provided the URL is
  // still the one of `from` and, with `requireSameToken`, the credential is
  // still the plain token of `from`. A token this Endpoint owned before is
  // retired (kept, wiped when the Endpoint goes). False, and the token wiped,
  // when a condition no longer holds.
  bool installRenewedToken(const CredentialView& from, Secret token, bool requireSameToken);
  std::size_t retiredTokenCount() const;
  bool ownsToken() const;

  LastRequest lastRequest() const;
  void noteLocalRequestId(std::string_view id);
  // A response head arrived: its status and server request id (cut to 256
  // bytes).
  void noteHead(std::uint16_t status, std::string_view serverRequestId);
  void setLastError(const ErrorRecord& record);

  // 1 once a forced renewal succeeded during the latest sendWithTokenRenewal.
  std::uint32_t tokenRenewed() const noexcept { return tokenRenewed_.load(std::memory_order_relaxed); }
  void setTokenRenewed(std::uint32_t value) noexcept {
    tokenRenewed_.store(value, std::memory_order_relaxed);
  }

 private:
  mutable std::mutex credentialMutex_;  // url, credential, owned and retired tokens
  std::string url_;
  std::shared_ptr<const Secret> plain_;
  std::shared_ptr<SharedCredential> shared_;
  std::shared_ptr<const Secret> owned_;
  std::vector<std::shared_ptr<const Secret>> retired_;

  mutable std::mutex stateMutex_;  // model, effort, fault record, last request
  std::string model_;
  provider::ReasoningEffort effort_;
  std::optional<FaultInjection> fault_;
  LastRequest last_;

  std::atomic<bool> promptCache_{false};
  std::atomic<std::uint32_t> tokenRenewed_{0};
};

// The in-flight request: the key of its liveness registration (a cancel
// shuts its connection down) and the connection itself.
struct RequestObject;

// The whole body of a non-streaming request.
struct FullBody {
  std::string body;  // at most 1048576 bytes
  std::string serverRequestId;
  std::string localRequestId;
};

// The open response of a streaming request. It owns the connection, the
// liveness registration (still watching the body idle limit and the cancel
// flag) and the dedicated client, and releases them in that order (the
// registration first, so the watchdog never touches a closed connection)
// when it is released or destroyed.
class StreamingResponse {
 public:
  StreamingResponse() noexcept;
  StreamingResponse(StreamingResponse&& other) noexcept;
  StreamingResponse& operator=(StreamingResponse&& other) noexcept;
  ~StreamingResponse();

  // Unregisters from the monitor, closes the connection, closes the
  // dedicated client. Idempotent.
  void release() noexcept;
  bool open() const noexcept;

  // The connection to read the body from; only while open.
  http::Connection& connection() const;
  // The key of the liveness registration (for noteOutput, noteKeepalive and
  // the counting reader); null when released.
  stream_liveness::Key key() const noexcept;
  stream_liveness::Monitor* monitor() const noexcept { return monitor_; }

  http::ResponseHead head;
  CredentialTag credentialTag;  // of the authorization value
  std::uint32_t tokenRenewed = 0;
  std::uint16_t status = 0;
  std::string localRequestId;
  std::string serverRequestId;  // at most 256 bytes

 private:
  friend std::expected<std::variant<FullBody, StreamingResponse>, Error> execute(
      Endpoint&, std::string_view, bool, const CancelFlag*, std::optional<std::uint64_t>*,
      std::uint32_t, const std::array<std::uint8_t, 32>*);

  std::unique_ptr<RequestObject> request_;
  std::optional<http::Client> dedicatedClient_;
  stream_liveness::Monitor* monitor_ = nullptr;  // set while registered
};

using ExecuteResult = std::variant<FullBody, StreamingResponse>;

// One exchange: POSTs `body` to the endpoint's URL (HTTP/1.1; headers Host,
// User-Agent "quillmarks/0.18.0-fork.1", "Connection: keep-alive",
// Content-Length, then "anthropic-version: 2023-06-01", "content-type:
// application/json" and the authorization header; never Accept-Encoding) and
// hands back the open response (`streaming`) or the whole body. Only status
// 200 succeeds. `retryAfter`, when given, receives the response's parsed
// Retry-After whatever the status (nothing when absent). `maxOutputTokens`
// sizes the body idle limit. The connection is never reused.
//
// Errors: InvalidUrl; Aborted (cancelled before or while connecting, while
// sending, waiting for the head or reading the body); InvalidCredential (a
// token that is empty, longer than 16384 bytes or holds a byte outside
// 33..126); RequestFailed (signed scheme, empty shared token, bad scheme,
// setup and read failures that are not connection failures, a body over
// 1048576 bytes); InvalidManagerEndpoint, InvalidManagerCertificate; the
// connection-class error of a failed connect; TransientNetwork or
// TlsInitializationFailed after a broken send or head, TransientNetwork for
// a head that did not come within the head idle limit; StreamStalled for a
// body the monitor shut down; OutOfMemory; and the status errors
// (TokenExpired, CredentialRejected, Unauthorized, RateLimited, ServerError,
// BadGateway, ServiceUnavailable, ContextWindowExceeded, HttpError).
//
// `bodySha256`, when given, is the SHA-256 of `body`, which the attempt
// report then takes instead of hashing the body again.
std::expected<ExecuteResult, Error> execute(Endpoint& endpoint, std::string_view body,
                                            bool streaming, const CancelFlag* cancel,
                                            std::optional<std::uint64_t>* retryAfter,
                                            std::uint32_t maxOutputTokens,
                                            const std::array<std::uint8_t, 32>* bodySha256 = nullptr);

// execute with token renewal around it: a due renewal before sending (its
// failure only logs a warning), and after TokenExpired or CredentialRejected
// one forced renewal and one replay (Unauthorized when that is impossible,
// fails, or the replay is refused again). A renewed token that is not a
// valid plain token is never installed.
std::expected<ExecuteResult, Error> sendWithTokenRenewal(
    Endpoint& endpoint, std::string_view body, bool streaming, const CancelFlag* cancel,
    std::optional<std::uint64_t>* retryAfter, std::uint32_t maxOutputTokens,
    const std::array<std::uint8_t, 32>* bodySha256 = nullptr);

// The body idle limit of a request: the configured body limit when set;
// none (0) when the head limit is 0; otherwise maxOutputTokens x 100 ms
// within 600000..1800000.
std::uint64_t bodyIdleLimit(std::optional<std::uint64_t> configured, std::uint64_t headLimitMs,
                            std::uint32_t maxOutputTokens) noexcept;

// "none", "minimal", "low", "medium", "high", "xhigh", "max" for levels 0..6;
// "default" when no effort is set.
std::string_view effortWord(provider::ReasoningEffort effort) noexcept;

}  // namespace varnell::model_http
