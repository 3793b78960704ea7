// The request path of a turn: the checks before sampling, the request set-up
// and its stream, the stream's outcome with its records, same-turn retries,
// and the commit of the reply.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/finish_sequence.hpp"
#include "engine/loop/loop_helpers.hpp"
#include "engine/loop/repair.hpp"
#include "engine/loop/tool_input_repair.hpp"
#include "engine/loop/turn_internal.hpp"
#include "engine/loop/user_request.hpp"
#include "engine/loop/turn_tools.hpp"
#include "engine/prompt/compaction.hpp"
#include "engine/prompt/context_caps.hpp"
#include "engine/prompt/microcompact.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/providers/redaction.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/run/ledger.hpp"
#include "engine/run/telemetry.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent::detail {
namespace {

using util::log::Level;
constexpr std::string_view kScope = "agent";
constexpr std::uint8_t kImageInputCapability = 6;
constexpr std::uint8_t kStopOutputLimit = 3;

constexpr std::string_view kWindowExceededProvider =
    "The request exceeds the model's context window and automatic compaction could not make it "
    "fit.";
constexpr std::string_view kWindowExceededLocal =
    "The pending request reaches the local context window limit.";

std::uint64_t elapsedMillisSince(i128 start) {
  const i128 now = clock::monotonicNanos();
  if (now == 0 || start == 0 || now < start) return 0;
  return static_cast<std::uint64_t>((now - start) / 1000000);
}

std::uint64_t visibleBytes(std::string_view text) {
  std::uint64_t n = 0;
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (!((byte >= 9 && byte <= 13) || byte == 32)) ++n;
  }
  return n;
}

// The tool-set hash: wyhash (seed 0) over the request tools' names in order.
std::uint64_t toolSetHash(const std::vector<tools::ToolDefinition>& tools) {
  std::string names;
  for (const auto& tool : tools) names += tool.name;
  return wyhash::hash(names, 0);
}

// Starts a queued call on its own thread while the reply still streams,
// when every condition allows it.
void startEarly(TurnState& turn, const ReplyBuilder& reply, const ReplyBuilder::ToolUse& call) {
  const RunSettings& settings = *turn.context.settings;
  const EarlyStartHooks& hooks = settings.earlyStart;
  const bool mustConfirm = hooks.mustConfirm && hooks.mustConfirm(call.id, call.name);
  if (!hooks.run || settings.cancel.cancelled()) return;
  if (turn.route.present && !routeMatches(turn.route, call.name, call.input)) return;
  const auto& queued = reply.toolUses();
  for (std::size_t i = 0; i + 1 < queued.size(); ++i) {
    if (queued[i].name == "EnterWorktree" || queued[i].name == "ExitWorktree") return;
  }
  if (hooks.hasPreToolUseHooks || mustConfirm) return;
  if (call.name == "WebSearch" || call.name == "BashOutput") return;
  if (hooks.hasToolLookup) {
    std::optional<std::uint32_t> flags = hooks.toolFlags ? hooks.toolFlags(call.name) : std::nullopt;
    if (!flags || (*flags & (1u << 24)) == 0) return;
  }
  std::optional<std::string> canonical =
      hooks.canonicalArguments ? hooks.canonicalArguments(call.input) : std::optional<std::string>(call.input);
  if (!canonical) return;
  if (hooks.mayRunConcurrently && !hooks.mayRunConcurrently(call.name, *canonical)) return;
  if (hooks.permissionAllows && !hooks.permissionAllows(call.name, *canonical)) return;
  turn.streamedRuns->start(call.id, call.name, std::move(*canonical), hooks.run);
}

bool isOnlyThinking(const conversation::Message& message) {
  return std::all_of(message.blocks.begin(), message.blocks.end(),
                     [](const auto& b) { return b.kind() == content::BlockKind::thinking; });
}

// After a stream opened: which tool results of the conversation this
// request delivered. Results before the live part count as delivered; a live
// image result the provider withheld does not. Only an image result's mark
// can differ from one request to the next, so while the conversation has
// only grown and held no image result, the walk resumes at the last
// assistant message it saw.
void markDelivered(conversation::Conversation& conversation,
                   const std::vector<std::string>& withheld, RequestCarry& carry) {
  conversation.editFlags([&](std::vector<conversation::Message>& messages, std::size_t liveStart,
                             std::uint64_t rewrites) {
    const std::size_t live = std::min(liveStart, messages.size());
    std::size_t from = 0;
    if (carry.delivery.holds(conversation, rewrites, messages.size()) && !carry.deliveryImages) {
      from = std::max(carry.delivery.seen, live);
      while (from > live && !(messages[from - 1].role == conversation::Role::assistant &&
                              !isOnlyThinking(messages[from - 1]))) {
        --from;
      }
      if (from > live) --from;  // the assistant message itself
    } else {
      carry.deliveryImages = false;
    }
    std::vector<std::string_view> answered;  // ids of the messages' own blocks, left in place
    for (std::size_t m = from; m < messages.size(); ++m) {
      conversation::Message& message = messages[m];
      if (m < live) {
        for (content::Block& block : message.blocks) {
          if (block.kind() == content::BlockKind::tool_result) block.setResultContextManagement(true);
        }
        message.contextManagement = true;
        continue;
      }
      if (message.role == conversation::Role::assistant) {
        if (!isOnlyThinking(message)) {
          answered.clear();
          for (const content::Block& block : message.blocks) {
            if (block.kind() == content::BlockKind::tool_use) answered.emplace_back(block.toolUseId());
          }
        }
        message.contextManagement = true;
        continue;
      }
      bool allDelivered = true;
      for (content::Block& block : message.blocks) {
        if (block.kind() != content::BlockKind::tool_result) continue;
        if (block.resultHoldsImage()) carry.deliveryImages = true;
        bool isWithheld = false;
        auto it = std::find(answered.begin(), answered.end(), block.resultToolUseId());
        if (it != answered.end()) {
          answered.erase(it);
          isWithheld = block.resultHoldsImage() &&
                       std::find(withheld.begin(), withheld.end(), block.resultToolUseId()) !=
                           withheld.end();
        }
        block.setResultContextManagement(!isWithheld);
        if (isWithheld) allDelivered = false;
      }
      message.contextManagement = allDelivered;
    }
    carry.delivery.set(conversation, rewrites, messages.size());
  });
}

