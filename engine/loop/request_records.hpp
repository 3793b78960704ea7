// What the turn loop records around each model request: the prompt-cache
// identities of the request and the cache-break check after it, the digest
// of the exact request for the host's effect sink, what the accepted prompt
// teaches (the conversation's usage anchor, the learned context caps), and
// the request ledger line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"
#include "engine/loop/run_event.hpp"
#include "engine/prompt/context_caps.hpp"
#include "engine/providers/provider.hpp"
#include "engine/run/ledger.hpp"
#include "engine/run/telemetry.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {

// The three identities of a request that decide whether the server's prompt
// cache can be reused: wyhash (seed 0) of the system prompt, of the tools
// JSON and of the model name.
struct PromptCacheIdentities {
  std::uint64_t systemPrompt = 0;
  std::uint64_t toolSchema = 0;
  std::uint64_t model = 0;

  bool operator==(const PromptCacheIdentities&) const = default;
};

// One per run. The request set-up writes `current`; the cache-break check
// after each completed request compares and moves the baseline.
struct PromptCacheTracker {
  std::uint64_t lastCacheRead = 0;
  bool lastCacheReadPresent = false;
  PromptCacheIdentities last;
  PromptCacheIdentities current;
  std::uint32_t requestCount = 0;  // saturating
};

// The request tool list as a JSON array: "[", each definition as
// anthropic::writeToolDefinition writes it, separated by ",", "]" ("[]" for
// none). Nothing when memory runs out: the identity then falls back to the
// tool-set hash.
std::optional<std::string> toolsJson(std::span<const tools::ToolDefinition> tools);

// The identities of a request: the system prompt's, the tools JSON's (or,
// without one, that of the 8-byte little-endian tool-set hash) and the
// model name's.
PromptCacheIdentities requestIdentities(std::string_view systemPrompt,
                                        const std::optional<std::string>& toolsJson,
                                        std::uint64_t toolSetHash, std::string_view modelName);

// Builds the tools JSON and stores the request's identities as the tracker's
// current ones.
void noteRequestIdentities(PromptCacheTracker& tracker, std::string_view systemPrompt,
                           std::span<const tools::ToolDefinition> tools, std::uint64_t toolSetHash,
                           std::string_view modelName);

// Where a cache break is reported.
struct CacheBreakReport {
  std::string_view requestId;  // the "req=" of the log line
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
};

// The check after a completed request that reported usage. Counts the
// request; a break is a drop of the cache-read tokens from the last value L
// to R of at least 2000 tokens and at least 5 % of L. The tracker then takes
// R and the current identities as its baseline, break or not. On a break:
// WARN [cache req=<id>] "PROMPT CACHE BREAK: <reason> [cache_read <R>
// creation <C>]" and run event 37; the reason is returned. Reasons, first
// that applies: "model changed", "system prompt changed", "tool schemas
// changed", "prompt unchanged (likely TTL expiry or server-side)".
std::optional<std::string_view> detectCacheBreak(PromptCacheTracker& tracker,
                                                 std::uint64_t cacheRead,
                                                 std::uint64_t cacheCreation,
                                                 const CacheBreakReport& report);

// SHA-256, as 64 lowercase hexadecimal characters, over the request body and
// then, block by block through the request messages, the content of each
// tool result that holds an image, the media type and data of each image and
// the producer key and raw JSON of each reasoning item; every piece preceded
// by its length as a little-endian u64. OutOfMemory when the digest context
// cannot be set up.
std::expected<telemetry::DigestText, Error> requestDigest(
    std::string_view body, std::span<const conversation::RequestMessage> messages);

// --- What the accepted prompt teaches

// Input plus cache-read plus cache-creation tokens, saturating.
std::uint64_t acceptedPromptTokens(const events::Usage& usage) noexcept;

// The provider's base URL, or empty when it has none.
std::string providerEndpoint(const provider::ProviderInterface& provider);
// The model override when set, else the provider's model name (empty
// without one).
std::string requestModelName(const provider::ProviderInterface& provider,
                             const std::optional<std::string>& modelOverride);
// The output limit of the request's model: maxOutputTokensFor(override) with
// an override (when the provider has it), else maxOutputTokens; 0 without.
std::uint32_t modelOutputLimit(const provider::ProviderInterface& provider,
                               const std::optional<std::string>& modelOverride);

// After a completed request that reported usage, with P accepted prompt
// tokens: when P > 0, sets the conversation's usage anchor to P and corrects
// the learned cap of endpoint and model (context_caps::noteAcceptedPrompt),
// then logs the change: WARN [agent req=<id>] "learned context cap
// invalidated: server accepted <P> prompt tokens above its stated limit",
// else DEBUG [agent req=<id>] "learned context cap raised to <P> accepted
// prompt tokens". Returns what changed in the caps.
context_caps::AcceptedPromptChange learnFromAcceptedPrompt(
    conversation::Conversation& conversation, std::string_view endpoint, std::string_view model,
    std::uint64_t maxOutputTokens, std::uint64_t acceptedTokens, std::string_view requestId);

// --- The request ledger line

inline constexpr std::string_view kLedgerProviderId = "velnor";

// The values of one ledger line. The request ids and HTTP status are what
// the request's stream handle reports; the tokens count only when usage was
// seen and the request neither failed nor was aborted.
struct LedgerLineInputs {
  std::int64_t ts = 0;             // wall clock, milliseconds
  std::string_view sessionId;      // the 24 session-id bytes
  std::string_view protocol;       // the run's protocol label
  std::string_view model;          // requestModelName
  std::array<char, 12> localRequestId{};
  std::string_view serverRequestId;
  std::uint16_t httpStatus = 0;
  std::string_view outcome;        // "completed", "client_disconnect" or "failed"
  std::uint32_t retryAttempt = 0;  // connection attempts for the request
  events::Usage usage;
  bool usageSeen = false;
  bool failed = false;   // the stream's error flag (failed or context window exceeded)
  bool aborted = false;
  std::uint64_t wallElapsedMs = 0;
};

// The ledger record of the values: schema_version 1 and provider_id
// "velnor".
ledger::RequestRecord requestLedgerLine(const LedgerLineInputs& inputs);

// The request ids and status as a stream handle reports them (each left at
// its zero value when the handle lacks the operation).
struct StreamRequestFacts {
  std::array<char, 12> localRequestId{};
  std::string serverRequestId;
  std::uint16_t httpStatus = 0;
};
StreamRequestFacts streamRequestFacts(const provider::StreamOps* ops, void* stream);

// Milliseconds from `startNanos` to `nowNanos` (monotonic); 0 when the clock
// could not be read (now 0) or the start lies ahead.
std::uint64_t elapsedMillis(i128 startNanos, i128 nowNanos) noexcept;

// Which request a line is for: one whose stream opened, or one whose sending
// failed before any stream.
enum class LedgerLineKind : std::uint8_t { request = 0, failedRequest = 1 };

// Appends the line (ledger::appendRequestRecord). A failure is logged at
// DEBUG [ledger] as "Velnor ledger append failed: <error name>" (or
// "Velnor failed-request ledger append failed: <error name>") and changes
// nothing else. Callers write a line only when the run has a protocol label.
bool appendLedgerLine(std::string_view stateDirectory,
                      const ledger::RequestRecord& record, LedgerLineKind kind,
                      const ledger::Environment& environment = {});

}  // namespace varnell::agent
