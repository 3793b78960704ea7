// The Messages-API stream reader: turns the text/event-stream body of an open
// exchange into stream events, one per call. A pull state machine over SSE
// lines: text and thinking deltas become events at once, a tool call is
// collected over its block and becomes one event at the block's stop, a
// server web search becomes a query event and a rendered result event, usage
// is merged and reported once at the end, and the stop reason is kept for
// the stream handle. No JSON tree is built: members are found with the loose
// scans on the raw data text and only texts that become events are decoded.
//
// A failing call returns one engine error: Aborted (cancelled), StreamStalled
// (the liveness watchdog shut a silent stream down), StreamIncomplete (the
// stream ended without saying how it stopped), RequestFailed (the body read
// failed), StreamTooLong (a line over 16 MiB), OutOfMemory, and for an error
// event ContextWindowExceeded, ServiceUnavailable or ApiError. Each is logged
// under scope "stream" with the request id and, where the user should learn
// of it, written into the calling thread's attempt report.
//
// All log lines that carry outside text (event data, tool input, names,
// queries) show it through logSafe: cut, escaped and redacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/providers/exchange.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/providers/http_pieces.hpp"
#include "engine/providers/provider.hpp"
#include "engine/providers/provider_errors.hpp"
#include "engine/providers/redaction.hpp"
#include "engine/providers/sse.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell::anthropic {

// How the response said it stopped; the stream handle's stop-reason code.
enum class StopReason : std::uint8_t {
  unknown = 0,  // any other text, also null
  end_turn = 1,
  tool_use = 2,
  max_tokens = 3,
  stop_sequence = 4,
  pause_turn = 5,
  refusal = 6,
};
StopReason stopReasonFromText(std::string_view text) noexcept;
// "end_turn", ... ; "unknown" for code 0.
std::string_view stopReasonName(StopReason reason) noexcept;

// The counters of a usage object; a member that is missing or not an
// unsigned decimal integer (null, negative, text) is absent.
struct UsageCounters {
  std::optional<std::uint64_t> inputTokens;
  std::optional<std::uint64_t> outputTokens;
  std::optional<std::uint64_t> cacheReadInputTokens;
  std::optional<std::uint64_t> cacheCreationInputTokens;

  bool operator==(const UsageCounters&) const = default;
};
UsageCounters parseUsage(std::string_view usageObject) noexcept;

// True when the text is one well-formed JSON document.
bool validateToolInput(std::string_view input) noexcept;

// The text shown for a finished server web search:
//   "\n⏺ Web Search(\"<query>\")\n  ⎿  Did 1 search in <duration>\n"
// The duration runs from `searchStartMs` (0 when absent, or when `nowMs` is
// earlier) to `nowMs`: whole seconds rounded half up ("2s") from 1000 ms on,
// else milliseconds ("999ms"). A query longer than 60 bytes is cut at the
// last character boundary within 60 bytes, without a mark.
std::string renderWebSearchUse(std::string_view query, std::optional<std::int64_t> searchStartMs,
                               std::int64_t nowMs);

// The body of a stream as the line reader's byte source: through the
// liveness counting reader (transport-only) when the exchange is watched.
// Every failed read reaches the line reader as ReadFailed; the failure itself
// is kept for the transport snapshot.
class StreamBody final : public sse::ByteSource {
 public:
  StreamBody(http::Connection& connection, stream_liveness::Monitor* monitor,
             stream_liveness::Key key);
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;

  std::expected<std::size_t, Error> read(std::span<char> buffer) override;
  Error lastError() const noexcept { return lastError_; }

 private:
  model_http::BodyReader body_;
  std::optional<stream_liveness::CountingReader> counting_;
  Error lastError_ = Error::None;
};

// The reader's working state, kept in the exchange from the first call on.
struct StreamState {
  explicit StreamState(model_http::Exchange& exchange);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Line source: the (counted) body behind an 8 KiB line buffer.
  StreamBody body;
  sse::BufferedReader lineSource;
  const model_http::CancelFlag* cancel = nullptr;
  // The liveness hooks: output and keep-alive lines are reported for this
  // monitor entry; installed when the exchange has a monitor.
  stream_liveness::Monitor* hookMonitor = nullptr;
  stream_liveness::Key hookKey = nullptr;
  bool hooksInstalled = false;
  // Filled from an error event that names a token limit.
  provider_errors::OverflowRecord overflow;
  model_http::CredentialTag credentialTag;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
  bool usageSeen = false;
  bool usageEmitted = false;
  // The open tool_use block: id and name raw as sent, input the decoded
  // partial_json fragments.
  std::string toolId;
  std::string toolName;
  text::Buffer toolInput;
  bool toolBlockOpen = false;
  text::Buffer longLine;
  std::int64_t searchStartMs = 0;
  bool searchStartSet = false;
  text::Buffer serverToolInput;
  std::string_view callerQuery;  // the exchange's search query
  bool finished = false;         // no further line is read
  std::string requestId;
  bool requestIdPresent = false;
  StopReason stopReason = StopReason::unknown;
  bool stopReasonReported = false;
  bool pendingDone = false;
  bool toolUseStarted = false;  // never cleared
  bool serverToolOpen = false;
};

// The next event of the exchange, the end of the stream, or an error. The
// caller calls until it gets the end or an error and then releases the
// exchange; after the done event every call gives the end.
provider::NextResult readStream(model_http::Exchange& exchange);

// Read by the stream handle after a call: the stop reason (unknown before the
// first call), whether a tool_use block has started, the overflow figures of
// a token-limit error event.
StopReason stopReason(const model_http::Exchange& exchange) noexcept;
bool toolUseStarted(const model_http::Exchange& exchange) noexcept;
provider_errors::OverflowRecord overflowRecord(const model_http::Exchange& exchange) noexcept;

// The liveness monitor's record of the exchange's request; not present when
// the watchdog did not shut it down or there is no registration.
stream_liveness::ShutdownRecord stallSnapshot(const model_http::Exchange& exchange);

// WARN under `scope`: "stream ended before reporting how it stopped (no
// terminal event): treated as a mid-stream failure".
void logStreamEndedEarly(std::string_view scope, std::string_view requestId);
// That line (scope "stream"), and in the calling thread's attempt report a
// stream_interrupted failure, retryable, with the detail "The response stream
// ended before it reported how it stopped.".
void reportIncompleteStream(std::string_view requestId);

}  // namespace varnell::anthropic

namespace varnell::model_http {

// The transport facts of a stream whose body read failed: the framing of the
// response, the body reader's failure, the last read errors of the TLS layer
// and the socket, whether the TLS layer saw the end of its input, whether TLS
// is in use and whether the response keeps the connection alive.
TransportSnapshot captureTransportSnapshot(const http::Connection& connection, Error bodyError);

}  // namespace varnell::model_http
