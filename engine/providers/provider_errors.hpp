// Provider errors: what an error text from a provider (the body of an HTTP
// error response, or an error event inside a response stream) says. Its
// fields in the shapes the providers use, whether it speaks of a token limit
// and which token figures it states, whether it is an overload, and the
// failure kind and retry hint it puts into the calling thread's attempt
// report. The text comes from outside: it is never shown without going
// through the printable-text and redaction steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/providers/attempt_report.hpp"
#include "engine/providers/redaction.hpp"

namespace varnell::provider_errors {

enum class SourceKind : std::uint8_t { none = 0, json = 1, raw_scan = 2 };

// The fields of an error text; what could not be read is absent. Texts read
// from a JSON document are decoded; texts found by the raw scan keep their
// escapes as written.
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> type;
  std::optional<std::string> message;
  std::optional<std::string> requestId;
  std::optional<std::string> statusText;  // such as "UNAVAILABLE"
  std::optional<std::uint16_t> upstreamStatus;
  SourceKind sourceKind = SourceKind::none;

  bool operator==(const ErrorBody&) const = default;
};

// Error texts longer than this are not read as a JSON document (its memory
// bound); they get the raw member scan instead.
inline constexpr std::size_t kParseLimit = 32 * 1024;

// Reads the error text. Understands {"error":{...}}, {"error":"code"},
// {"response":{"error":...}}, a top-level array of such objects, and flat
// objects; text that does not parse but opens with "{" or "[" is scanned
// for "code", "type", "message" and "request_id". Never fails.
ErrorBody parseErrorBody(std::string_view text);

// Token figures stated in an overflow text.
struct OverflowRecord {
  std::optional<std::uint64_t> statedLimit;
  std::optional<std::uint64_t> contextLength;
  std::optional<std::uint64_t> inputOverLimit;
  std::optional<std::uint64_t> inputTokens;
  std::optional<std::uint64_t> requestedTokens;
  std::optional<std::uint64_t> completionTokens;

  bool operator==(const OverflowRecord&) const = default;
};

// The text says that the prompt exceeded a token limit (phrases compared in
// any ASCII letter case).
bool mentionsTokenLimit(std::string_view text) noexcept;

// The token figures the text states; meaningful only when
// mentionsTokenLimit holds.
OverflowRecord isContextOverflow(std::string_view text) noexcept;

// The error is an overload: by its upstream status, type, code or status
// text, or a code of 503 or 529.
bool isOverloaded(std::string_view text);

// The failure kind a provider code or type names (exact, case-sensitive),
// or nothing for a text the table does not know.
std::optional<model_http::FailureKind> kindForCode(std::string_view code) noexcept;

// The failure kind of an HTTP status, or nothing when the status names none.
std::optional<model_http::FailureKind> kindForStatus(std::uint16_t status) noexcept;

// Whether a failure of this kind is worth retrying.
model_http::RetryHint retryForKind(model_http::FailureKind kind) noexcept;

// Records the error event `text` of a response stream in the calling
// thread's attempt report (fields, kind, retry hint, message); nothing when
// no report is installed.
void streamErrorText(std::string_view text);

// The text as a log line may show it: printable, cut to 8 KiB (leaving out
// what could be part of a cut credential) and redacted with `tag`. The view
// points into `destination`.
std::string_view formatErrorBody(model_http::ReportText<8192>& destination, std::string_view text,
                                 const model_http::CredentialTag& tag) noexcept;

// WARN, scope "stream": "API error event: " and the formatted text, redacted
// with the credential tag of the calling thread's report when one is
// installed.
void logApiErrorEvent(std::string_view text, std::optional<std::string_view> requestId);

// ASCII case-insensitive substring test.
bool containsIgnoreCase(std::string_view text, std::string_view phrase) noexcept;

// The number after position `at`: past blanks, ":" and "(", one optional
// lead-in ("a total of ", "is ", "of "), then blanks and "("; digits with
// "," or "_" between them. Nothing without a digit or with more than 15.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::size_t at) noexcept;

// The number that ends at most 17 characters before position `at`, read
// like numberAfter reads one.
std::optional<std::uint64_t> numberBefore(std::string_view text, std::size_t at) noexcept;

}  // namespace varnell::provider_errors

namespace varnell::model_http {

// The report writers of an error body. setEntryErrorText: when the newest
// request entry has no provider error text yet, the body's code (or else its
// type) becomes it. setErrorFields: the body's code (or else its type), type
// and message go into the failure part, each only when present. Both go
// through the detail step with `tag`.
void setEntryErrorText(AttemptReport& report, const provider_errors::ErrorBody& body,
                       const CredentialTag& tag) noexcept;
void setErrorFields(AttemptReport& report, const provider_errors::ErrorBody& body,
                    const CredentialTag& tag) noexcept;

}  // namespace varnell::model_http
