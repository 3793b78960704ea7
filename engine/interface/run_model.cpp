#include "engine/interface/run_model.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "engine/base/content.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/repair.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::run {
namespace {

using provider::CompleteResult;
using provider::HttpFailure;
using provider::Messages;
using provider::ModelResult;
using provider::NextResult;
using provider::ProviderInterface;
using provider::StreamEvent;
using provider::StreamOps;
using provider::ToolChoice;
using provider::Tools;

// Record overheads of the checkpoint stream beyond the texts they hold.
constexpr std::uint64_t kToolUseOverhead = 48;
constexpr std::uint64_t kReasoningItemOverhead = 32;
constexpr std::uint64_t kCompleteBlockOverhead = 48;

bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

// The stream handed out when the budgeted wrapper cannot be allocated: its
// first event is the allocation failure; closing it does nothing.
struct FailedStream {};
FailedStream gFailedStream;
const StreamOps kFailedStreamOps{
    [](void*) { return NextResult{std::nullopt, Error::OutOfMemory}; },
    [](void*) {},
    [](void*) -> std::uint8_t { return 0; },
    [](void*) { return std::array<char, 12>{}; },
    [](void*) { return std::string(); },
    [](void*) -> std::uint16_t { return 0; },
    [](void*) -> std::uint32_t { return 0; },
    [](void*) { return HttpFailure{}; },
    [](void*) -> std::uint8_t { return 0; },
    [](void*) { return false; },
};

RunModelContext& contextOf(void* client) { return *static_cast<RunModelContext*>(client); }
const ProviderInterface& providerOf(void* client) { return contextOf(client).provider; }

DurableBudget& budgetOf(const RunModelContext& context) {
  if (context.budget == nullptr) panic("run model interface without a durable budget");
  return *context.budget;
}

ModelResult failedResult(Error error) {
  ModelResult result;
  result.error = error;
  return result;
}

CompleteResult failedComplete(Error error) {
  CompleteResult result;
  result.error = error;
  return result;
}

// Opens a stream through `open` under the reservation just taken.
template <typename Open>
ModelResult reservingStream(RunModelContext& context, std::expected<Reservation, Error> reservation,
                            Open open) {
  DurableBudget& budget = budgetOf(context);
  if (!reservation) return failedResult(reservation.error());
  ModelResult inner = open();
  if (inner.error != Error::None) {
    DurableBudget::releaseCall(*reservation);
    return failedResult(inner.error);
  }
  return BudgetedStream::wrap(budget, std::move(inner), *reservation, context.releaseOnly);
}

ModelResult runStream(void* client, Messages messages, std::string_view system, Tools tools,
                      std::atomic<std::uint8_t>* cancelFlag, std::string_view modelOverride,
                      const ToolChoice* toolChoice, std::string_view webSearchQuery) {
  RunModelContext& context = contextOf(client);
  const ProviderInterface& p = context.provider;
  if (p.stream == nullptr) return failedResult(Error::NotImplemented);
  const ModelCall call{messages, system, tools, modelOverride, toolChoice, true};
  return reservingStream(context, reserveModelCall(context, call), [&] {
    return p.stream(p.client, messages, system, tools, cancelFlag, modelOverride, toolChoice,
                    webSearchQuery);
  });
}

ModelResult runStreamWithRetries(void* client, Messages messages, std::string_view system,
                                 Tools tools, std::atomic<std::uint8_t>* cancelFlag,
                                 std::string_view modelOverride, const ToolChoice* toolChoice,
                                 std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
                                 const telemetry::ProviderAttemptHooks* hooks,
                                 std::string_view webSearchQuery) {
  RunModelContext& context = contextOf(client);
  const ProviderInterface& p = context.provider;
  if (p.streamWithRetries == nullptr) return failedResult(Error::NotImplemented);
  const ModelCall call{messages, system, tools, modelOverride, toolChoice, true};
  return reservingStream(context, reserveModelCall(context, call), [&] {
    return p.streamWithRetries(p.client, messages, system, tools, cancelFlag, modelOverride,
                               toolChoice, maxAttempts, baseDelayMs, hooks, webSearchQuery);
  });
}

Error runPrepareStream(void* client, provider::PreparedRequest& request) {
  const ProviderInterface& p = providerOf(client);
  if (p.prepareStream == nullptr) return Error::NotImplemented;
  return p.prepareStream(p.client, request);
}

// The prepared request's estimate is its body: what is sent.
ModelResult runStreamPrepared(void* client, provider::PreparedRequest& request,
                              std::atomic<std::uint8_t>* cancelFlag, std::uint32_t maxAttempts,
                              std::uint64_t baseDelayMs, const telemetry::ProviderAttemptHooks* hooks,
                              std::string_view webSearchQuery) {
  RunModelContext& context = contextOf(client);
  const ProviderInterface& p = context.provider;
  if (p.streamPrepared == nullptr) return failedResult(Error::NotImplemented);
  return reservingStream(context, reserveModelBytes(context, request.body().size()), [&] {
    return p.streamPrepared(p.client, request, cancelFlag, maxAttempts, baseDelayMs, hooks,
                            webSearchQuery);
  });
}

CompleteResult runComplete(void* client, Messages messages, std::string_view system, Tools tools,
                           std::string_view modelOverride) {
  RunModelContext& context = contextOf(client);
  const ProviderInterface& p = context.provider;
  if (p.complete == nullptr) return failedComplete(Error::NotImplemented);
  const ModelCall call{messages, system, tools, modelOverride, nullptr, false};
  auto reservation = reserveModelCall(context, call);
  if (!reservation) return failedComplete(reservation.error());

  CompleteResult result = p.complete(p.client, messages, system, tools, modelOverride);
  if (result.error != Error::None) {
    DurableBudget::releaseCall(*reservation);
    return failedComplete(result.error);
  }

  const std::uint64_t content = result.content.size();
  std::uint64_t payload = content;
  std::uint64_t durable = 0;
  bool overflow = addOverflows(content, kTextRecordFraming, durable);
  for (const auto& block : result.toolCalls) {
    std::uint64_t texts = 0;
    std::uint64_t blockDurable = 0;
    overflow = overflow || addOverflows(block.id.size(), block.name.size(), texts) ||
               addOverflows(texts, block.input.size(), texts) ||
               addOverflows(payload, texts, payload) ||
               addOverflows(texts, kCompleteBlockOverhead, blockDurable) ||
               addOverflows(durable, blockDurable, durable);
  }
  if (overflow) {
    DurableBudget::releaseOverflowed(*reservation, kRequiredUnknown);
    return failedComplete(Error::ResourceLimit);
  }
  auto settled = DurableBudget::settleCall(*reservation, context.releaseOnly, payload, durable);
  if (!settled) return failedComplete(settled.error());
  return result;
}

// Plain forwarding slots.
std::string runModelName(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.modelName ? p.modelName(p.client) : std::string();
}

void runCancel(void* client, std::atomic<std::uint8_t>* requestKey) {
  const ProviderInterface& p = providerOf(client);
  if (p.cancel) p.cancel(p.client, requestKey);
}

std::uint32_t runMaxOutputTokens(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.maxOutputTokens ? p.maxOutputTokens(p.client) : 0;
}

std::uint32_t runContextWindow(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.contextWindow ? p.contextWindow(p.client) : 0;
}

std::uint32_t runMaxOutputTokensFor(void* client, std::string_view model) {
  const ProviderInterface& p = providerOf(client);
  return p.maxOutputTokensFor ? p.maxOutputTokensFor(p.client, model) : runMaxOutputTokens(client);
}

std::uint32_t runContextWindowFor(void* client, std::string_view model) {
  const ProviderInterface& p = providerOf(client);
  return p.contextWindowFor ? p.contextWindowFor(p.client, model) : runContextWindow(client);
}

provider::ReasoningEffort runReasoningEffort(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.reasoningEffort ? p.reasoningEffort(p.client) : provider::ReasoningEffort{};
}

provider::RequestOptions runRequestOptions(void*) { return provider::RequestOptions{}; }

bool runSupportsCapability(void* client, std::uint8_t code) {
  const ProviderInterface& p = providerOf(client);
  return p.supportsCapability ? p.supportsCapability(p.client, code) : false;
}

HttpFailure runLastError(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.lastError ? p.lastError(p.client) : HttpFailure{};
}

std::string runBaseUrl(void* client) {
  const ProviderInterface& p = providerOf(client);
  return p.baseUrl ? p.baseUrl(p.client) : std::string();
}

}  // namespace

