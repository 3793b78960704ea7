#include "engine/loop/tool_round.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/providers/sse.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/environment_faults.hpp"
#include "engine/loop/round_counts.hpp"
#include "engine/loop/round_end.hpp"
#include "engine/loop/round_evidence.hpp"
#include "engine/loop/turn_internal.hpp"
#include "engine/tools/artifact_publication.hpp"
#include "engine/tools/batch.hpp"
#include "engine/tools/projection.hpp"
#include "engine/tools/tool_error.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

using util::log::Level;
constexpr std::string_view kAgent = "agent";
constexpr std::string_view kPermission = "permission";

void emit(TurnState& turn, RunEventKind kind, RunEventPayload payload) {
  TurnContext& c = turn.context;
  c.sink.send(c.ids, RunEvent{kind, std::move(payload)});
}

// Tool start and result events go where the run's event routing sends them.
void emitToolEvent(TurnState& turn, RunEventKind kind, RunEventPayload payload) {
  TurnContext& c = turn.context;
  detail::toolEventSink(c, kind == RunEventKind::toolStart)
      .send(c.ids, RunEvent{kind, std::move(payload)});
}

void callDecision(TurnState& turn, std::string_view id, std::string_view name,
                  std::string_view decision, std::string_view reason) {
  emit(turn, RunEventKind::callDecision,
       events::CallDecision{id, name, decision, reason, turn.context.identity.agentDepth, 0});
}

std::string_view requestIdOf(const TurnState& turn) {
  return turn.context.identity.requestIdText();
}

// Counts an unrecoverable system error of a call and reports it (run event
// 20 with the result's code and detail).
void countToolError(TurnState& turn, std::string_view toolName, std::string_view text) {
  LoopState& state = *turn.context.state;
  saturatingIncrement(state.unrecoverableToolErrors);
  const std::string_view code = jsonscan::valueAfterKey(text, "code").value_or(std::string_view());
  const std::string_view detail =
      jsonscan::valueAfterKey(text, "detail").value_or(std::string_view());
  emit(turn, RunEventKind::toolError,
       events::ToolError{toolName, code, detail, state.unrecoverableToolErrors, kEnvironmentFaultLimit});
}

tools::PendingCall requiredFirstRefusal(TurnState& turn, std::string_view id, std::string_view name,
                                        std::string_view input) {
  const RequiredFirstRoute& route = turn.route;
  util::log::warn(kPermission, "required-first DENY tool=", name, "; pending=", route.tool);
  callDecision(turn, id, name, "deny", "model_activation_required_first");
  std::string message = "tool '";
  message += name;
  message += "' cannot run before the exact required-first '";
  message += route.tool;
  message += "' activation succeeds";
  tools::PendingCall call;
  call.toolName = std::string(name);
  call.callId = std::string(id);
  call.arguments = std::string(input);
  call.resultText = tools::validate::toolErrorJsonForName("RequiredFirstPending", message);
  call.state = tools::PendingState::refused;
  call.isError = true;
  return call;
}

// Image bytes already in the live part of the conversation, each message
// counted once while the conversation only grows.
std::uint64_t liveImageBytes(const conversation::Conversation& conversation, RequestCarry& carry) {
  conversation.readState([&](const conversation::Conversation::State& state) {
    const std::size_t live = std::min(state.liveStart, state.messages.size());
    std::size_t from = live;
    if (carry.imageBlocks.holds(conversation, state.rewrites, state.messages.size())) {
      from = std::max(carry.imageBlocks.seen, live);
    } else {
      carry.imageBlockBytes = 0;
    }
    for (std::size_t i = from; i < state.messages.size(); ++i) {
      for (const content::Block& block : state.messages[i].blocks) {
        if (block.kind() == content::BlockKind::image) carry.imageBlockBytes += block.imageData().size();
      }
    }
    carry.imageBlocks.set(conversation, state.rewrites, state.messages.size());
  });
  return carry.imageBlockBytes;
}

// The user's request: the first text of the first live user message.
std::optional<std::string_view> firstUserText(const conversation::Conversation& conversation) {
  std::optional<std::string_view> text;
  conversation.readState([&text](const conversation::Conversation::State& state) {
    for (std::size_t i = state.liveStart; i < state.messages.size() && !text; ++i) {
      const conversation::Message& message = state.messages[i];
      if (message.role != conversation::Role::user || message.engineInjected) continue;
      for (const content::Block& block : message.blocks) {
        if (block.kind() == content::BlockKind::text) {
          text = block.text();
          break;
        }
      }
    }
  });
  return text;
}

