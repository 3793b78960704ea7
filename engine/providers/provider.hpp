// The provider interface: the one table of operations through which every
// model request of the engine goes, filled per provider kind.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/providers/attempt_hooks.hpp"
#include "engine/providers/credential.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::provider {

enum class ProviderKind : std::uint8_t { anthropic = 0, openai = 1, gemini = 2, bedrock = 3 };

struct TokenUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};

// One streamed output event; the receiver owns its texts. Which member holds
// what, by kind:
//   text, thinking      a: the text (pieces arrive in order)
//   tool_use_start      a: the tool_use id, b: the tool name, c: the whole
//                       argument JSON text (one complete tool call)
//   web_search_result   a: the text to show, b: the JSON array text of the results
//   web_search_query    a: the query of a server web search whose input is complete
//   reasoning_item      a: the item's JSON text (the OpenAI Responses reader's)
//   usage               usage; no text
//   done                nothing: the response said it is complete
struct StreamEvent {
  enum class Kind : std::uint8_t {
    text = 0,
    thinking = 1,
    tool_use_start = 2,
    web_search_result = 3,
    web_search_query = 4,
    reasoning_item = 5,
    usage = 6,
    done = 7,
  };
  Kind kind = Kind::text;
  std::string a;  // text / id / display text / query / item
  std::string b;  // name / results
  std::string c;  // input
  TokenUsage usage;
};

// An event, the end of the stream (no event, no error), or an error (no
// event); never an event and an error together.
struct NextResult {
  std::optional<StreamEvent> event;
  Error error = Error::None;

  static NextResult of(StreamEvent e) { return {std::move(e), Error::None}; }
  static NextResult end() noexcept { return {}; }
  static NextResult failure(Error e) noexcept { return {std::nullopt, e}; }
  bool isEnd() const noexcept { return !event && error == Error::None; }
};

struct ReasoningEffort {
  std::uint8_t level = 0;  // 0 none .. 6 max
  bool present = false;
};

struct ToolChoice {
  std::string choice;
  std::string toolName;
  bool present = false;
};

struct RequestOptions {
  ToolChoice toolChoice;
  std::string responseFormat;
  std::string promptCacheKey;
  float temperature = 0;
  bool temperaturePresent = false;
  float topP = 0;
  bool topPPresent = false;
  ReasoningEffort effort;
  bool parallelToolCalls = false;
  bool parallelToolCallsPresent = false;
  std::array<std::uint8_t, 4> extra{};
};

// The failure record of the last failed response; copied whole, read by the
// model request core.
struct HttpFailure {
  std::uint16_t status = 0;
  Error error = Error::None;
  std::string message;
};

struct ModelCapabilities {
  bool imageInput = false;
  std::uint8_t source = 0;  // 0 unknown, 1 built-in model family, 2 provider catalog, 3 host
};

// A provider's route and credential settings. When the provider's credential
// is absent or renewable every member is empty and present is false.
struct ProviderInfo {
  std::string baseUrl;
  std::string model;
  Secret credential;                     // only a plain-text credential
  model_http::AuthScheme providerOption;
  ProviderKind kind = ProviderKind::anthropic;
  std::uint8_t apiFlavour = 0;           // kind 1: 1 for the Responses API
  bool present = false;
};

// The operations of one response stream; each takes the stream pointer.
struct StreamOps {
  NextResult (*next)(void* stream) = nullptr;
  void (*close)(void* stream) = nullptr;
  std::uint8_t (*stopReason)(void* stream) = nullptr;
  std::array<char, 12> (*localRequestId)(void* stream) = nullptr;
  std::string (*serverRequestId)(void* stream) = nullptr;
  std::uint16_t (*httpStatus)(void* stream) = nullptr;
  std::uint32_t (*tokenRenewed)(void* stream) = nullptr;
  HttpFailure (*lastError)(void* stream) = nullptr;
  std::uint8_t (*sawWebSearchResult)(void* stream) = nullptr;
  // True once the stream began a tool call's input (never cleared).
  bool (*toolInputStarted)(void* stream) = nullptr;
};

// What stream and streamWithRetries answer; when error is set nothing else
// is meaningful and there is nothing to close.
struct ModelResult {
  void* stream = nullptr;
  std::vector<std::string> omittedImages;
  const StreamOps* ops = nullptr;
  Error error = Error::None;
};

struct CompleteToolCall {
  std::string id;
  std::string name;
  std::string input;
};

struct CompleteResult {
  std::string content;
  std::string stopReason;
  std::vector<CompleteToolCall> toolCalls;
  std::string serverRequestId;
  Error error = Error::None;
};

using Messages = std::span<const conversation::RequestMessage>;
using Tools = std::span<const tools::ToolDefinition>;