// The image bytes of the live messages that the image cap counts: the
// content of every tool result holding an image, the data of every image
// block. Counted once per message while the conversation only grows.
std::uint64_t imageCapBytes(const conversation::Conversation& conversation, RequestCarry& carry) {
  conversation.readState([&](const conversation::Conversation::State& state) {
    const std::size_t live = std::min(state.liveStart, state.messages.size());
    std::size_t from = live;
    if (carry.imageCap.holds(conversation, state.rewrites, state.messages.size())) {
      from = std::max(carry.imageCap.seen, live);
    } else {
      carry.imageCapBytes = 0;
    }
    for (std::size_t m = from; m < state.messages.size(); ++m) {
      for (const content::Block& block : state.messages[m].blocks) {
        if (block.resultHoldsImage()) {
          carry.imageCapBytes = saturatingAdd(carry.imageCapBytes, block.resultContent().size());
        } else if (block.kind() == content::BlockKind::image) {
          carry.imageCapBytes = saturatingAdd(carry.imageCapBytes, block.imageData().size());
        }
      }
    }
    carry.imageCap.set(conversation, state.rewrites, state.messages.size());
  });
  return carry.imageCapBytes;
}

// latestUserRequest, looking at each message once while the conversation
// only grows.
std::string latestRequestText(const conversation::Conversation& conversation, RequestCarry& carry) {
  std::string found;
  conversation.readState([&](const conversation::Conversation::State& state) {
    const std::vector<conversation::Message>& messages = state.messages;
    std::size_t stop = 0;
    if (carry.userRequest.holds(conversation, state.rewrites, messages.size())) {
      stop = carry.userRequest.seen;
    } else {
      carry.userRequestIndex.reset();
    }
    for (std::size_t m = messages.size(); m > stop; --m) {
      if (userRequestText(messages[m - 1])) {
        carry.userRequestIndex = m - 1;
        break;
      }
    }
    carry.userRequest.set(conversation, state.rewrites, messages.size());
    if (carry.userRequestIndex) found.assign(*userRequestText(messages[*carry.userRequestIndex]));
  });
  return found;
}

// Closes a stream handle once: where the phase closes it, or on the way
// out of an exit that did not (an allocation failure).
class StreamCloser {
 public:
  explicit StreamCloser(provider::ModelResult& stream) noexcept : stream_(stream) {}
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;
  ~StreamCloser() { close(); }

  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    stream_.ops->close(stream_.stream);
  }

 private:
  provider::ModelResult& stream_;
  bool closed_ = false;
};

// Everything one turn's requests share.
class RequestPhase {
 public:
  RequestPhase(TurnState& turn, TurnResult& result)
      : turn_(turn),
        c_(turn.context),
        settings_(*turn.context.settings),
        state_(*turn.context.state),
        result_(result),
        requests_(state_.carry.list),
        messages_(requests_.messages()) {}
  RequestPhase(const RequestPhase&) = delete;
  RequestPhase& operator=(const RequestPhase&) = delete;
  // An attempt still armed here left through an exit that did not settle
  // it (an allocation failure): the gate hears of it all the same.
  ~RequestPhase() { gate_.release(ReleaseReason::other()); }

  void run();

 private:
  enum class Next : std::uint8_t { resend, done };

  std::string modelName() const {
    if (settings_.modelOverride) return *settings_.modelOverride;
    return c_.provider.modelName != nullptr ? c_.provider.modelName(c_.provider.client)
                                            : std::string();
  }
  std::uint32_t maxOutputTokens() const {
    if (settings_.modelOverride && c_.provider.maxOutputTokensFor != nullptr) {
      return c_.provider.maxOutputTokensFor(c_.provider.client, *settings_.modelOverride);
    }
    return c_.provider.maxOutputTokens != nullptr ? c_.provider.maxOutputTokens(c_.provider.client)
                                                  : 0;
  }
  bool modelTakesImages() const {
    if (settings_.modelOverride && c_.provider.modelCapabilities != nullptr) {
      return c_.provider.modelCapabilities(c_.provider.client, *settings_.modelOverride).imageInput;
    }
    if (c_.provider.supportsCapability == nullptr) return true;
    return c_.provider.supportsCapability(c_.provider.client, kImageInputCapability);
  }
  // The request's effective input cap: the model's context window, lowered
  // by a learned server limit (less the output limit when it counts both).
  bool reachesInputCap(const std::string& model, std::uint64_t tokens) const {
    std::uint64_t cap = 0;
    if (c_.provider.contextWindowFor != nullptr && !model.empty()) {
      cap = c_.provider.contextWindowFor(c_.provider.client, model);
    } else if (c_.provider.contextWindow != nullptr) {
      cap = c_.provider.contextWindow(c_.provider.client);
    }
    if (auto learned = context_caps::lookupLearnedCap(providerEndpoint(c_.provider), model)) {
      std::uint64_t value = learned->limit;
      if (learned->kind == context_caps::LimitKind::total) {
        const std::uint64_t output = maxOutputTokens();
        value = value > output ? value - output : 0;
      }
      cap = cap == 0 ? value : std::min(cap, value);
    }
    return cap != 0 && tokens >= cap;
  }
  const char* environment(const char* name) const {
    return settings_.environment ? settings_.environment(name) : std::getenv(name);
  }