void addCounters(ProjectionCounters* counters, const tools::projection::ProjectionStats& stats) {
  if (counters == nullptr) return;
  counters->raw += stats.raw;
  counters->projected += stats.projected;
  counters->artifactBytes += stats.artifactBytes;
  counters->spills += stats.spills;
  counters->fallback += stats.fallback;
  std::uint64_t seen = counters->largestSessionArtifactBytes.load();
  while (stats.sessionArtifactBytes > seen &&
         !counters->largestSessionArtifactBytes.compare_exchange_weak(seen, stats.sessionArtifactBytes)) {
  }
  if (stats.budgetExhausted) ++counters->exhaustedRounds;
}

std::expected<tools::projection::ProjectionStats, Error> project(
    TurnState& turn, ToolRoundServices& services, std::vector<std::string>& texts,
    std::vector<std::string_view> names, const std::vector<bool>& errors) {
  std::vector<tools::projection::ResultSlot> slots;
  slots.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) slots.push_back({names[i], &texts[i], errors[i]});
  tools::projection::ProjectionBudget budget;
  budget.root = services.tools.sessionStateRoot;
  budget.perResultLimit = services.tools.perResultBudget;
  budget.turnLimit = services.tools.turnResultBudget;
  const std::uint64_t cap = turn.context.settings->imageByteCap;
  const std::uint64_t present = liveImageBytes(*turn.context.conversation, turn.context.state->carry);
  budget.imageBudget = cap > present ? cap - present : 0;
  return tools::projection::projectToolResult(slots, budget);
}

void logProjection(const tools::projection::ProjectionStats& s) {
  util::log::info(kAgent, "tool-result projection: raw=", s.raw, " projected=", s.projected,
                  " artifact_bytes=", s.artifactBytes, " spills=", s.spills, " fallback=", s.fallback,
                  " turn_spills=", s.turnSpills, " image_spills=", s.imageSpills,
                  " image_exempt=", s.imageExempt, " regrown=", s.regrown, " reinlined=", s.reinlined,
                  " session_artifact_bytes=", s.sessionArtifactBytes,
                  " budget_exhausted=", s.budgetExhausted ? "true" : "false");
}

class Round {
 public:
  Round(TurnState& turn, TurnResult& result, ToolRoundServices& services)
      : turn_(turn), c_(turn.context), result_(result), services_(services) {}

  void run();

 private:
  void announce();
  void adoptEarlyResults();
  void chargeRecoveryReads();
  bool publish();
  void settleObligations();
  void suspend(std::size_t first);
  void buildMessage();
  void recordStallRound();
  void countRound();

  TurnState& turn_;
  TurnContext& c_;
  TurnResult& result_;
  ToolRoundServices& services_;
  std::vector<tools::PendingCall> calls_;
  i128 startNs_ = 0;
  bool learning_ = false;
  bool checkpointDue_ = false;
};

void Round::announce() {
  for (const tools::PendingCall& call : calls_) {
    emitToolEvent(turn_, RunEventKind::toolStart,
                  events::ToolStart{call.callId, call.toolName, call.arguments});
  }
  for (const tools::PendingCall& call : calls_) {
    if (call.state != tools::PendingState::toRun) continue;
    emit(turn_, RunEventKind::progress,
         events::Progress{call.toolName, call.arguments, turn_.number, c_.state->toolCalls});
    break;
  }
}

void Round::adoptEarlyResults() {
  if (turn_.streamedRuns == nullptr) return;
  for (tools::PendingCall& call : calls_) {
    if (call.state != tools::PendingState::toRun) continue;
    auto early = turn_.streamedRuns->take(call.callId);
    if (!early) continue;
    call.resultText = std::move(early->content);
    call.isError = early->isError;
    call.earlyExecuted = true;
  }
}

