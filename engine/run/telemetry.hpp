// Telemetry of model request attempts: the attempt identity, the "started"
// and "finished" records every physical attempt leaves with the run's effect
// callback (the run journal), the tracker of one request's attempts with the
// hooks the provider's connect-retry pause calls, and the classification of
// the requests the provider sent for one attempt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/attempt_hooks.hpp"

namespace varnell::telemetry {

// The domain label hashed first into every attempt identity.
inline constexpr std::string_view kProviderAttemptLabel = "quillmarks-provider-attempt-v1";
// The schema label every attempt record carries.
inline constexpr std::string_view kExecutionEffectSchema = "quillmarks-execution-effect-v1";

// A SHA-256 digest as 64 lowercase hexadecimal characters.
using DigestText = std::array<char, 64>;
// The requesting actor: 24 lowercase hexadecimal characters.
using ActorId = std::array<char, 24>;

// 64 "0" characters: the request digest before one is computed.
constexpr DigestText zeroDigestText() noexcept {
  DigestText text{};
  for (char& c : text) c = '0';
  return text;
}

// How a physical attempt ended.
enum class AttemptOutcome : std::uint8_t {
  succeeded = 0,
  api_error = 1,
  context_window_exceeded = 2,
  stream_error = 3,
  aborted = 4,
};
std::string_view attemptOutcomeName(AttemptOutcome outcome) noexcept;

// The token counts of a finished attempt; unknown unless `known`.
struct Metering {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  bool known = false;
};

// The execution-effect record of one physical attempt: "started" when it is
// opened, "finished" when it ends or is given up for a retry. Handed to the
// effect callback by address, valid only during the call.
struct ProviderAttempt {
  enum class Variant : std::uint8_t { started = 0, finished = 1 };

  std::string_view schema = kExecutionEffectSchema;
  Variant variant = Variant::started;
  // started
  std::uint32_t logicalTurn = 0;
  std::uint32_t contextGeneration = 0;
  std::uint32_t physicalAttempt = 0;
  std::uint32_t maxAttempts = 0;
  ActorId actorId{};
  DigestText requestSha256 = zeroDigestText();
  // both
  DigestText attemptId = zeroDigestText();
  // finished
  Metering metering;
  AttemptOutcome outcome = AttemptOutcome::succeeded;

  std::string_view attemptIdText() const noexcept { return {attemptId.data(), attemptId.size()}; }
};

// The attempt identity: lowercase hex SHA-256 over the label, the actor id,
// the request digest and the three numbers, each field preceded by its length
// as a little-endian u64 (the numbers as 4 little-endian bytes). Allocation
// failure of the digest context throws std::bad_alloc; nothing else fails.
void writeProviderAttempt(DigestText& out, const ActorId& actorId, const DigestText& requestDigest,
                          std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                          std::uint32_t attempt);

// Appends a record durably; false when that failed.
using AttemptEffectCallback = bool (*)(void* context, const ProviderAttempt* record);
// Where a run's attempt records go (the run journal's recorder); absent
// without a callback.
struct AttemptEffectSink {
  void* context = nullptr;
  AttemptEffectCallback callback = nullptr;

  bool present() const noexcept { return callback != nullptr; }
};

// Told of a connect retry: the run header, the pause, the attempt given up
// and the maximum.
struct RetryNoticeSink {
  void* context = nullptr;
  void (*notify)(void* context, const std::array<char, 24>& runHeader, std::uint64_t pauseMs,
                 std::uint32_t attempt, std::uint32_t maximum) = nullptr;
};

// The attempts of one model request, kept by the turn loop on its thread.
struct ProviderAttemptTracker {
  RetryNoticeSink eventSink;
  void* effectContext = nullptr;
  AttemptEffectCallback effectCallback = nullptr;
  bool recording = false;  // records are made only when set
  std::uint32_t logicalTurn = 0;
  std::uint32_t contextGeneration = 0;
  std::uint32_t openAttempt = 0;  // 0: none open
  std::uint32_t maxAttempts = 0;
  std::array<char, 24> runHeader{};
  ActorId actorId{};
  DigestText requestDigest = zeroDigestText();
};

// Opens attempt `attempt` of at most `maximum`. Refused (false) when an
// attempt is open, `maximum` is 0 or above the tracker's maximum; else the
// maximum is stored, and refused when `attempt` is 0 or above it. While
// recording, the "started" record goes to the effect callback and its
// refusal refuses the open. Counts the request attempt in the calling
// thread's attempt report.
bool openProviderAttempt(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maximum);

// Gives up the open attempt `attempt` for a retry after `pauseMs`. Refused
// unless `attempt` is the open one (not 0), `maximum` is not 0, not above the
// tracker's maximum and above `attempt`. Closes the attempt; while recording
// the "finished" record (api_error, metering unknown) goes to the effect
// callback, whose refusal refuses the retry (the attempt stays closed).
// Then stores the maximum and sends the retry notice.
bool retryProviderAttempt(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maximum,
                          std::uint64_t pauseMs);

enum class FinishResult : std::uint8_t {
  finished = 0,  // closed and recorded (or not recording)
  notOpen = 1,   // no attempt was open: nothing happened
  refused = 2,   // closed, but the effect callback refused the record
};
// Ends the open attempt when the provider returned.
FinishResult finishProviderAttempt(ProviderAttemptTracker& tracker, AttemptOutcome outcome,
                                   const Metering& metering);

// The hooks handed to the provider with a request; their attempt number is
// the one the tracker has open.
ProviderAttemptHooks attemptHooks(ProviderAttemptTracker& tracker) noexcept;

// One request the provider sent for the current attempt, as the calling
// thread's attempt report noted it.
struct ProviderAttemptEntry {
  std::string_view cause;  // "first", "token_replay", "transient_retry", "cache_control_retry"
  std::uint64_t bodyLength = 0;
  std::uint64_t startNanos = 0;
  std::uint16_t httpStatus = 0;
  bool httpStatusPresent = false;
  std::string providerErrorText;  // at most 64 bytes
  std::string requestId;          // at most 96 bytes
  std::array<std::uint8_t, 32> bodySha256{};
};

struct AttemptClassification {
  std::vector<ProviderAttemptEntry> attempts;  // at most 16, oldest first
  std::uint32_t requestsNoted = 0;
};

// The requests of the calling thread's attempt report, each named by its
// cause; empty on a thread without a report.
AttemptClassification classifyProviderAttempt();

}  // namespace varnell::telemetry