  void stopWith(StopReason reason) { stop(turn_, result_, reason, turn_.index); }
  void stopCancelled() { stopWith(stopForCancelCause(settings_.cancel.cause())); }
  // Outcomes of a compaction: true when the turn may go on.
  bool afterCompaction(std::uint8_t outcome) {
    if (auto reason = stopAfterCompaction(outcome, settings_.cancel)) {
      stopWith(*reason);
      return false;
    }
    return true;
  }

  // The request's body and its token estimate.
  struct RequestBody {
    std::uint64_t tokens = 0;
    bool prepared = false;  // written into the run's prepared request, to be sent as it is
    std::string_view preparedBytes;
    std::string estimate;  // the estimate body, when not prepared

    std::string_view bytes() const noexcept { return prepared ? preparedBytes : estimate; }
  };
  RequestBody writeBody();
  void modelSwitch();
  void imageCap();
  Next localWindowGiveUp();
  Next sendFailure(Error error);
  Next consume(provider::ModelResult& stream);
  Next afterReadFailure(ReadFailureClass kind, Error error, bool toolInputStarted);
  Next contextWindowRecovery();
  Next durableCapacityRecovery();
  void commit();
  Error readHarnessPlan();
  void afterReply();
  bool closeAttempt(std::uint8_t outcomeCode, const events::Usage& usage, bool usageReported);
  // The run event of a connect retry, sent by the attempt tracker.
  static void noteConnectRetry(void* self, const std::array<char, 24>& runHeader, std::uint64_t pauseMs,
                               std::uint32_t attempt, std::uint32_t maximum);
  void appendLedger(std::string_view outcome, const provider::ModelResult* stream,
                    const events::Usage& usage, bool failedRequest = false);
  StreamFailureContext failureContext();

  TurnState& turn_;
  TurnContext& c_;
  RunSettings& settings_;
  LoopState& state_;
  TurnResult& result_;

  ReplyBuilder reply_;
  StreamRetryState retry_;
  GateAttempt gate_;
  // The run's request list, repaired anew for every request.
  conversation::RequestList& requests_;
  const std::vector<conversation::RequestMessage>& messages_;
  std::uint32_t attemptBase_ = 0;
  std::uint32_t streamAttempt_ = 0;
  std::uint32_t maxRetries_ = 0;
  std::uint64_t recoveryAttempts_ = 0;
  std::uint64_t recoveryLimit_ = 1;
  bool secondPass_ = false;
  i128 requestStart_ = 0;
  std::uint64_t visibleTextBytes_ = 0;
  std::string requestId_;
  telemetry::ProviderAttemptTracker attempt_;
};

StreamFailureContext RequestPhase::failureContext() {
  StreamFailureContext f;
  f.conversation = c_.conversation;
  f.sink = c_.sink;
  f.ids = c_.ids;
  f.identity = c_.identity;
  f.cancel = settings_.cancel;
  f.tracker = c_.tracker;
  f.gateAttempt = &gate_;
  f.reply = &reply_;
  f.discardStreamedToolRuns = [this] { turn_.streamedRuns->reset(); };
  f.settings = settings_.retry;
  f.settings.preSamplingGate = settings_.preSampling.present;
  f.state = &retry_;
  f.turn = turn_.number;
  f.requestId = requestId_;
  f.environment = settings_.environment;
  return f;
}

// A provider that prepares its requests writes the body once, as it will
// send it; the estimate reads that body, with each image counted as the text
// that stands for it plus its token allowance. Any other provider (or a body
// its writer refuses, which the send then reports) gets the estimate body
// with images replaced, and writes its own body when sending.
RequestPhase::RequestBody RequestPhase::writeBody() {
  RequestBody out;
  std::optional<std::string_view> override;
  if (settings_.modelOverride) override = *settings_.modelOverride;
  const provider::ProviderInterface& p = c_.provider;
  if (p.prepareStream != nullptr && p.streamPrepared != nullptr) {
    if (!state_.carry.prepared) state_.carry.prepared = std::make_shared<provider::PreparedRequest>();
    provider::PreparedRequest& request = *state_.carry.prepared;
    request.setRequest(messages_, std::string_view(turn_.prompt),
                       provider::Tools(turn_.requestTools), override.value_or(std::string_view()),
                       provider::ToolChoice{}, requests_.kept());
    if (p.prepareStream(p.client, request) == Error::None) {
      out.preparedBytes = request.body();
      out.tokens = saturatingAdd(compaction::estimateTokens(request.estimateTally()),
                                 request.images() * conversation::kImageTokenAllowance);
      out.prepared = true;
      return out;
    }
  }
  conversation::EstimateBody estimate =
      conversation::buildRequestBody(p, messages_, turn_.prompt, turn_.requestTools, override);
  out.estimate = std::move(estimate.body);
  out.tokens = saturatingAdd(compaction::estimateTokens(out.estimate), estimate.imageTokens);
  return out;
}