void Round::chargeRecoveryReads() {
  std::vector<std::uint8_t> states;
  states.reserve(calls_.size());
  for (const tools::PendingCall& call : calls_) states.push_back(static_cast<std::uint8_t>(call.state));
  std::vector<tools::artifacts::RecoveryCall> reads;
  reads.reserve(calls_.size());
  for (std::size_t i = 0; i < calls_.size(); ++i) reads.push_back({calls_[i].toolName, states[i]});
  // Without a configured allowance the turn's result budget is the allowance;
  // with neither there is nothing to charge against.
  const std::uint64_t allowance = services_.recoveryAllowance != 0 ? services_.recoveryAllowance
                                                                    : services_.tools.turnResultBudget;
  if (allowance == 0) return;
  const tools::artifacts::RecoveryPlan plan =
      tools::artifacts::planRecoveryReads(reads, tools::artifacts::kRecoveryReadCap, allowance);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (states[i] != tools::artifacts::kCallStateDeferred) continue;
    tools::PendingCall& call = calls_[i];
    call.state = tools::PendingState::deferred;
    call.earlyExecuted = false;
    call.outputSpools.discard();
    auto text = tools::artifacts::recoveryAllowanceExhaustedJson(call.arguments, plan.allowance,
                                                                 plan.charged);
    call.resultText = text ? std::move(*text) : std::string();
    call.isError = true;
    callDecision(turn_, call.callId, call.toolName, "deferred", "recovery_allowance");
  }
  if (plan.deferred > 0) tools::exec::logRecoveryAllowance(plan.charged, plan.allowance, plan.deferred);
}

bool Round::publish() {
  std::vector<tools::artifacts::CommitCall> commits;
  commits.reserve(calls_.size());
  for (tools::PendingCall& call : calls_) {
    commits.push_back({call.outputSpools, call.toolName, call.resultText, call.isError});
  }
  auto published = tools::artifacts::publishToolResults(commits, requestIdOf(turn_));
  if (!published) {
    failTurn(result_, published.error());
    return false;
  }
  return true;
}

void Round::settleObligations() {
  permissions::CommandObligations* obligations = services_.obligations;
  if (obligations == nullptr) return;
  for (const tools::PendingCall& call : calls_) {
    if (call.state != tools::PendingState::toRun || call.resultText.empty()) continue;
    const bool succeeded = test_evidence::shellRunSucceeded(call.resultText, call.isError);
    for (permissions::CommandObligation& obligation : *obligations) {
      if (obligation.met || !obligation.callRecorded || obligation.recordedCallId != call.callId) {
        continue;
      }
      if (succeeded) {
        obligation.met = true;
      } else {
        obligation.callRecorded = false;
        obligation.recordedCallId.clear();
      }
    }
  }
}

void Round::suspend(std::size_t first) {
  const tools::PendingCall& waiting = calls_[first];
  SuspensionRecord record;
  record.toolUseId = waiting.callId;
  if (!waiting.uiRequestKind.empty()) record.kind = waiting.uiRequestKind;
  record.input = waiting.uiRequestPayload.empty() ? "{}" : waiting.uiRequestPayload;

  std::vector<std::string> texts;
  std::vector<std::string_view> names;
  std::vector<bool> errors;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    tools::PendingCall& call = calls_[i];
    if (i == first || call.state != tools::PendingState::toRun) continue;
    if (call.uiPending && services_.concurrentSuspension) {
      SuspensionRecord other;
      other.toolUseId = call.callId;
      if (!call.uiRequestKind.empty()) other.kind = call.uiRequestKind;
      other.input = call.uiRequestPayload.empty() ? "{}" : call.uiRequestPayload;
      record.otherSuspensions.push_back(std::move(other));
      continue;
    }
    if (call.uiPending) {
      auto refusal = tools::exec::concurrentSuspendError(call.toolName);
      texts.push_back(refusal ? std::move(*refusal) : std::string());
      errors.push_back(true);
    } else {
      texts.push_back(call.resultText.empty() ? std::string("{}") : std::move(call.resultText));
      errors.push_back(call.isError);
    }
    names.push_back(call.toolName);
    record.completedCalls.push_back({call.callId, call.toolName, call.arguments});
  }
  auto stats = project(turn_, services_, texts, names, errors);
  if (!stats) {
    failTurn(result_, stats.error());
    return;
  }
  addCounters(services_.counters, *stats);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    record.completedResults.push_back({std::move(texts[i]), errors[i]});
  }

  emit(turn_, RunEventKind::runSuspended, events::RunSuspended{record.toolUseId, record.input});
  util::log::writeWithRequest(Level::info, kAgent, requestIdOf(turn_),
                              "run SUSPENDED tool_use_id=", record.toolUseId,
                              " kind=", record.kind.value_or(""),
                              " completed_siblings=", record.completedResults.size());
  RunOutcome outcome;
  outcome.stopReason = StopReason::suspended;
  outcome.turns = turn_.number;
  outcome.toolCalls = c_.state->toolCalls;
  outcome.suspension = std::move(record);
  finishRun(result_, c_.sink, c_.ids, c_.identity, std::move(outcome));
}