std::uint64_t estimateModelCall(const ProviderInterface& p, const ModelCall& call) {
  // The model, its output limit and whether it reads images.
  const bool named = !call.modelOverride.empty();
  std::string model;
  std::uint32_t maxTokens = 0;
  bool imageInput = false;
  if (named) {
    model = std::string(call.modelOverride);
    if (p.maxOutputTokensFor) {
      maxTokens = p.maxOutputTokensFor(p.client, model);
    } else if (p.maxOutputTokens) {
      maxTokens = p.maxOutputTokens(p.client);
    }
  } else {
    if (p.modelName) model = p.modelName(p.client);
    if (p.maxOutputTokens) maxTokens = p.maxOutputTokens(p.client);
  }
  if (named && p.supportsCapabilityFor) {
    imageInput = p.supportsCapabilityFor(p.client, provider::kCapabilityImageInput, model);
  } else if (p.supportsCapability) {
    imageInput = p.supportsCapability(p.client, provider::kCapabilityImageInput);
  }

  // The body as it would be sent, images replaced by placeholders.
  const conversation::StrippedImages stripped = conversation::stripImages(call.messages);
  provider::ModelRequest request;
  request.model = model;
  request.messages = stripped.present ? Messages(stripped.messages) : call.messages;
  request.system = call.system;
  if (!call.tools.empty()) request.tools = call.tools;
  if (call.toolChoice != nullptr) request.toolChoice = *call.toolChoice;
  request.cacheControl = provider::defaultCacheControl();
  request.maxTokens = maxTokens;
  request.stream = call.stream;
  if (p.reasoningEffort) request.effort = p.reasoningEffort(p.client);
  anthropic::BodyReport report;
  auto body = anthropic::writeRequestBody(
      request, dialect::select(dialect::Protocol::messagesApi, std::nullopt, request.model), report);
  // With every image replaced by text the Messages-API writer has nothing
  // it could refuse.
  if (!body) panic("model call estimate: the request body writer failed without images");
  std::uint64_t bytes = body->size();

  // The images themselves, from the request as given.
  for (const conversation::RequestMessage& message : call.messages) {
    for (const content::RequestBlock& block : message.blocks) {
      if (block.kind == content::RequestBlockKind::image) {
        bytes = saturatingAdd(bytes, block.a.size());
        bytes = saturatingAdd(bytes, block.b.size());
        bytes = saturatingAdd(bytes, kImageEstimateOverhead);
      } else if (imageInput && block.kind == content::RequestBlockKind::tool_result &&
                 content::parseImageBlock(block.b).has_value()) {
        bytes = saturatingAdd(bytes, block.b.size());
      }
    }
  }
  return bytes;
}