void RequestPhase::modelSwitch() {
  const ModelSwitchRecord& record = settings_.modelSwitch;
  if (turn_.index != 0 || !record.present || !settings_.compact) return;
  if (record.previousModel == modelName() || record.firstCount <= record.secondCount) return;
  afterCompaction(settings_.compact("pre_sampling_previous_model_smaller_window", 0));
}

void RequestPhase::imageCap() {
  const std::uint64_t cap = settings_.imageByteCap;
  if (imageCapBytes(*c_.conversation, state_.carry) <= cap) return;
  std::uint32_t cleared = 0;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::size_t firstChanged = SIZE_MAX;
  const std::size_t live = c_.conversation->liveStart();
  c_.conversation->edit([&](std::vector<conversation::Message>& messages) {
    std::uint64_t total = 0;
    for (std::size_t m = live; m < messages.size(); ++m) {
      for (const content::Block& block : messages[m].blocks) {
        if (block.kind() == content::BlockKind::tool_result &&
            content::parseImageBlock(block.resultContent())) {
          total = saturatingAdd(total, block.resultContent().size());
        } else if (block.kind() == content::BlockKind::image) {
          total = saturatingAdd(total, block.imageData().size());
        }
      }
    }
    if (total <= cap) return false;
    for (std::size_t m = live; m < messages.size() && total > cap; ++m) {
      if (messages[m].role != conversation::Role::user) continue;
      for (std::size_t b = 0; b < messages[m].blocks.size() && total > cap; ++b) {
        const content::Block& block = messages[m].blocks[b];
        if (block.kind() != content::BlockKind::tool_result || !block.resultContextManagement()) {
          continue;
        }
        const std::string_view content = block.resultContent();
        if (!content::parseImageBlock(content) || compaction::isRecoverableProjection(content)) {
          continue;
        }
        const std::uint64_t length = content.size();
        auto outcome = compaction::microcompact(messages, m, b);
        if (!outcome.cleared) continue;
        ++cleared;
        firstChanged = std::min(firstChanged, m);
        before += length;
        after += outcome.newLength;
        total -= std::min(total, length);
      }
    }
    return cleared != 0;
  });
  if (cleared != 0) {
    c_.conversation->invalidateUsageAnchorFrom(firstChanged);
    util::log::info(kScope, "image wire cap: cleared ", cleared, " delivered image result(s) bytes=",
                    before, "->", after, " cap=", cap);
  }
}

RequestPhase::Next RequestPhase::localWindowGiveUp() {
  if (settings_.cancel.cancelled()) {
    stopCancelled();
    return Next::done;
  }
  if (auto* report = model_http::AttemptReport::current()) {
    report->beginFailure(/*carryOver=*/false);
    report->failure.kind = model_http::FailureKind::context_window;
    report->failure.retry = model_http::RetryHint::not_retryable;
    report->setDetail(kWindowExceededLocal);
  }
  stopWith(StopReason::api_error);
  return Next::done;
}

bool RequestPhase::closeAttempt(std::uint8_t outcomeCode, const events::Usage& usage,
                                bool usageReported) {
  const telemetry::Metering metering{usage.inputTokens, usage.outputTokens, usage.cacheReadTokens,
                                     usage.cacheCreationTokens, usageReported};
  return telemetry::finishProviderAttempt(attempt_, static_cast<telemetry::AttemptOutcome>(outcomeCode),
                                          metering) != telemetry::FinishResult::refused;
}

void RequestPhase::noteConnectRetry(void* self, const std::array<char, 24>& runHeader,
                                    std::uint64_t pauseMs, std::uint32_t attempt, std::uint32_t maximum) {
  auto* phase = static_cast<RequestPhase*>(self);
  phase->c_.sink.send(runHeader, RunEvent{RunEventKind::retryNotice, events::RetryNotice{pauseMs, attempt, maximum}});
}

void RequestPhase::appendLedger(std::string_view outcome, const provider::ModelResult* stream,
                                const events::Usage& usage, bool failedRequest) {
  if (!settings_.protocolLabel) return;
  const std::string model = modelName();
  StreamRequestFacts facts;
  if (stream != nullptr) facts = streamRequestFacts(stream->ops, stream->stream);
  LedgerLineInputs in;
  in.ts = static_cast<std::int64_t>(clock::wallMillis());
  in.sessionId = std::string_view(c_.ids.data(), c_.ids.size());
  in.protocol = *settings_.protocolLabel;
  in.model = model;
  in.localRequestId = facts.localRequestId;
  in.serverRequestId = facts.serverRequestId;
  in.httpStatus = facts.httpStatus;
  in.outcome = outcome;
  in.usage = usage;
  in.usageSeen = true;
  in.wallElapsedMs = elapsedMillisSince(requestStart_);
  appendLedgerLine(settings_.stateDirectory, requestLedgerLine(in),
                   failedRequest ? LedgerLineKind::failedRequest : LedgerLineKind::request,
                   settings_.environment);
}

RequestPhase::Next RequestPhase::contextWindowRecovery() {
  if (settings_.recoverContextWindow && settings_.recoverContextWindow()) return Next::resend;
  if (auto* report = model_http::AttemptReport::current()) {
    if (!(report->present && report->failure.kind == model_http::FailureKind::context_window)) {
      report->beginFailure(/*carryOver=*/false);
      report->failure.kind = model_http::FailureKind::context_window;
      report->failure.retry = model_http::RetryHint::not_retryable;
      report->setDetail(kWindowExceededProvider);
    }
  }
  stopWith(StopReason::api_error);
  return Next::done;
}

