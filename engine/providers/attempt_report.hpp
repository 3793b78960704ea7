// The attempt report: a per-thread record that carries the facts of a failed
// model request from the place that sees the failure (executor, stream
// reader, error-body parser, retry loop, context-window check) up to the run
// entry, which turns it into the run's failure record. It also carries what
// the HTTP layer learned about the latest response and a short history of the
// requests of the current model call.
//
// A report lives on the stack of whoever installs it (AttemptReport::Install)
// and is reached through AttemptReport::current(), which is null on threads
// without one. Writers fetch the current report and do nothing without it:
//
//   if (auto* report = AttemptReport::current()) {
//     report->beginFailure(/*carryOver=*/true);
//     report->failure.kind = FailureKind::rate_limited;
//     report->setDetail(text);
//   }
//
// Every text field holds text that went through writeDetail (printable,
// redacted with the report's credential tag); use ReportText::assignDetail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/redaction.hpp"

namespace varnell::model_http {

// The category of a failure; the names are the category words of the host's
// model_error event.
enum class FailureKind : std::uint8_t {
  authentication = 0,
  permission = 1,
  payment_required = 2,
  not_found = 3,
  invalid_request = 4,
  context_window = 5,
  rate_limited = 6,
  overloaded = 7,
  server_error = 8,
  timeout = 9,
  connection = 10,
  stream_interrupted = 11,
  output_limit = 12,
  unknown = 13,
};
std::string_view failureKindName(FailureKind kind) noexcept;

enum class RetryHint : std::uint8_t { retryable = 0, not_retryable = 1, unknown = 2 };
std::string_view retryHintName(RetryHint hint) noexcept;

// Why a request was sent; the next noted request takes over the pending one.
enum class AttemptCause : std::uint8_t {
  first = 0,
  token_replay = 1,
  transient_retry = 2,
  cache_control_retry = 3,
};
std::string_view attemptCauseName(AttemptCause cause) noexcept;

// A text field of fixed capacity with its length and cut flag.
template <std::size_t Capacity>
struct ReportText {
  static constexpr std::size_t kCapacity = Capacity;
  std::array<char, Capacity> bytes{};
  std::size_t length = 0;
  bool cut = false;

  std::string_view view() const noexcept { return {bytes.data(), length}; }
  bool empty() const noexcept { return length == 0; }
  void clear() noexcept {
    length = 0;
    cut = false;
  }
  // The detail step (writeDetail): printable, credential-cut, redacted.
  void assignDetail(std::string_view text, const CredentialTag& tag) noexcept {
    Redacted written = writeDetail(std::span<char>(bytes), text, tag);
    length = written.length;
    cut = written.cut;
  }
};

enum class ServerLimitKind : std::uint8_t { input = 0, total = 1, unspecified = 2 };
enum class CompactionState : std::uint8_t { no_history = 0, insufficient = 1, not_evaluated = 2 };

// Filled only by the context-window checks; absent otherwise.
struct ContextWindowDetail {
  std::uint64_t estimatedInputTokens = 0;
  std::uint64_t blockingLimit = 0;
  std::uint64_t serverLimitTokens = 0;
  ServerLimitKind serverLimitKind = ServerLimitKind::input;
  bool serverLimitPresent = false;
  bool providerOrigin = false;  // the provider reported the overflow, else a local check
  CompactionState compactionState = CompactionState::no_history;
  bool present = false;
};

// What a failure writes and the run's failure record copies. A
// default-constructed part is the template: everything empty, attempts 1,
// kind and retry hint unknown.
struct FailurePart {
  ContextWindowDetail contextWindow;
  std::uint64_t retryAfterMs = 0;
  bool retryAfterPresent = false;
  ReportText<128> code;       // provider error code
  ReportText<128> type;       // provider error type
  ReportText<128> requestId;  // server request id of the failed response
  ReportText<1024> message;   // the user-facing detail
  std::uint32_t attempts = 1;
  std::uint16_t httpStatus = 0;
  bool httpStatusPresent = false;
  FailureKind kind = FailureKind::unknown;
  RetryHint retry = RetryHint::unknown;

