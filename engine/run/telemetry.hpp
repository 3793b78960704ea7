// Telemetry of model request attempts: the provider-attempt identifier, the
// execution-effect records a host's effect sink receives when an attempt is
// registered and when it ends, the per-turn attempt record that keeps the
// open attempt, and the classification of the requests the provider sent for
// one attempt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnell::telemetry {

inline constexpr std::string_view kProviderAttemptSchema = "quillmarks-provider-attempt-v1";
inline constexpr std::string_view kExecutionEffectSchema = "quillmarks-execution-effect-v1";

// Who makes the attempt: the three words of the run identity (24 bytes).
using AttemptIdentity = std::array<std::uint8_t, 24>;
// A SHA-256 digest as 64 lowercase hexadecimal characters.
using DigestText = std::array<char, 64>;

// 64 "0" characters: the request digest before one is computed.
constexpr DigestText zeroDigestText() noexcept {
  DigestText text{};
  for (char& c : text) c = '0';
  return text;
}

// The provider-attempt fields of an execution-effect record.
struct ProviderAttempt {
  std::string_view schema = kProviderAttemptSchema;
  AttemptIdentity attemptIdentity{};
  DigestText requestDigest = zeroDigestText();
  std::uint32_t turn = 0;
  std::uint32_t retriesSoFar = 0;
  std::uint32_t attempt = 0;
  // SHA-256 over the schema text, the identity, the request digest and the
  // three numbers, each preceded by its length as a little-endian u64 (the
  // numbers are 4 bytes, little-endian).
  DigestText identifier = zeroDigestText();

  std::string_view identifierText() const noexcept { return {identifier.data(), identifier.size()}; }
};

// Fills `out` with the fields and their identifier. Allocation failure of
// the digest context throws std::bad_alloc; nothing else can fail.
void writeProviderAttempt(ProviderAttempt& out, const AttemptIdentity& identity,
                          const DigestText& requestDigest, std::uint32_t turn,
                          std::uint32_t retriesSoFar, std::uint32_t attempt);

// How a request ended, as the effect record's outcome code.
enum class EffectOutcome : std::uint8_t {
  completed = 0,
  notSent = 1,
  contextWindowExceeded = 2,
  failed = 3,
  aborted = 4,
};

// One execution effect. The registration of an attempt carries the turn,
// retries so far, attempt number and maximum with every flag 0; the closing
// record carries the outcome, the token counts, the usage-reported flag and
// the final flag 1, and leaves turn, retries, attempt and maximum 0 (the
// provider-attempt fields hold them).
struct ExecutionEffect {
  std::string_view schema = kExecutionEffectSchema;
  EffectOutcome outcome = EffectOutcome::completed;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  bool usageReported = false;
  bool isFinal = false;
  ProviderAttempt providerAttempt;
  std::uint32_t turn = 0;
  std::uint32_t retriesSoFar = 0;
  std::uint32_t attempt = 0;
  std::uint32_t maximum = 0;
};

// The host's effect sink: the callback answers whether it accepts the
// effect. When present, the turn also digests each request it sends. A
// present sink without a callback refuses every effect.
struct ExecutionEffectSink {
  void* context = nullptr;
  bool (*accept)(void* context, const ExecutionEffect& effect) = nullptr;
  bool present = false;

  // True when absent; otherwise the callback's answer.
  bool deliver(const ExecutionEffect& effect) const {
    if (!present) return true;
    return accept != nullptr && accept(context, effect);
  }
};

// The attempt record of one turn. The request set-up records the turn, the
// retries so far and the maximum before it registers an attempt with
// beginEffectAttempt, and writes the request digest when the sink is present.
struct AttemptRecord {
  ExecutionEffectSink sink;
  AttemptIdentity identity{};
  DigestText requestDigest = zeroDigestText();
  std::uint32_t turn = 0;
  std::uint32_t retriesSoFar = 0;
  std::uint32_t openAttempt = 0;  // 0: no attempt open
  std::uint32_t maximum = 0;      // attempts allowed, the first included
};

// Opens attempt `attempt`. False, with nothing changed, when an attempt is
// open, `attempt` is 0 or above `maximum`, or `maximum` is 0 or above the
// recorded maximum. Otherwise counts the attempt in the calling thread's
// attempt report, passes the registration effect to the sink (when present)
// and answers its acceptance; the attempt is open only when accepted.
bool beginEffectAttempt(AttemptRecord& record, std::uint32_t attempt, std::uint32_t maximum);

// Ends the open attempt. False, with nothing changed, when no attempt is open
// or `attempt` and `maximum` are not the open attempt and the recorded
// maximum. Otherwise closes it and passes the final effect (outcome, token
// counts 0) to the sink (when present), answering its acceptance.
bool endEffectAttempt(AttemptRecord& record, std::uint32_t attempt, std::uint32_t maximum,
                      EffectOutcome outcome);

// The token counts of a finished request.
struct EffectUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  bool reported = false;
};

enum class CloseResult : std::uint8_t {
  closed = 0,   // closed and accepted (or no sink)
  notOpen = 1,  // no attempt was open: nothing happened
  refused = 2,  // closed, but the sink refused the effect
};

// Closes whatever attempt is open at the end of a request (streamed or not
// sent) with its outcome and usage.
CloseResult closeEffectAttempt(AttemptRecord& record, EffectOutcome outcome,
                               const EffectUsage& usage);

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