RequestPhase::Next RequestPhase::durableCapacityRecovery() {
  ++recoveryAttempts_;
  if (recoveryAttempts_ > recoveryLimit_ || !settings_.compact) {
    util::log::error(kScope, "durable-capacity recovery exhausted turn=", turn_.number,
                     " attempts=", recoveryAttempts_);
    stopWith(StopReason::api_error);
    return Next::done;
  }
  const std::uint8_t outcome = settings_.compact("durable_capacity_recovery", 0);
  if (outcome > 5) panic("compaction outcome out of range");
  if (!afterCompaction(outcome)) return Next::done;
  return Next::resend;
}

RequestPhase::Next RequestPhase::sendFailure(Error error) {
  appendLedger(error == Error::Aborted ? "client_disconnect" : "failed", nullptr, events::Usage{},
               /*failedRequest=*/true);
  const std::uint8_t effect = error == Error::ContextWindowExceeded ? 2 : error == Error::Aborted ? 4 : 1;
  if (!closeAttempt(effect, events::Usage{}, false)) {
    stopWith(StopReason::api_error);
    return Next::done;
  }
  StreamFailureContext f = failureContext();
  FailureOutcome outcome = handleOpenFailure(f, error, elapsedMillisSince(requestStart_));
  switch (outcome.action) {
    case FailureOutcome::Action::contextWindow: return contextWindowRecovery();
    case FailureOutcome::Action::durableDeferral: return durableCapacityRecovery();
    case FailureOutcome::Action::fail: failTurn(result_, outcome.error); return Next::done;
    case FailureOutcome::Action::resend: return Next::resend;
    case FailureOutcome::Action::stop: stopWith(outcome.stop); return Next::done;
  }
  return Next::done;
}

RequestPhase::Next RequestPhase::afterReadFailure(ReadFailureClass kind, Error error,
                                                  bool toolInputStarted) {
  StreamFailureContext f = failureContext();
  events::Usage noUsage;
  f.appendLedgerRecord = [this, &noUsage] { appendLedger("failed", nullptr, noUsage); };
  FailureOutcome outcome = decideAfterReadFailure(f, kind, error, toolInputStarted);
  switch (outcome.action) {
    case FailureOutcome::Action::resend:
      ++streamAttempt_;
      if (retry_.attempt > attemptBase_ + 1) attemptBase_ = retry_.attempt - 1;
      return Next::resend;
    case FailureOutcome::Action::contextWindow: {
      Next next = contextWindowRecovery();
      if (next == Next::resend) {
        appendLedger("failed", nullptr, noUsage);
        ++streamAttempt_;
      }
      return next;
    }
    case FailureOutcome::Action::durableDeferral: return durableCapacityRecovery();
    case FailureOutcome::Action::fail: failTurn(result_, outcome.error); return Next::done;
    case FailureOutcome::Action::stop:
      stopWith(outcome.stop);
      if (outcome.ledgerAfterStop) appendLedger("failed", nullptr, noUsage);
      return Next::done;
  }
  return Next::done;
}

