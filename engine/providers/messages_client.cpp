#include "engine/providers/messages_client.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/providers/adapter_helpers.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/exchange.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/providers/stream_reader.hpp"

namespace varnell::provider {

// The stream object of a kind-0 response: the open exchange, the client it
// came from (so `cancel` can find it) and the key it was sent under.
struct MessagesStream {
  MessagesClient* client = nullptr;
  std::unique_ptr<model_http::Exchange> exchange;
  const model_http::CancelFlag* key = nullptr;
  bool sawWebSearchResult = false;
};

namespace {

using util::log::Level;
constexpr std::string_view kClientScope = "client";

model_catalog::ModelSources sourcesOf(const ProviderSettings& settings) {
  model_catalog::ModelSources sources;
  if (settings.modelOptions) {
    sources.catalog = settings.modelOptions->catalog;
    sources.contextWindows = settings.modelOptions->limits;
    sources.maxTokensOverride = settings.modelOptions->maxTokensOverride;
  }
  sources.declarations = settings.declarations;
  return sources;
}

MessagesClient& clientOf(void* provider) { return *static_cast<MessagesClient*>(provider); }
MessagesStream& streamOf(void* stream) { return *static_cast<MessagesStream*>(stream); }

std::array<char, 12> requestIdArray(std::string_view id) noexcept {
  std::array<char, 12> out{};
  std::copy_n(id.begin(), std::min(id.size(), out.size()), out.begin());
  return out;
}

std::string cutServerRequestId(std::string_view id) {
  return std::string(id.substr(0, model_http::kServerRequestIdBytes));
}

// --- Stream operations ------------------------------------------------------

NextResult streamNext(void* stream) {
  MessagesStream& s = streamOf(stream);
  NextResult result = anthropic::readStream(*s.exchange);
  if (result.event && result.event->kind == StreamEvent::Kind::web_search_result) {
    s.sawWebSearchResult = true;
  }
  return result;
}

void streamClose(void* stream) {
  std::unique_ptr<MessagesStream> s(&streamOf(stream));
  s->client->removeStream(s.get());  // a cancel no longer reaches it
  s->exchange->release();
}

std::uint8_t streamStopReason(void* stream) {
  return static_cast<std::uint8_t>(anthropic::stopReason(*streamOf(stream).exchange));
}

std::array<char, 12> streamLocalRequestId(void* stream) {
  return requestIdArray(streamOf(stream).exchange->response.localRequestId);
}

std::string streamServerRequestId(void* stream) {
  return cutServerRequestId(streamOf(stream).exchange->response.serverRequestId);
}

std::uint16_t streamHttpStatus(void* stream) { return streamOf(stream).exchange->response.status; }

std::uint32_t streamTokenRenewed(void* stream) {
  return streamOf(stream).exchange->response.tokenRenewed;
}

// An open stream followed a successful response head: its failure record
// is the cleared one.
HttpFailure streamLastError(void*) { return HttpFailure{}; }

std::uint8_t streamSawWebSearchResult(void* stream) {
  return streamOf(stream).sawWebSearchResult ? 1 : 0;
}

bool streamToolInputStarted(void* stream) {
  return anthropic::toolUseStarted(*streamOf(stream).exchange);
}

constexpr StreamOps kStreamOps{
    &streamNext,         &streamClose,        &streamStopReason,
    &streamLocalRequestId, &streamServerRequestId, &streamHttpStatus,
    &streamTokenRenewed, &streamLastError,    &streamSawWebSearchResult,
    &streamToolInputStarted,
};

// --- Requests ---------------------------------------------------------------

anthropic::StreamRequest streamRequest(Messages messages, std::string_view system, Tools tools,
                                       const model_http::CancelFlag* cancel,
                                       std::string_view modelOverride,
                                       const ToolChoice* toolChoice) {
  anthropic::StreamRequest request;
  request.messages = messages;
  request.system = system;
  if (!tools.empty()) request.tools = tools;
  request.cancel = cancel;
  request.modelOverride = modelOverride;
  if (toolChoice != nullptr) request.toolChoice = *toolChoice;
  return request;
}

anthropic::ModelCatalog catalogOf(MessagesClient& client) {
  anthropic::ModelCatalog catalog;
  catalog.dialect = [&client](std::string_view model) { return client.dialectFor(model); };
  catalog.maxOutputTokens = [&client](std::string_view model) {
    return client.maxOutputTokensFor(model);
  };
  return catalog;
}

// The result of an opened exchange: moved into a stream object the client
// knows of until it is closed.
ModelResult wrapExchange(MessagesClient& client, std::unique_ptr<model_http::Exchange> exchange,
                         const model_http::CancelFlag* key, std::string_view webSearchQuery) {
  ModelResult result;
  try {
    exchange->searchQuery.assign(webSearchQuery);
    result.omittedImages = exchange->omittedImageToolUseIds;
    auto stream = std::make_unique<MessagesStream>();
    stream->client = &client;
    stream->key = key;
    stream->exchange = std::move(exchange);
    client.addStream(stream.get());
    result.stream = stream.release();
  } catch (const std::bad_alloc&) {
    if (exchange) exchange->release();
    return ModelResult{nullptr, {}, nullptr, Error::OutOfMemory};
  }
  result.ops = &kStreamOps;
  return result;
}

ModelResult failed(Error error) { return ModelResult{nullptr, {}, nullptr, error}; }

// The request's attempt hooks around each connect-retry pause: the retry
// hook before it, the open hook after it; a refusal ends the send with
// Aborted. The attempt the hooks hold open counts as made.
std::optional<model_http::RetryGate> retryGateOf(const telemetry::ProviderAttemptHooks* hooks) {
  if (hooks == nullptr || !hooks->present) return std::nullopt;
  model_http::RetryGate retryGate;
  if (hooks->retry != nullptr) {
    retryGate.beforeRetry = [hooks](std::uint32_t attempt, std::uint32_t maximum, std::uint64_t pauseMs) {
      return hooks->retry(hooks->tracker, attempt, maximum, pauseMs);
    };
  }
  if (hooks->open != nullptr) {
    retryGate.afterSleep = [hooks](std::uint32_t attempt, std::uint32_t maximum) {
      return hooks->open(hooks->tracker, attempt, maximum);
    };
  }
  retryGate.attemptsMade = hooks->attempt == 0 ? 0 : hooks->attempt - 1;
  return retryGate;
}

ModelResult slotStream(void* provider, Messages messages, std::string_view system, Tools tools,
                       std::atomic<std::uint8_t>* cancelFlag, std::string_view modelOverride,
                       const ToolChoice* toolChoice, std::string_view webSearchQuery) {
  MessagesClient& client = clientOf(provider);
  try {
    const anthropic::ModelCatalog catalog = catalogOf(client);
    const anthropic::StreamRequest request =
        streamRequest(messages, system, tools, cancelFlag, modelOverride, toolChoice);
    auto opened = anthropic::openStream(client.endpoint, catalog, request);
    if (!opened) return failed(opened.error());
    return wrapExchange(client, std::move(*opened), cancelFlag, webSearchQuery);
  } catch (const std::bad_alloc&) {
    return failed(Error::OutOfMemory);
  }
}

ModelResult slotStreamWithRetries(void* provider, Messages messages, std::string_view system,
                                  Tools tools, std::atomic<std::uint8_t>* cancelFlag,
                                  std::string_view modelOverride, const ToolChoice* toolChoice,
                                  std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
                                  const telemetry::ProviderAttemptHooks* hooks, std::string_view webSearchQuery) {
  MessagesClient& client = clientOf(provider);
  try {
    const anthropic::ModelCatalog catalog = catalogOf(client);
    const anthropic::StreamRequest request =
        streamRequest(messages, system, tools, cancelFlag, modelOverride, toolChoice);
    const std::optional<model_http::RetryGate> retryGate = retryGateOf(hooks);
    auto opened = model_http::sendWithRetries(client.endpoint, catalog, request, maxAttempts,
                                              baseDelayMs, retryGate ? &*retryGate : nullptr);
    if (!opened) return failed(opened.error());
    return wrapExchange(client, std::move(*opened), cancelFlag, webSearchQuery);
  } catch (const std::bad_alloc&) {
    return failed(Error::OutOfMemory);
  }
}

Error slotPrepareStream(void* provider, PreparedRequest& request) {
  MessagesClient& client = clientOf(provider);
  try {
    // As the stream slots send a request: no tools member for an empty list.
    if (request.tools() && request.tools()->empty()) request.setTools(std::nullopt);
    const anthropic::ModelCatalog catalog = catalogOf(client);
    auto written = anthropic::prepareStream(client.endpoint, catalog, request);
    return written ? Error::None : written.error();
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

ModelResult slotStreamPrepared(void* provider, PreparedRequest& request,
                               std::atomic<std::uint8_t>* cancelFlag, std::uint32_t maxAttempts,
                               std::uint64_t baseDelayMs, const telemetry::ProviderAttemptHooks* hooks,
                               std::string_view webSearchQuery) {
  MessagesClient& client = clientOf(provider);
  try {
    const anthropic::ModelCatalog catalog = catalogOf(client);
    const std::optional<model_http::RetryGate> retryGate = retryGateOf(hooks);
    auto opened = model_http::sendPreparedWithRetries(client.endpoint, catalog, request, cancelFlag,
                                                      maxAttempts, baseDelayMs,
                                                      retryGate ? &*retryGate : nullptr);
    if (!opened) return failed(opened.error());
    return wrapExchange(client, std::move(*opened), cancelFlag, webSearchQuery);
  } catch (const std::bad_alloc&) {
    return failed(Error::OutOfMemory);
  }
}

CompleteResult completeFailure(Error error) {
  CompleteResult result;
  result.error = error;
  return result;
}

CompleteResult slotComplete(void* provider, Messages messages, std::string_view system, Tools tools,
                            std::string_view modelOverride) {
  MessagesClient& client = clientOf(provider);
  try {
    const std::string model =
        modelOverride.empty() ? client.endpoint.model() : std::string(modelOverride);
    const std::uint32_t maxTokens = client.maxOutputTokensFor(model);
    const dialect::Dialect dialect = client.dialectFor(model);

    for (;;) {
      ModelRequest request;
      request.model = model;
      request.messages = messages;
      request.system = system;
      if (!tools.empty()) request.tools = tools;
      if (client.endpoint.promptCache()) request.cacheControl = defaultCacheControl();
      request.maxTokens = maxTokens;
      request.stream = false;
      request.effort = client.endpoint.effort();
      const bool cacheMarkSent = request.cacheControl.present;

      anthropic::BodyReport report;
      auto body = anthropic::writeRequestBody(request, dialect, report);
      if (!body) return completeFailure(body.error());
      auto sent = model_http::sendWithTokenRenewal(client.endpoint, *body, /*streaming=*/false,
                                                   /*cancel=*/nullptr, /*retryAfter=*/nullptr,
                                                   maxTokens);
      std::string().swap(*body);
      if (!sent) {
        // The endpoint refused the cache mark and the executor cleared the
        // flag: once more without it (the next body carries no mark).
        if (sent.error() == Error::HttpError && cacheMarkSent && !client.endpoint.promptCache()) {
          if (auto* attempts = model_http::AttemptReport::current()) {
            attempts->setPendingCause(model_http::AttemptCause::cache_control_retry);
          }
          continue;
        }
        return completeFailure(sent.error());
      }
      auto* whole = std::get_if<model_http::FullBody>(&*sent);
      if (whole == nullptr) panic("non-streaming request answered with a stream");

      if (util::log::enabled(Level::debug, kClientScope)) {
        util::log::writeWithRequest(Level::debug, kClientScope, whole->localRequestId,
                                    "response body (", whole->body.size(), " bytes):\n",
                                    model_http::logSafe(whole->body));
      }
      CompleteParts parts = parseCompleteBody(whole->body);
      CompleteResult result;
      result.content = std::move(parts.content);
      result.stopReason = std::move(parts.stopReason);
      result.toolCalls = std::move(parts.toolCalls);
      result.serverRequestId = cutServerRequestId(whole->serverRequestId);
      return result;
    }
  } catch (const std::bad_alloc&) {
    return completeFailure(Error::OutOfMemory);
  }
}

void slotCancel(void* provider, std::atomic<std::uint8_t>* requestKey) {
  clientOf(provider).cancelStreams(requestKey);
}

std::string slotModelName(void* provider) { return clientOf(provider).endpoint.model(); }

std::uint32_t slotMaxOutputTokens(void* provider) {
  MessagesClient& client = clientOf(provider);
  return client.maxOutputTokensFor(client.endpoint.model());
}

std::uint32_t slotContextWindow(void* provider) {
  MessagesClient& client = clientOf(provider);
  return client.contextWindowFor(client.endpoint.model());
}

std::uint32_t slotMaxOutputTokensFor(void* provider, std::string_view model) {
  return clientOf(provider).maxOutputTokensFor(model);
}

std::uint32_t slotContextWindowFor(void* provider, std::string_view model) {
  return clientOf(provider).contextWindowFor(model);
}

ReasoningEffort slotReasoningEffort(void* provider) { return clientOf(provider).endpoint.effort(); }

void slotSetReasoningEffort(void* provider, const ReasoningEffort* effort) {
  if (effort->level > 6) panic("reasoning effort level out of range");
  clientOf(provider).endpoint.setEffort(*effort);
}

RequestOptions slotRequestOptions(void*) { return RequestOptions{}; }

ModelCapabilities capabilitiesOf(MessagesClient& client, std::string_view model) {
  return dialect::imageInputAnswer(client.dialectFor(model), dialect::Protocol::messagesApi, model);
}

bool capabilityOf(MessagesClient& client, std::uint8_t code, std::string_view model) {
  if (code > kCapabilityImageInput) panic("capability code out of range");
  if (code == kCapabilityImageInput) return capabilitiesOf(client, model).imageInput;
  return model_catalog::supportsCapability(ProviderKind::anthropic, model, code);
}

bool slotSupportsCapability(void* provider, std::uint8_t code) {
  MessagesClient& client = clientOf(provider);
  return capabilityOf(client, code, client.endpoint.model());
}

bool slotSupportsCapabilityFor(void* provider, std::uint8_t code, std::string_view model) {
  return capabilityOf(clientOf(provider), code, model);
}

ModelCapabilities slotModelCapabilities(void* provider, std::string_view model) {
  return capabilitiesOf(clientOf(provider), model);
}

std::expected<std::vector<std::string>, Error> slotListModels(void* provider) {
  try {
    std::vector<std::string> names;
    for (const model_catalog::CatalogEntry& entry : clientOf(provider).sources.catalog) {
      if (entry.imageInput.value_or(false)) names.push_back(entry.model);
    }
    return names;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::array<char, 12> slotLocalRequestId(void* provider) {
  return requestIdArray(clientOf(provider).endpoint.lastRequest().localRequestId);
}

std::string slotServerRequestId(void* provider) {
  return cutServerRequestId(clientOf(provider).endpoint.lastRequest().serverRequestId);
}

std::uint16_t slotLastHttpStatus(void* provider) {
  return clientOf(provider).endpoint.lastRequest().httpStatus;
}

std::uint32_t slotLastTokenRenewed(void* provider) {
  return clientOf(provider).endpoint.tokenRenewed();
}

// The failure of the latest response: none after a success or before any
// response, else its status and the error the status and body gave.
HttpFailure slotLastError(void* provider) {
  const model_http::LastRequest last = clientOf(provider).endpoint.lastRequest();
  if (last.httpStatus == 0 || last.httpStatus == 200) return HttpFailure{};
  return HttpFailure{last.httpStatus, classifyHttpStatus(last.httpStatus, last.lastError), {}};
}

std::string slotBaseUrl(void* provider) { return clientOf(provider).baseUrl; }

ProviderInfo slotDescribe(void* provider) {
  MessagesClient& client = clientOf(provider);
  const Secret* plain = client.credential.plain();
  if (plain == nullptr) return ProviderInfo{};  // absent or renewable: every member empty
  ProviderInfo info;
  info.baseUrl = client.baseUrl;
  info.model = client.endpoint.model();
  info.credential = *plain;
  info.providerOption = client.providerOption;
  info.kind = ProviderKind::anthropic;
  info.apiFlavour = 0;
  info.present = true;
  return info;
}

// --- The scanner of complete ------------------------------------------------

// Just past the bracket that closes the one at `open` (both kinds counted,
// strings skipped with their escapes), or the end of the text.
std::size_t closingEnd(std::string_view text, std::size_t open) noexcept {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return text.size();
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tool_use blocks of a content array text.
std::vector<CompleteToolCall> toolUseBlocks(std::string_view array) {
  std::vector<CompleteToolCall> calls;
  std::size_t pos = 1;  // past '['
  while (pos < array.size()) {
    const char c = array[pos];
    if (isBlank(c) || c == ',') {
      ++pos;
      continue;
    }
    if (c != '{') break;
    const std::size_t end = closingEnd(array, pos);
    const std::string_view block = array.substr(pos, end - pos);
    pos = end;
    if (jsonscan::rawStringField(block, "type") != std::optional<std::string_view>("tool_use")) {
      continue;
    }
    const auto id = jsonscan::rawStringField(block, "id");
    const auto name = jsonscan::rawStringField(block, "name");
    const auto input = jsonscan::rawField(block, "input");
    if (!id || !name || !input || input->empty() || input->front() != '{') continue;
    calls.push_back(CompleteToolCall{std::string(*id), std::string(*name), std::string(*input)});
  }
  return calls;
}

}  // namespace

CompleteParts parseCompleteBody(std::string_view body) {
  CompleteParts parts;
  constexpr std::string_view kContentKey = "\"content\":[";
  if (const std::size_t at = body.find(kContentKey); at != std::string_view::npos) {
    const std::size_t open = at + kContentKey.size() - 1;
    const std::string_view array = body.substr(open, closingEnd(body, open) - open);
    parts.content.assign(array);
    parts.toolCalls = toolUseBlocks(array);
  }
  constexpr std::string_view kStopKey = "\"stop_reason\":";
  if (const std::size_t at = body.find(kStopKey); at != std::string_view::npos) {
    const std::size_t start = at + kStopKey.size();
    std::size_t end = body.find(',', start);
    if (end == std::string_view::npos) end = body.find('}', start);
    if (end == std::string_view::npos) end = body.size();
    parts.stopReason.assign(body.substr(start, end - start));
  }
  return parts;
}

// ---------------------------------------------------------------------------

MessagesClient::MessagesClient(http::Client httpClient, const ProviderConfig& config,
                               IdleLimits limits)
    : resolver(config.resolver),
      credential(config.credential),
      baseUrl(config.baseUrl.empty() ? std::string(kDefaultMessagesUrl) : config.baseUrl),
      providerOption(config.settings.providerOption),
      familyOverride(config.settings.familyOverride),
      currentModelFamily(config.settings.currentModelFamily),
      restoredState(config.restoredState),
      sources(sourcesOf(config.settings)),
      endpoint(std::move(httpClient), monitor) {
  endpoint.authScheme = providerOption;
  endpoint.headIdleLimitMs = limits.streamMs;
  endpoint.bodyIdleLimitMs = limits.bodyMs;
  endpoint.dueRenewal = config.settings.beforeSendRenewal;
  endpoint.forcedRenewal = config.settings.afterRejectionRenewal;
  endpoint.setUrl(baseUrl);
  endpoint.setModel(config.model);
  endpoint.setPromptCache(true);
  if (const Secret* plain = credential.plain()) {
    endpoint.setPlainToken(plain->reveal());
  } else if (credential.isRenewable()) {
    endpoint.setSharedCredential(
        std::get<std::shared_ptr<model_http::SharedCredential>>(credential.value));
  }
}

MessagesClient::~MessagesClient() {
  std::lock_guard lock(streamsMutex_);
  if (!streams_.empty()) panic("provider destroyed while a stream of it is still open");
}

dialect::Dialect MessagesClient::dialectFor(std::string_view model) const {
  const std::string current = endpoint.model();
  model_catalog::DialectInputs inputs;
  inputs.resolver = resolver;
  inputs.currentModel = current;
  inputs.currentModelFamily = currentModelFamily;
  inputs.familyOverride = familyOverride;
  inputs.sources = &sources;
  return model_catalog::resolveDialect(inputs, model);
}

std::uint32_t MessagesClient::maxOutputTokensFor(std::string_view model) {
  return model_catalog::maxOutputTokensFor(sources, overrideWarning, model);
}

std::uint32_t MessagesClient::contextWindowFor(std::string_view model) const {
  return model_catalog::contextWindowFor(sources, model);
}

void MessagesClient::addStream(MessagesStream* stream) {
  std::lock_guard lock(streamsMutex_);
  streams_.push_back(stream);
}

void MessagesClient::removeStream(MessagesStream* stream) {
  std::lock_guard lock(streamsMutex_);
  std::erase(streams_, stream);
}

bool MessagesClient::cancelStreams(const model_http::CancelFlag* key) {
  std::lock_guard lock(streamsMutex_);
  bool found = false;
  for (MessagesStream* stream : streams_) {
    if (stream->key != key) continue;
    found = true;
    if (const stream_liveness::Key request = stream->exchange->response.key()) {
      shutdownOnCancel(request);
    }
  }
  return found;
}

ProviderInterface MessagesClient::interface() {
  ProviderInterface p;
  p.client = this;
  p.settings = &sources.declarations;
  p.modelName = &slotModelName;
  p.stream = &slotStream;
  p.streamWithRetries = &slotStreamWithRetries;
  p.complete = &slotComplete;
  p.prepareStream = &slotPrepareStream;
  p.streamPrepared = &slotStreamPrepared;
  p.cancel = &slotCancel;
  p.maxOutputTokens = &slotMaxOutputTokens;
  p.contextWindow = &slotContextWindow;
  p.maxOutputTokensFor = &slotMaxOutputTokensFor;
  p.contextWindowFor = &slotContextWindowFor;
  p.reasoningEffort = &slotReasoningEffort;
  p.setReasoningEffort = &slotSetReasoningEffort;
  p.requestOptions = &slotRequestOptions;
  p.setRequestOptions = nullptr;  // the Messages API keeps no request options
  p.supportsCapability = &slotSupportsCapability;
  p.supportsCapabilityFor = &slotSupportsCapabilityFor;
  p.modelCapabilities = &slotModelCapabilities;
  p.listModels = &slotListModels;
  p.localRequestId = &slotLocalRequestId;
  p.serverRequestId = &slotServerRequestId;
  p.lastHttpStatus = &slotLastHttpStatus;
  p.lastTokenRenewed = &slotLastTokenRenewed;
  p.lastError = &slotLastError;
  p.baseUrl = &slotBaseUrl;
  p.describe = &slotDescribe;
  return p;
}

}  // namespace varnell::provider