void Round::buildMessage() {
  std::vector<std::string> texts;
  std::vector<std::string_view> names;
  std::vector<bool> errors;
  std::string hookOutput;
  for (tools::PendingCall& call : calls_) {
    std::string content = std::move(call.resultText);
    if (content.empty()) {
      std::string message = "tool ";
      message += call.toolName;
      message += " produced no result";
      content = tools::validate::toolErrorJsonForName("InternalError", message);
      call.isError = true;
    }
    if (!services_.postToolUse.empty() && call.state == tools::PendingState::toRun) {
      auto extra = hooks::runPostToolUse(services_.postToolUse, call.toolName, call.arguments,
                                         content, c_.settings->cancel.flag);
      if (extra && *extra && !(*extra)->empty()) {
        if (!hookOutput.empty()) hookOutput += '\n';
        hookOutput += **extra;
      }
    }
    emitToolEvent(turn_, RunEventKind::toolResult,
                  events::ToolResult{call.callId, call.toolName, call.arguments, content,
                                     call.durationMs, {}, call.isError});
    if (!learning_ && call.isError && isEnvironmentFault(content)) {
      countToolError(turn_, call.toolName, content);
    }
    texts.push_back(std::move(content));
    names.push_back(call.toolName);
    errors.push_back(call.isError);
  }

  auto stats = project(turn_, services_, texts, names, errors);
  if (!stats) {
    failTurn(result_, stats.error());
    return;
  }
  addCounters(services_.counters, *stats);
  if (stats->budgetExhausted || stats->spills != 0 || stats->fallback != 0 || stats->regrown != 0) {
    logProjection(*stats);
  }

  conversation::Message message;
  message.role = conversation::Role::user;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    message.blocks.push_back(content::Block::toolResult(calls_[i].callId, std::move(texts[i]),
                                                        errors[i]));
  }
  if (!hookOutput.empty()) {
    message.blocks.push_back(content::Block::text("[PostToolUse hook]\n" + hookOutput));
  }
  appendPostRoundReminders(message.blocks, checkpointDue_, c_.settings->gates,
                           c_.state->gates.requirementLedger, c_.state->gates.verification);
  const RunSettings& settings = *c_.settings;
  const EnumerationJudge* judge =
      settings.enumerationJudge.judgeEnumerationIntent ? &settings.enumerationJudge : nullptr;
  auto lexical = addLexicalObligationReminders(message.blocks, c_.state->gates.lexical,
                                               settings.lexicalState, turn_.requestTools,
                                               settings.enumerationRequired, judge,
                                               firstUserText(*c_.conversation));
  if (!lexical) {
    failTurn(result_, lexical.error());
    return;
  }
  if (services_.beforeAppend) services_.beforeAppend(turn_, calls_, message.blocks);
  c_.conversation->appendMessage(std::move(message));
}