RequestPhase::Next RequestPhase::consume(provider::ModelResult& stream) {
  StreamCloser closer(stream);
  FinishTracker& tracker = *c_.tracker;
  tracker.open(turn_.number);
  gate_ = GateAttempt(settings_.candidateGate, AttemptKey{turn_.number, state_.streamAttempts++});
  gate_.begin();
  reply_.reset();
  visibleTextBytes_ = 0;
  events::Usage usage;
  bool usageSeen = false;
  bool usageNonempty = false;
  bool observerStop = false;
  Error readError = Error::None;

  auto rejects = [this](Chunk chunk) { return gate_.rejects(chunk); };
  for (;;) {
    provider::NextResult next = stream.ops->next(stream.stream);
    if (next.error != Error::None) {
      readError = next.error;
      break;
    }
    if (!next.event) break;
    provider::StreamEvent& event = *next.event;
    using Kind = provider::StreamEvent::Kind;
    switch (event.kind) {
      case Kind::text: {
        c_.sink.send(c_.ids, RunEvent{RunEventKind::textChunk, events::Text{event.a}});
        tracker.addStreamedBytes(event.a.size());
        reply_.appendText(event.a);
        visibleTextBytes_ = saturatingAdd(visibleTextBytes_, visibleBytes(event.a));
        util::log::writeWithRequest(Level::debug, kScope, requestId_, "text chunk bytes=",
                                    event.a.size());
        observerStop = rejects(Chunk{Chunk::Kind::text, event.a, {}, {}, {}});
        break;
      }
      case Kind::thinking:
        c_.sink.send(c_.ids, RunEvent{RunEventKind::thinkingChunk, events::Text{event.a}});
        reply_.appendThinking(event.a);
        util::log::writeWithRequest(Level::debug, kScope, requestId_, "thinking chunk bytes=",
                                    event.a.size());
        observerStop = rejects(Chunk{Chunk::Kind::thinking, event.a, {}, {}, {}});
        break;
      case Kind::tool_use_start: {
        RepairedToolInput repaired = repairToolInput(requestId_, event.a, event.b, event.c);
        std::string input = repaired.repaired ? std::move(repaired.text) : std::move(event.c);
        util::log::writeWithRequest(Level::info, kScope, requestId_, "tool_use queued id=",
                                    model_http::logSafe(event.a), " name=",
                                    model_http::logSafe(event.b), " input_bytes=", input.size());
        reply_.addToolUse(ReplyBuilder::ToolUse{event.a, event.b, input});
        const auto& queued = reply_.toolUses().back();
        if (rejects(Chunk{Chunk::Kind::toolCall, {}, queued.id, queued.name, queued.input})) {
          observerStop = true;
          break;
        }
        startEarly(turn_, reply_, queued);
        break;
      }
      case Kind::web_search_result:
        c_.sink.send(c_.ids, RunEvent{RunEventKind::textChunk, events::Text{event.a}});
        tracker.addStreamedBytes(event.a.size());
        reply_.appendText(event.a);
        break;
      case Kind::web_search_query:
        break;
      case Kind::reasoning_item:
        util::log::writeWithRequest(Level::debug, kScope, requestId_, "reasoning item bytes=",
                                    event.a.size());
        observerStop = rejects(Chunk{Chunk::Kind::reasoningItem, event.a, {}, {}, {}});
        reply_.addReasoningItem(std::move(event.a));
        break;
      case Kind::usage: {
        const provider::TokenUsage& u = event.usage;
        c_.sink.send(c_.ids, RunEvent{RunEventKind::usage,
                                      events::Usage{u.inputTokens, u.outputTokens,
                                                    u.cacheReadInputTokens,
                                                    u.cacheCreationInputTokens}});
        usage.inputTokens = saturatingAdd(usage.inputTokens, u.inputTokens);
        usage.outputTokens = saturatingAdd(usage.outputTokens, u.outputTokens);
        usage.cacheReadTokens = saturatingAdd(usage.cacheReadTokens, u.cacheReadInputTokens);
        usage.cacheCreationTokens =
            saturatingAdd(usage.cacheCreationTokens, u.cacheCreationInputTokens);
        usageSeen = true;
        usageNonempty = usageNonempty || u.inputTokens != 0 || u.outputTokens != 0 ||
                        u.cacheReadInputTokens != 0 || u.cacheCreationInputTokens != 0;
        if (settings_.goal.charge) {
          if (const void* goal = settings_.goal.charge(u.inputTokens, u.outputTokens)) {
            c_.sink.send(c_.ids, RunEvent{RunEventKind::goalUpdated, events::Record{goal}});
          }
        }
        util::log::writeWithRequest(Level::info, kScope, requestId_, "usage in=", u.inputTokens,
                                    " out=", u.outputTokens, " cache_r=", u.cacheReadInputTokens,
                                    " cache_w=", u.cacheCreationInputTokens);
        budget::addResponseCost(state_.cost, settings_.prices,
                                events::Usage{u.inputTokens, u.outputTokens,
                                              u.cacheReadInputTokens, u.cacheCreationInputTokens});
        state_.inputTokens = saturatingAdd(state_.inputTokens, u.inputTokens);
        state_.outputTokens = saturatingAdd(state_.outputTokens, u.outputTokens);
        break;
      }
      case Kind::done:
        break;
    }
    if (observerStop) break;
  }

  // --- the stream's outcome
  const bool toolInputStarted =
      stream.ops->toolInputStarted != nullptr && stream.ops->toolInputStarted(stream.stream);
  ReadFailureClass failure = ReadFailureClass::failed;
  std::string_view finishedOutcome = "success";
  std::uint8_t effectCode = 0;
  bool aborted = false;
  bool errored = false;
  bool completed = true;
  StreamFailureContext f = failureContext();
  if (readError != Error::None) {
    failure = classifyReadFailure(f, readError);
    switch (failure) {
      case ReadFailureClass::cancelled:
        aborted = true;
        effectCode = 4;
        finishedOutcome = "aborted";
        break;
      case ReadFailureClass::contextWindow:
        errored = true;
        completed = false;
        effectCode = 2;
        finishedOutcome = "context_window_exceeded";
        break;
      case ReadFailureClass::failed:
        errored = true;
        effectCode = 3;
        finishedOutcome = "stream_error";
        break;
    }
  }
  const events::Usage reported = usageSeen ? usage : events::Usage{};
  if (!closeAttempt(effectCode, reported, usageSeen)) {
    gate_.release(ReleaseReason::attemptFailed());
    closer.close();
    stopWith(StopReason::api_error);
    return Next::done;
  }
  if (completed && usageNonempty) {
    const std::uint64_t accepted = acceptedPromptTokens(usage);
    learnFromAcceptedPrompt(*c_.conversation, providerEndpoint(c_.provider), modelName(),
                            modelOutputLimit(c_.provider, settings_.modelOverride), accepted,
                            requestId_);
    detectCacheBreak(state_.cacheTracker, usage.cacheReadTokens, usage.cacheCreationTokens,
                     CacheBreakReport{requestId_, c_.sink, c_.ids, c_.identity});
  }
  const telemetry::AttemptClassification attempts = telemetry::classifyProviderAttempt();
  c_.sink.send(c_.ids, RunEvent{RunEventKind::requestFinished,
                                events::RequestFinished{elapsedMillisSince(requestStart_),
                                                        finishedOutcome, turn_.number,
                                                        static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                            recoveryAttempts_, UINT32_MAX)),
                                                        c_.identity, &attempts}});
  c_.sink.send(c_.ids, RunEvent{RunEventKind::streamDone, events::Empty{}});
  turn_.responseStopReason =
      stream.ops->stopReason != nullptr ? (stream.ops->stopReason(stream.stream) & 7) : 0;
  logStreamFinished(requestId_, reply_.text().size(), reply_.toolUses().size(), aborted, errored);

  const events::Usage ledgerUsage = (usageSeen && !errored && !aborted) ? usage : events::Usage{};
  if (observerStop) {
    logCandidateRejectedByPolicy(requestId_, turn_.number);
    std::string text(reply_.text());
    c_.tracker->close(FinishKind::discarded, text);
    turn_.streamedRuns->reset();
    reply_.reset();
    stopForBudget(result_, c_.sink, c_.ids, c_.identity, turn_.index, state_.toolCalls, gate_);
    appendLedger("completed", &stream, ledgerUsage);
    closer.close();
    return Next::done;
  }
  if (aborted) {
    gate_.release(ReleaseReason::other());
    std::string text(reply_.text());
    c_.tracker->close(FinishKind::partial, text);
    turn_.streamedRuns->reset();
    std::vector<content::Block> blocks = reply_.finish();
    if (!blocks.empty()) {
      conversation::Message message;
      message.role = conversation::Role::assistant;
      message.blocks = std::move(blocks);
      c_.conversation->appendMessage(std::move(message));
    }
    stopCancelled();
    appendLedger("client_disconnect", &stream, events::Usage{});
    closer.close();
    return Next::done;
  }
  if (errored) {
    closer.close();
    return afterReadFailure(failure, readError, toolInputStarted);
  }
  appendLedger("completed", &stream, ledgerUsage);
  closer.close();
  commit();
  return Next::done;
}

