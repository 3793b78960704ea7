#include "engine/loop/request_records.hpp"

#include <limits>
#include <new>

#include "engine/base/content.hpp"
#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

// A cache-read drop counts as a break from this many tokens and this share
// of the previous value on.
constexpr std::uint64_t kBreakMinTokens = 2000;
constexpr std::uint64_t kBreakMinPercent = 5;

std::string_view breakReason(const PromptCacheIdentities& last,
                             const PromptCacheIdentities& current) noexcept {
  if (current.model != last.model) return "model changed";
  if (current.systemPrompt != last.systemPrompt) return "system prompt changed";
  if (current.toolSchema != last.toolSchema) return "tool schemas changed";
  return "prompt unchanged (likely TTL expiry or server-side)";
}

telemetry::DigestText lowerHex(const tools::Digest& digest) noexcept {
  constexpr std::string_view kDigits = "0123456789abcdef";
  telemetry::DigestText text{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0Fu];
  }
  return text;
}

// The 12 characters, up to the first NUL (a handle that gave none).
std::string_view requestIdText(const std::array<char, 12>& id) noexcept {
  std::string_view text(id.data(), id.size());
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::optional<std::string> toolsJson(std::span<const tools::ToolDefinition> tools) {
  try {
    text::Buffer out;
    out.append('[');
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) out.append(',');
      anthropic::writeToolDefinition(tools[i], out);
    }
    out.append(']');
    return out.take();
  } catch (const std::bad_alloc&) {
    // Not an error: the tool-schema identity falls back to the tool-set hash.
    return std::nullopt;
  }
}

PromptCacheIdentities requestIdentities(std::string_view systemPrompt,
                                        const std::optional<std::string>& toolsJsonText,
                                        std::uint64_t toolSetHash, std::string_view modelName) {
  PromptCacheIdentities ids;
  ids.systemPrompt = wyhash::hash(systemPrompt, 0);
  if (toolsJsonText) {
    ids.toolSchema = wyhash::hash(*toolsJsonText, 0);
  } else {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((toolSetHash >> (8 * i)) & 0xFFu);
    ids.toolSchema = wyhash::hash(std::string_view(bytes, sizeof bytes), 0);
  }
  ids.model = wyhash::hash(modelName, 0);
  return ids;
}

void noteRequestIdentities(PromptCacheTracker& tracker, std::string_view systemPrompt,
                           std::span<const tools::ToolDefinition> tools, std::uint64_t toolSetHash,
                           std::string_view modelName) {
  tracker.current = requestIdentities(systemPrompt, toolsJson(tools), toolSetHash, modelName);
}

std::optional<std::string_view> detectCacheBreak(PromptCacheTracker& tracker,
                                                 std::uint64_t cacheRead,
                                                 std::uint64_t cacheCreation,
                                                 const CacheBreakReport& report) {
  if (tracker.requestCount != std::numeric_limits<std::uint32_t>::max()) ++tracker.requestCount;

  std::optional<std::string_view> reason;
  if (tracker.lastCacheReadPresent && tracker.lastCacheRead > cacheRead) {
    const std::uint64_t last = tracker.lastCacheRead;
    const std::uint64_t drop = last - cacheRead;
    // drop * 100 >= last * 5, without overflow: compare in 128 bits.
    const bool largeShare = static_cast<u128>(drop) * 100 >= static_cast<u128>(last) * kBreakMinPercent;
    if (drop >= kBreakMinTokens && largeShare) reason = breakReason(tracker.last, tracker.current);
  }

  tracker.lastCacheRead = cacheRead;
  tracker.lastCacheReadPresent = true;
  tracker.last = tracker.current;

  if (reason) {
    util::log::writeWithRequest(util::log::Level::warn, "cache", report.requestId,
                                "PROMPT CACHE BREAK: ", *reason, " [cache_read ", cacheRead,
                                " creation ", cacheCreation, "]");
    report.sink.send(report.ids,
                     RunEvent{RunEventKind::promptCacheBreak,
                              events::PromptCacheBreak{cacheRead, cacheCreation, report.identity}});
  }
  return reason;
}

std::expected<telemetry::DigestText, Error> requestDigest(
    std::string_view body, std::span<const conversation::RequestMessage> messages) {
  auto hasher = tools::Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  tools::hashLengthPrefixed(*hasher, body);
  for (const conversation::RequestMessage& message : messages) {
    for (const content::RequestBlock& block : message.blocks) {
      switch (block.kind) {
        case content::RequestBlockKind::tool_result:
          if (content::parseImageBlock(block.b)) tools::hashLengthPrefixed(*hasher, block.b);
          break;
        case content::RequestBlockKind::image:
        case content::RequestBlockKind::reasoning_item:
          tools::hashLengthPrefixed(*hasher, block.a);
          tools::hashLengthPrefixed(*hasher, block.b);
          break;
        case content::RequestBlockKind::text:
        case content::RequestBlockKind::thinking:
        case content::RequestBlockKind::tool_use:
          break;
      }
    }
  }
  return lowerHex(hasher->finish());
}