// A streaming request written once (request_body.hpp).
class PreparedRequest;

// The provider interface: a plain value over a client object; slots may be
// null where a kind leaves them empty.
struct ProviderInterface {
  void* client = nullptr;
  // The client's copy of the host model declarations: a
  // std::vector<model_catalog::HostDeclaration>.
  const void* settings = nullptr;

  std::string (*modelName)(void* provider) = nullptr;
  ModelResult (*stream)(void* provider, Messages messages, std::string_view system, Tools tools,
                        std::atomic<std::uint8_t>* cancelFlag, std::string_view modelOverride,
                        const ToolChoice* toolChoice, std::string_view webSearchQuery) = nullptr;
  ModelResult (*streamWithRetries)(void* provider, Messages messages, std::string_view system,
                                   Tools tools, std::atomic<std::uint8_t>* cancelFlag,
                                   std::string_view modelOverride, const ToolChoice* toolChoice,
                                   std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
                                   const telemetry::ProviderAttemptHooks* hooks, std::string_view webSearchQuery) = nullptr;
  CompleteResult (*complete)(void* provider, Messages messages, std::string_view system, Tools tools,
                             std::string_view modelOverride) = nullptr;
  // The request streamWithRetries would send for the request set on
  // `request` (model, output limit, prompt-cache mark and dialect as the
  // provider now sends them), written into it once, for its estimates and
  // its send. A writer failure (ImageInputUnsupported, a dialect error,
  // OutOfMemory) leaves it unwritten. Both slots or neither.
  Error (*prepareStream)(void* provider, PreparedRequest& request) = nullptr;
  // streamWithRetries for a prepared request: its body is sent as written,
  // on every connect retry too; it is written again only when what it was
  // written for no longer holds (the cache_control resend among them).
  ModelResult (*streamPrepared)(void* provider, PreparedRequest& request,
                                std::atomic<std::uint8_t>* cancelFlag, std::uint32_t maxAttempts,
                                std::uint64_t baseDelayMs, const telemetry::ProviderAttemptHooks* hooks,
                                std::string_view webSearchQuery) = nullptr;
  void (*cancel)(void* provider, std::atomic<std::uint8_t>* requestKey) = nullptr;
  std::uint32_t (*maxOutputTokens)(void* provider) = nullptr;
  std::uint32_t (*contextWindow)(void* provider) = nullptr;
  std::uint32_t (*maxOutputTokensFor)(void* provider, std::string_view model) = nullptr;
  std::uint32_t (*contextWindowFor)(void* provider, std::string_view model) = nullptr;
  ReasoningEffort (*reasoningEffort)(void* provider) = nullptr;
  void (*setReasoningEffort)(void* provider, const ReasoningEffort* effort) = nullptr;
  RequestOptions (*requestOptions)(void* provider) = nullptr;
  void (*setRequestOptions)(void* provider, const RequestOptions* options) = nullptr;
  bool (*supportsCapability)(void* provider, std::uint8_t code) = nullptr;
  bool (*supportsCapabilityFor)(void* provider, std::uint8_t code, std::string_view model) = nullptr;
  ModelCapabilities (*modelCapabilities)(void* provider, std::string_view model) = nullptr;
  std::expected<std::vector<std::string>, Error> (*listModels)(void* provider) = nullptr;
  std::array<char, 12> (*localRequestId)(void* provider) = nullptr;
  std::string (*serverRequestId)(void* provider) = nullptr;
  std::uint16_t (*lastHttpStatus)(void* provider) = nullptr;
  std::uint32_t (*lastTokenRenewed)(void* provider) = nullptr;
  HttpFailure (*lastError)(void* provider) = nullptr;
  std::string (*baseUrl)(void* provider) = nullptr;
  ProviderInfo (*describe)(void* provider) = nullptr;
};

// Capability code of image input.
inline constexpr std::uint8_t kCapabilityImageInput = 6;

// A provider object's limit on the model requests it runs at a time.
struct EndpointLimit {
  static constexpr std::uint32_t kIpLiteralLimit = 2;
  mutable std::mutex mutex;
  std::uint32_t value = 0;  // 0: no limit of its own

  std::uint32_t get() const {
    const std::lock_guard lock(mutex);
    return value;
  }
};

// A provider: one client object of a kind, destroyed with the record (its
// liveness watchdog joined). Every stream it handed out must be closed
// first. Built by makeProvider (provider_factory.hpp).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderInterface interface() = 0;
  virtual ProviderKind kind() const noexcept = 0;

  // Lowered for an endpoint named by an IP address literal
  // (checkEndpointHost).
  EndpointLimit endpointLimit;
};

}  // namespace varnell::provider