void RequestPhase::commit() {
  turn_.progressByte = visibleTextBytes_ == 0;
  const bool empty = reply_.text().empty() && reply_.toolUses().empty() && reply_.blocks().empty();
  std::vector<content::Block> blocks;
  const std::string model = modelName();
  if (!empty) {
    for (const std::string& item : reply_.reasoningItems()) {
      blocks.push_back(content::Block::reasoningItem(model, item));
    }
  }
  if (!reply_.thinking().empty()) blocks.push_back(content::Block::thinking(std::string(reply_.thinking())));
  if (!reply_.text().empty()) blocks.push_back(content::Block::text(std::string(reply_.text())));
  for (const ReplyBuilder::ToolUse& use : reply_.toolUses()) {
    blocks.push_back(content::Block::toolUse(use.id, use.name, use.input));
  }
  turn_.assistantText.assign(reply_.text());
  if (!blocks.empty()) {
    if (gate_.refusesCommit()) {
      logCandidateRefusedAtCommit(requestId_, turn_.number);
      c_.tracker->close(FinishKind::discarded, turn_.assistantText);
      turn_.streamedRuns->reset();
      stopForBudget(result_, c_.sink, c_.ids, c_.identity, turn_.index, state_.toolCalls, gate_);
      return;
    }
    conversation::Message message;
    message.role = conversation::Role::assistant;
    message.blocks = std::move(blocks);
    message.planned = turn_.plannedCall;
    c_.conversation->appendMessage(std::move(message));
    gate_.release(ReleaseReason::committed());
  } else {
    gate_.release(ReleaseReason::noContent());
  }
  reply_.reset();
  if (Error error = readHarnessPlan(); error != Error::None) {
    failTurn(result_, error);
    return;
  }
  afterReply();
}

// In harness-plan mode the model's reply may carry a plan for the calls that
// follow it; a call the loop issued from a plan carries none.
Error RequestPhase::readHarnessPlan() {
  const HarnessPlanHooks& plan = settings_.harnessPlan;
  if (!plan.on || turn_.plannedCall || !plan.parse) return Error::None;
  Error error = Error::None;
  c_.conversation->read([&](const std::vector<conversation::Message>& messages) {
    if (messages.empty()) return;
    if (auto parsed = plan.parse(messages.back()); !parsed) error = parsed.error();
  });
  return error;
}

void RequestPhase::afterReply() {
  bool hasToolUse = false;
  c_.conversation->read([&hasToolUse](const std::vector<conversation::Message>& messages) {
    if (messages.empty()) return;
    for (const content::Block& block : messages.back().blocks) {
      if (block.kind() == content::BlockKind::tool_use) hasToolUse = true;
    }
  });
  ProgressUpdateState& progress = state_.gates.progress;
  if (!turn_.progressByte) {
    progress.lastUpdate = clock::monotonicNanos();
    progress.silentRounds = 0;
  }
  if (hasToolUse) {
    if (turn_.progressByte) {
      if (progress.silentRounds != UINT32_MAX) ++progress.silentRounds;
      progress.peakSilentRounds = std::max(progress.peakSilentRounds, progress.silentRounds);
    }
    if (settings_.toolRound) {
      settings_.toolRound(turn_, result_);
    } else {
      // Without a tool round no call can be answered.
      c_.tracker->close(FinishKind::commentary, turn_.assistantText);
      stop(turn_, result_, StopReason::tool_error, turn_.index);
    }
    return;
  }
  if (settings_.finishAttempt) {
    settings_.finishAttempt(turn_, result_);
    return;
  }
  runFinishSequence(turn_, settings_.finishHooks, result_);
}