std::uint64_t acceptedPromptTokens(const events::Usage& usage) noexcept {
  return saturatingAdd(saturatingAdd(usage.inputTokens, usage.cacheReadTokens),
                       usage.cacheCreationTokens);
}

std::string providerEndpoint(const provider::ProviderInterface& provider) {
  return provider.baseUrl != nullptr ? provider.baseUrl(provider.client) : std::string();
}

std::string requestModelName(const provider::ProviderInterface& provider,
                             const std::optional<std::string>& modelOverride) {
  if (modelOverride) return *modelOverride;
  return provider.modelName != nullptr ? provider.modelName(provider.client) : std::string();
}

std::uint32_t modelOutputLimit(const provider::ProviderInterface& provider,
                               const std::optional<std::string>& modelOverride) {
  if (modelOverride && provider.maxOutputTokensFor != nullptr) {
    return provider.maxOutputTokensFor(provider.client, *modelOverride);
  }
  return provider.maxOutputTokens != nullptr ? provider.maxOutputTokens(provider.client) : 0;
}

context_caps::AcceptedPromptChange learnFromAcceptedPrompt(
    conversation::Conversation& conversation, std::string_view endpoint, std::string_view model,
    std::uint64_t maxOutputTokens, std::uint64_t acceptedTokens, std::string_view requestId) {
  if (acceptedTokens == 0) return {};
  conversation.setUsageAnchor(acceptedTokens);
  const context_caps::AcceptedPromptChange change =
      context_caps::noteAcceptedPrompt(endpoint, model, maxOutputTokens, acceptedTokens);
  if (change.invalidated) {
    util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                                "learned context cap invalidated: server accepted ",
                                acceptedTokens, " prompt tokens above its stated limit");
  } else if (change.raised) {
    util::log::writeWithRequest(util::log::Level::debug, "agent", requestId,
                                "learned context cap raised to ", acceptedTokens,
                                " accepted prompt tokens");
  }
  return change;
}

ledger::RequestRecord requestLedgerLine(const LedgerLineInputs& inputs) {
  ledger::RequestRecord record;
  record.schemaVersion = ledger::kSchemaVersion;
  record.ts = inputs.ts;
  record.sessionId = inputs.sessionId;
  record.providerId = kLedgerProviderId;
  record.protocol = inputs.protocol;
  record.model = inputs.model;
  record.localRequestId = requestIdText(inputs.localRequestId);
  record.serverRequestId = inputs.serverRequestId;
  record.httpStatus = inputs.httpStatus;
  record.outcome = inputs.outcome;
  record.retryAttempt = inputs.retryAttempt;
  if (inputs.usageSeen && !inputs.failed && !inputs.aborted) {
    record.inputTokens = inputs.usage.inputTokens;
    record.outputTokens = inputs.usage.outputTokens;
    record.cacheReadTokens = inputs.usage.cacheReadTokens;
    record.cacheCreationTokens = inputs.usage.cacheCreationTokens;
  }
  record.wallElapsedMs = inputs.wallElapsedMs;
  return record;
}

StreamRequestFacts streamRequestFacts(const provider::StreamOps* ops, void* stream) {
  StreamRequestFacts facts;
  if (ops == nullptr) return facts;
  if (ops->localRequestId != nullptr) facts.localRequestId = ops->localRequestId(stream);
  if (ops->serverRequestId != nullptr) facts.serverRequestId = ops->serverRequestId(stream);
  if (ops->httpStatus != nullptr) facts.httpStatus = ops->httpStatus(stream);
  return facts;
}

std::uint64_t elapsedMillis(i128 startNanos, i128 nowNanos) noexcept {
  if (nowNanos == 0 || startNanos > nowNanos) return 0;
  const i128 millis = (nowNanos - startNanos) / 1000000;
  return millis > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(millis);
}

bool appendLedgerLine(std::string_view stateDirectory,
                      const ledger::RequestRecord& record, LedgerLineKind kind,
                      const ledger::Environment& environment) {
  auto appended = ledger::appendRequestRecord(stateDirectory, record, environment);
  if (appended) return true;
  util::log::debug("ledger",
                   kind == LedgerLineKind::failedRequest
                       ? "Velnor failed-request ledger append failed: "
                       : "Velnor ledger append failed: ",
                   errorName(appended.error()));
  return false;
}

}  // namespace varnell::agent