std::expected<Reservation, Error> reserveModelCall(const RunModelContext& context,
                                                   const ModelCall& call) {
  return reserveModelBytes(context, estimateModelCall(context.provider, call));
}

std::expected<Reservation, Error> reserveModelBytes(const RunModelContext& context,
                                                    std::uint64_t bytes) {
  DurableBudget& budget = budgetOf(context);
  auto reservation = budget.reserveForCall(CallKind::model, bytes, context.softReservations);
  if (reservation) return reservation;
  return std::unexpected(reservation.error() == Error::CapacityDeferred
                             ? Error::DurableCapacityExceeded
                             : Error::CheckpointBudgetExhausted);
}

// The stream record's slots in order: next event, close, stop query, local
// request id, server request id, HTTP status, connection attempts,
// context-window details of a failed request, answer-complete query.
const StreamOps BudgetedStream::kOps{
    &BudgetedStream::next,       &BudgetedStream::close,
    &BudgetedStream::stopReason, &BudgetedStream::localRequestId,
    &BudgetedStream::serverRequestId, &BudgetedStream::httpStatus,
    &BudgetedStream::connectionAttempts, &BudgetedStream::failureDetails,
    &BudgetedStream::answerComplete, &BudgetedStream::toolInputStarted,
};

ModelResult BudgetedStream::wrap(DurableBudget& budget, ModelResult inner, Reservation reservation,
                                 bool releaseOnly) {
  auto* self = new (std::nothrow)
      BudgetedStream(budget, inner.stream, inner.ops, reservation, releaseOnly);
  ModelResult out;
  out.omittedImages = std::move(inner.omittedImages);
  if (self == nullptr) {
    if (inner.ops != nullptr && inner.ops->close != nullptr) inner.ops->close(inner.stream);
    DurableBudget::releaseCall(reservation);
    out.stream = &gFailedStream;
    out.ops = &kFailedStreamOps;
    return out;
  }
  out.stream = self;
  out.ops = &kOps;
  return out;
}