void RequestPhase::run() {
  modelSwitch();
  if (result_.finished || result_.error != Error::None) return;
  util::log::info(kScope, "turn ", turn_.number, "/", settings_.maxTurns, " starting (msgs=",
                  c_.conversation->size(), ")");
  model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report != nullptr) report->requestAttempts = 0;
  recoveryLimit_ = std::max<std::uint64_t>(1, c_.conversation->size());
  maxRetries_ = overloadAttemptLimit(settings_.preSampling.present,
                                     environment("DUVIDE_CODE_MAX_RETRIES"));
  retry_ = StreamRetryState::startingFrom(state_.runStreamRetries);
  attempt_ = telemetry::ProviderAttemptTracker{};
  attempt_.eventSink = {this, &RequestPhase::noteConnectRetry};
  attempt_.effectContext = settings_.providerAttempts.context;
  attempt_.effectCallback = settings_.providerAttempts.callback;
  attempt_.recording = settings_.providerAttempts.present();
  attempt_.runHeader = c_.ids;
  attempt_.actorId = c_.ids;
  attempt_.logicalTurn = turn_.number;

  for (;;) {
    state_.runStreamRetries = retry_.runRetries;
    // Cost budget before every request of the turn.
    if (settings_.costBudget && budget::budgetReached(state_.cost, settings_.costBudget)) {
      stopWith(StopReason::budget);
      return;
    }
    requestStart_ = clock::monotonicNanos();
    imageCap();

    conversation::RepairOptions options;
    options.leadingText = settings_.leadingText;
    if (turn_.index == 0) options.trailingText = settings_.trailingText;
    options.keepAuthoring = settings_.keepAuthoring;
    options.keepProceduralSkill = settings_.keepProceduralSkill;
    options.noImageInput = !modelTakesImages();
    const std::uint64_t revision = c_.conversation->revision();
    conversation::repair(*c_.conversation, options, requests_);
    const RequestBody body = writeBody();
    const std::uint64_t tokens = body.tokens;
    const std::uint64_t bytes = saturatingAdd(
        std::max<std::uint64_t>(body.bytes().size() / 2 + body.bytes().size() % 2,
                                saturatingAdd(tokens, tokens)),
        4096);

    if (!secondPass_) {
      secondPass_ = true;
      if (settings_.compact) {
        const std::uint8_t outcome = settings_.compact("pre_sampling_pending_turn_threshold", tokens);
        if (outcome > 5) panic("compaction outcome out of range");
        if (!afterCompaction(outcome)) return;
        if (c_.conversation->revision() != revision) continue;
      }
    }

    const std::string model = modelName();
    if (reachesInputCap(model, tokens)) {
      localWindowGiveUp();
      return;
    }
    if (settings_.preSampling.present) {
      const bool allowed = settings_.preSampling.check
                                ? settings_.preSampling.check(bytes, maxOutputTokens())
                                : (settings_.preSampling.checkSimple ? settings_.preSampling.checkSimple()
                                                                     : true);
      if (!allowed) {
        stopWith(StopReason::budget);
        return;
      }
    }
    noteRequestIdentities(state_.cacheTracker, turn_.prompt, turn_.requestTools,
                          toolSetHash(turn_.requestTools), model);

    // The first physical attempt of this sending.
    if (attempt_.recording) {
      auto digest = requestDigest(body.bytes(), messages_);
      if (!digest) {
        failTurn(result_, digest.error());
        return;
      }
      attempt_.requestDigest = *digest;
    }
    attempt_.contextGeneration =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(c_.conversation->generation(), UINT32_MAX));
    attempt_.maxAttempts = maxRetries_;
    const std::uint32_t attemptNumber = attemptBase_ + 1;
    if (maxRetries_ == 0 || attempt_.openAttempt != 0 ||
        !telemetry::openProviderAttempt(attempt_, attemptNumber, maxRetries_)) {
      stopWith(StopReason::api_error);
      return;
    }
    if (report != nullptr) {
      report->reset();
      report->beginModelCall();
    }

    const telemetry::ProviderAttemptHooks hooks = telemetry::attemptHooks(attempt_);
    const std::string latest = latestRequestText(*c_.conversation, state_.carry);
    std::string_view overrideText = settings_.modelOverride ? std::string_view(*settings_.modelOverride)
                                                            : std::string_view();
    provider::ModelResult stream =
        body.prepared
            ? c_.provider.streamPrepared(c_.provider.client, *state_.carry.prepared,
                                         settings_.cancelKey, maxRetries_, 0, &hooks, latest)
            : c_.provider.streamWithRetries(c_.provider.client, messages_, turn_.prompt,
                                            turn_.requestTools, settings_.cancelKey, overrideText,
                                            nullptr, maxRetries_, 0, &hooks, latest);
    if (stream.error != Error::None || stream.ops == nullptr) {
      const Error error = stream.error != Error::None ? stream.error : Error::RequestFailed;
      if (sendFailure(error) == Next::resend) continue;
      return;
    }
    markDelivered(*c_.conversation, stream.omittedImages, state_.carry);
    if (stream.ops->localRequestId != nullptr) {
      const auto id = stream.ops->localRequestId(stream.stream);
      requestId_.assign(id.data(), id.size());
    }
    turn_.requestId = requestId_;
    if (report != nullptr) report->present = false;
    util::log::writeWithRequest(Level::info, kScope, requestId_, "stream opened, reading events");
    c_.sink.send(c_.ids, RunEvent{RunEventKind::streamOpened, events::Empty{}});
    if (consume(stream) == Next::resend) {
      state_.runStreamRetries = retry_.runRetries;
      continue;
    }
    state_.runStreamRetries = retry_.runRetries;
    return;
  }
}

}  // namespace

void requestAndReply(TurnState& turn, TurnResult& result) {
  RequestPhase phase(turn, result);
  phase.run();
}

}  // namespace varnell::agent::detail