void Round::run() {
  c_.tracker->close(FinishKind::commentary, turn_.assistantText);
  startNs_ = clock::monotonicNanos();
  learning_ = services_.learningTurn ? services_.learningTurn()
                                     : c_.state->gates.learning.mode != 0;

  std::vector<content::Block> reply;
  c_.conversation->read([&reply](const std::vector<conversation::Message>& messages) {
    if (messages.empty()) return;
    for (const content::Block& block : messages.back().blocks) {
      if (block.kind() == content::BlockKind::tool_use) {
        reply.push_back(content::Block::toolUse(std::string(block.toolUseId()),
                                                std::string(block.toolName()),
                                                std::string(block.toolInput())));
      }
    }
  });
  services_.admission.requestId = requestIdOf(turn_);
  services_.admission.learningTurn = learning_;
  services_.admission.verifierLeadsRound = c_.state->leadsRoundPending;
  calls_ = dispatchReply(turn_, services_, reply);

  announce();
  adoptEarlyResults();
  chargeRecoveryReads();

  tools::ToolContext context = services_.tools;
  context.cancel = c_.settings->cancel.flag;
  auto ran = tools::exec::runBatch(calls_, context, requestIdOf(turn_));
  countRound();
  recordStallRound();
  if (services_.afterBatch) services_.afterBatch(turn_, calls_);
  if (!ran) {
    failTurn(result_, ran.error());
    return;
  }
  if (!publish()) return;
  settleObligations();

  const i128 elapsed = clock::monotonicNanos() - startNs_;
  emit(turn_, RunEventKind::toolRoundDone,
       events::ToolRoundDone{elapsed > 0 ? static_cast<std::uint64_t>(elapsed / 1000000) : 0,
                             turn_.number, static_cast<std::uint32_t>(calls_.size()), c_.identity});
  if (detail::activityClearedAfterRound(*c_.settings)) {
    emit(turn_, RunEventKind::activityStatusCleared, events::Empty{});
  }

  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i].uiPending) {
      suspend(i);
      return;
    }
  }
  if (calls_.empty()) {
    detail::stop(turn_, result_, StopReason::tool_error, turn_.number);
    return;
  }
  checkpointDue_ = recordRoundEvidence(c_.state->gates.verification, c_.settings->gates, calls_, {},
                                       services_.weakeningWatcher);
  buildMessage();
  if (result_.error != Error::None) return;

  if (services_.roundEnd) {
    services_.roundEnd(turn_, result_);
    return;
  }
  RoundEndHooks hooks;
  hooks.learningTurn = services_.learningTurn;
  hooks.stallWindow = &services_.stallWindow;
  hooks.stopHooks = services_.stopHooks;
  endToolRound(turn_, hooks, result_);
}

// A learning turn counts the lessons it stored; any other round feeds the
// delivery-cadence record.
void Round::countRound() {
  gates::RunGateStates& gates = c_.state->gates;
  if (learning_) {
    const std::uint32_t lessons = countLessonRemembers(calls_);
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - gates.learning.lessonRemembers;
    gates.learning.lessonRemembers += std::min(lessons, room);
    return;
  }
  const gates::GateSettings& settings = c_.settings->gates;
  if (settings.deliveryCadenceEnforce || settings.deliveryCadenceObserve) {
    countExplorationCalls(gates.deliveryCadence, calls_);
  }
}

// The stall detector sees every round that is not a learning turn.
void Round::recordStallRound() {
  gates::StallState* stall = c_.state->gates.stall.get();
  if (stall == nullptr || learning_) return;
  c_.conversation->readState([&](const conversation::Conversation::State& state) {
    gates::pruneForgotten(*stall, services_.stallWindow, state.messages, state.liveStart);
  });
  (void)gates::recordRound(*stall, services_.stallWindow, calls_);
}

}  // namespace

std::vector<tools::PendingCall> dispatchReply(TurnState& turn, ToolRoundServices& services,
                                              std::span<const content::Block> reply) {
  std::vector<tools::PendingCall> calls;
  calls.reserve(16);
  bool passed = false;
  for (const content::Block& block : reply) {
    if (block.kind() != content::BlockKind::tool_use) continue;
    const std::string_view id = block.toolUseId();
    const std::string_view name = block.toolName();
    const std::string_view input = block.toolInput();
    LoopState& state = *turn.context.state;
    saturatingIncrement(state.toolCalls);
    if (turn.route.pending) {
      if (!turn.route.present) varnell::panic("required-first activation pending without a route");
      if (passed || !routeMatches(turn.route, name, input)) {
        calls.push_back(requiredFirstRefusal(turn, id, name, input));
        continue;
      }
      passed = true;
    }
    calls.push_back(tools::validate::checkToolCall(services.admission, {id, name, input}));
  }
  const tools::ExecutionPolicy& policy = services.tools.executionPolicy;
  if (policy.present && policy.allows != nullptr) {
    for (const tools::PendingCall& call : calls) {
      if (call.state != tools::PendingState::toRun) continue;
      if (policy.allows(policy.context, call.toolName, call.arguments)) continue;
      util::log::warn(kPermission, "execution policy DENY tool=", call.toolName);
      callDecision(turn, call.callId, call.toolName, "deny", "execution_policy");
    }
  }
  return calls;
}

TurnPhase makeToolRound(std::shared_ptr<ToolRoundServices> services) {
  return [services](TurnState& turn, TurnResult& result) {
    Round round(turn, result, *services);
    round.run();
  };
}

}  // namespace varnell::agent