NextResult BudgetedStream::nextEvent() {
  if (done_) return {};
  if (budget_.isFailed()) {
    DurableBudget::releaseCall(reservation_);
    done_ = true;
    return {};
  }
  NextResult result = innerOps_->next(innerStream_);
  if (result.error != Error::None) {
    DurableBudget::releaseCall(reservation_);
    done_ = true;
    return result;
  }
  if (!result.event) {
    done_ = true;
    // A settlement that does not fit leaves the budget overflowed, which ends
    // the run; the stream itself has ended either way.
    (void)DurableBudget::settleCall(reservation_, releaseOnly_, payloadBytes_, durableBytes_);
    return result;
  }

  const StreamEvent& e = *result.event;
  std::uint64_t payload = 0;
  std::uint64_t durable = 0;
  bool overflow = false;
  switch (e.kind) {
    case StreamEvent::Kind::text:
    case StreamEvent::Kind::thinking:
      payload = e.a.size();
      overflow = addOverflows(payload, kTextRecordFraming, durable);
      break;
    case StreamEvent::Kind::tool_use_start:
      overflow = addOverflows(e.a.size(), e.b.size(), payload) ||
                 addOverflows(payload, e.c.size(), payload) ||
                 addOverflows(payload, e.a.size(), durable) ||
                 addOverflows(durable, kToolUseOverhead, durable);
      break;
    case StreamEvent::Kind::web_search_result:
      overflow = addOverflows(e.a.size(), e.b.size(), payload) ||
                 addOverflows(e.a.size(), kTextRecordFraming, durable);
      break;
    case StreamEvent::Kind::web_search_query:
      payload = e.a.size();
      break;
    case StreamEvent::Kind::reasoning_item:
      payload = e.a.size();
      overflow = addOverflows(payload, kReasoningItemOverhead, durable);
      break;
    case StreamEvent::Kind::usage:
    case StreamEvent::Kind::done:
      return result;
  }
  std::uint64_t payloadTotal = 0;
  std::uint64_t durableTotal = 0;
  overflow = overflow || addOverflows(payloadBytes_, payload, payloadTotal) ||
             addOverflows(durableBytes_, durable, durableTotal);
  if (overflow || payloadTotal > reservation_.responseCap) {
    done_ = true;
    DurableBudget::releaseOverflowed(reservation_, overflow ? kRequiredUnknown : payloadTotal);
    return {};
  }
  payloadBytes_ = payloadTotal;
  durableBytes_ = durableTotal;
  return result;
}

NextResult BudgetedStream::next(void* self) { return static_cast<BudgetedStream*>(self)->nextEvent(); }

void BudgetedStream::close(void* self) {
  auto* s = static_cast<BudgetedStream*>(self);
  if (s->innerOps_->close != nullptr) s->innerOps_->close(s->innerStream_);
  DurableBudget::releaseCall(s->reservation_);
  delete s;
}

std::uint8_t BudgetedStream::stopReason(void* self) {
  auto* s = static_cast<BudgetedStream*>(self);
  if (s->budget_.isFailed()) return kStopAnswer;
  return s->innerOps_->stopReason ? s->innerOps_->stopReason(s->innerStream_) : 0;
}

std::array<char, 12> BudgetedStream::localRequestId(void* self) {
  auto* s = static_cast<BudgetedStream*>(self);
  return s->innerOps_->localRequestId ? s->innerOps_->localRequestId(s->innerStream_)
                                      : std::array<char, 12>{};
}

std::string BudgetedStream::serverRequestId(void*) { return std::string(); }
std::uint16_t BudgetedStream::httpStatus(void*) { return 0; }
std::uint32_t BudgetedStream::connectionAttempts(void*) { return 0; }
HttpFailure BudgetedStream::failureDetails(void*) { return HttpFailure{}; }

bool BudgetedStream::toolInputStarted(void* self) {
  auto* s = static_cast<BudgetedStream*>(self);
  return s->innerOps_->toolInputStarted ? s->innerOps_->toolInputStarted(s->innerStream_) : false;
}

std::uint8_t BudgetedStream::answerComplete(void* self) {
  auto* s = static_cast<BudgetedStream*>(self);
  return s->innerOps_->sawWebSearchResult ? s->innerOps_->sawWebSearchResult(s->innerStream_) : 0;
}

ProviderInterface makeRunModelInterface(RunModelContext& context) {
  ProviderInterface p;
  p.client = &context;
  p.settings = context.provider.settings;
  p.modelName = &runModelName;
  p.stream = &runStream;
  p.streamWithRetries = &runStreamWithRetries;
  p.complete = &runComplete;
  // A provider that writes its requests once gets them written once here
  // too.
  if (context.provider.prepareStream != nullptr && context.provider.streamPrepared != nullptr) {
    p.prepareStream = &runPrepareStream;
    p.streamPrepared = &runStreamPrepared;
  }
  p.cancel = &runCancel;
  p.maxOutputTokens = &runMaxOutputTokens;
  p.contextWindow = &runContextWindow;
  p.maxOutputTokensFor = &runMaxOutputTokensFor;
  p.contextWindowFor = &runContextWindowFor;
  p.reasoningEffort = &runReasoningEffort;
  p.setReasoningEffort = nullptr;
  p.requestOptions = &runRequestOptions;
  p.setRequestOptions = nullptr;
  p.supportsCapability = &runSupportsCapability;
  p.supportsCapabilityFor = nullptr;
  p.modelCapabilities = nullptr;
  p.listModels = nullptr;
  p.localRequestId = nullptr;
  p.serverRequestId = nullptr;
  p.lastHttpStatus = nullptr;
  p.lastTokenRenewed = nullptr;
  p.lastError = &runLastError;
  p.baseUrl = &runBaseUrl;
  p.describe = nullptr;
  return p;
}

}  // namespace varnell::run