  // The event's truncated flag: any of the four texts was cut.
  bool truncated() const noexcept {
    return code.cut || type.cut || requestId.cut || message.cut;
  }
};

// One request of the current model call.
struct AttemptEntry {
  std::uint64_t bodyLength = 0;
  std::uint64_t startNanos = 0;  // wall clock; 0 when it failed, u64 max on overflow
  ReportText<64> providerErrorText;
  ReportText<96> requestId;
  std::uint16_t httpStatus = 0;
  bool httpStatusPresent = false;
  AttemptCause cause = AttemptCause::first;
  std::array<std::uint8_t, 32> bodySha256{};
};

struct AttemptReport {
  static constexpr std::size_t kMaxEntries = 16;

  // --- failure part
  FailurePart failure;

  // --- carried part (survives a new failure)
  std::uint64_t latestRetryAfterMs = 0;
  bool latestRetryAfterPresent = false;
  ReportText<128> latestRequestId;  // redacted
  std::uint16_t latestStatus = 0;
  bool latestStatusPresent = false;
  CredentialTag credentialTag;  // of the latest request's authorization value
  std::array<AttemptEntry, kMaxEntries> entries{};  // oldest first
  std::uint64_t entryCount = 0;
  std::uint32_t requestsNoted = 0;  // saturating
  AttemptCause pendingCause = AttemptCause::first;
  bool pendingCausePresent = false;
  std::uint32_t requestAttempts = 0;  // saturating, counted by the turn loop
  bool present = false;               // a failure part was written since the last reset

  // The calling thread's current report, or null.
  static AttemptReport* current() noexcept;

  // Makes `report` the calling thread's current report for the lifetime of
  // this object and puts the previous one (possibly none) back afterwards.
  // Installations nest; they must end in reverse order.
  class Install {
   public:
    explicit Install(AttemptReport& report) noexcept;
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    AttemptReport* report_;
    AttemptReport* previous_;
  };

  // Clears `present` (a response head with an accepted status arrived).
  void reset() noexcept { present = false; }

  // First step of every writer: present, the failure part back to the
  // template, and with carry-over the latest status and request id copied in.
  void beginFailure(bool carryOver) noexcept;

  // The message of every writer: `text` through the detail step with the
  // report's credential tag into the 1024-byte message.
  void setDetail(std::string_view text) noexcept;

  // A response body shut down by the liveness monitor: carry-over, the kind
  // and hint, the text.
  void setStall(FailureKind kind, RetryHint hint, std::string_view text) noexcept;

  // A failure before any response (unreachable endpoint, head time-out): no
  // carry-over, the kind, retryable, the text.
  void setEndpointFailure(FailureKind kind, std::string_view text) noexcept;

  // Opens an entry for a request about to be sent: body length and SHA-256,
  // wall-clock start, and the pending cause (consumed; first when none).
  // With 16 entries held the oldest is dropped. `sha256`, when given, is
  // the body's digest already computed.
  void noteRequest(std::string_view body,
                   const std::array<std::uint8_t, 32>* sha256 = nullptr) noexcept;

  // The cause of the next noted request.
  void setPendingCause(AttemptCause cause) noexcept {
    pendingCause = cause;
    pendingCausePresent = true;
  }

  // Start of a model call: entries, their count, requests noted and the
  // pending cause are cleared.
  void beginModelCall() noexcept;

  // One more model request attempt of the run (saturating).
  void countRequestAttempt() noexcept;

  // The newest entry, or null when there is none.
  AttemptEntry* newestEntry() noexcept;

  // The entries in order, oldest first.
  std::span<const AttemptEntry> noted() const noexcept {
    return {entries.data(), static_cast<std::size_t>(entryCount)};
  }
};

// logSafe (redaction.hpp) with the calling thread's report credential tag,
// or no tag without a report.
std::string logSafe(std::string_view text);

}  // namespace varnell::model_http
