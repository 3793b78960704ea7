// HTTP error responses of model requests: every status other than 200 is a
// failure. This reads a bounded part of the error body, tells what it means
// (a token limit, an expired or rejected credential, an endpoint without
// cache_control support), picks the engine error for the status, writes the
// failure into the calling thread's attempt report, logs the response
// redacted, refuses redirects of requests that carry a credential, and reads
// Retry-After headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/provider_errors.hpp"
#include "engine/providers/redaction.hpp"
#include "engine/providers/sse.hpp"

namespace varnell::model_http {

// What a failed response says beyond its status.
struct ErrorRecord {
  provider_errors::OverflowRecord overflow;  // all absent unless tokenLimit
  bool tokenLimit = false;                   // the body mentions a token limit
  bool tokenExpired = false;                 // 401 with "code" "token_expired"
  bool credentialRejected = false;           // 401 with "code" "invalid_api_key" / "invalid_token"
  bool cacheControlUnsupported = false;      // 400 naming cache_control as not supported

  bool operator==(const ErrorRecord&) const = default;
};

// Statuses by the engine error they lead to.
enum class StatusClass : std::uint8_t {
  unauthorized = 0,         // 401
  rate_limited = 1,         // 429
  server_error = 2,         // 500
  bad_gateway = 3,          // 502
  service_unavailable = 4,  // 503, 529
  other = 5,                // every other failure, and a refused redirect
  ok = 6,                   // 200
};

StatusClass statusClass(std::uint16_t status) noexcept;

// Error::None for ok. Unauthorized becomes TokenExpired or
// CredentialRejected by the record's flags; other becomes
// ContextWindowExceeded when the body mentioned a token limit, else HttpError.
Error errorForStatusClass(StatusClass statusClass, const ErrorRecord& record) noexcept;

// The executor reads at most this much of an error body, the other clients
// at most kClientErrorBodyLimit.
inline constexpr std::size_t kExecutorErrorBodyLimit = 2048;
inline constexpr std::size_t kClientErrorBodyLimit = 4096;
// A Location value is used up to this many bytes and shown only when shorter.
inline constexpr std::size_t kLocationLimit = 256;
// The longest wait a Retry-After can ask for.
inline constexpr std::uint64_t kMaxRetryAfterMs = 60000;

// Up to `capacity` bytes of the body, read in pieces of at most 8 KiB; the
// rest stays unread. A read failure gives what was read before it.
std::string readErrorBody(sse::ByteSource& body, std::size_t capacity);

// The record of a failed response from its status and the body text read.
ErrorRecord classifyRejection(std::uint16_t status, std::string_view body);

// Writes the failure into the calling thread's attempt report: the body's
// fields, HTTP status, the latest Retry-After, kind, retry hint and a
// message. Nothing without an installed report.
void httpErrorMessage(std::uint16_t status, std::string_view body);

// ERROR under `scope` ("client", "openai", "gemini", "bedrock") with the
// request id in the prefix: "HTTP <status> <reason>: body=<body>". The
// reason is shown printable and redacted with the request's credential tag
// (a server may echo the credential in it); the body is logged as given:
// pass it through formatErrorBody first.
void logHttpError(std::string_view scope, std::string_view requestId, std::uint16_t status,
                  std::string_view reason, std::string_view body, const CredentialTag& tag);

// The executor's handling of a failed response: reads at most 2048 bytes of
// the body (a read failure counts as an empty body), logs it redacted,
// writes the attempt report and gives the record. When the body filled the
// 2048 bytes, the last (credential length - 1) bytes are left out of the log
// line and the report, so a credential cut at the limit cannot show half.
ErrorRecord handleFailedResponse(std::string_view requestId, std::uint16_t status,
                                 std::string_view reason, sse::ByteSource& body,
                                 std::string_view authorization);

// The Location of a 3xx response, cut to kLocationLimit bytes; nothing for
// another status or without a Location.
std::optional<std::string_view> redirectLocation(std::uint16_t status,
                                                 std::optional<std::string_view> location) noexcept;

// The Location as a log line may show it: printable and redacted (with the
// tag of the credential word) into `destination`; nothing when the value has
// kLocationLimit bytes or more.
std::optional<std::string_view> redirectTargetText(ReportText<768>& destination,
                                                   std::string_view location,
                                                   std::string_view credentialWord) noexcept;

// Refuses to follow a redirect of a request that carries a credential: an
// ERROR line under "client" and the attempt report. The caller then fails
// with the error of StatusClass::other and a clear record (HttpError).
void refuseRedirect(std::string_view requestId, std::uint16_t status, std::string_view reason,
                    std::string_view location, std::string_view authorization);

// The report writer of a refused redirect: invalid_request, not_retryable,
// and a message naming the target. Nothing without an installed report.
void setRedirect(std::uint16_t status, std::string_view location) noexcept;

// INFO under "client": "HTTP <status> <reason> header_latency_ms=<ms>", the
// reason redacted with the tag of the request's authorization value.
void logResponseHead(std::string_view requestId, std::uint16_t status, std::string_view reason,
                     std::uint64_t headLatencyMs, std::string_view authorization);

// The first Retry-After header of a response head (status line, header lines
// separated by CRLF) in milliseconds: delta-seconds, or an IMF-fixdate
// measured from the wall clock; at most kMaxRetryAfterMs. Nothing when there
// is none or it does not read.
std::optional<std::uint64_t> parseRetryAfter(std::string_view head);
// The same with `nowSeconds` (since 1970-01-01) as the current time.
std::optional<std::uint64_t> parseRetryAfterAt(std::string_view head, std::int64_t nowSeconds);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;
// 1 to 12 for "Jan" to "Dec" (exact case); nothing otherwise.
std::optional<unsigned> monthFromName(std::string_view name) noexcept;

}  // namespace varnell::model_http
