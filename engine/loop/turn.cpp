#include "engine/loop/turn.hpp"

#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/turn_internal.hpp"
#include "engine/loop/turn_prompt.hpp"
#include "engine/loop/turn_tools.hpp"

namespace varnell::agent {
namespace detail {

void stop(TurnState& turn, TurnResult& result, StopReason reason, std::uint32_t turnField) {
  TurnContext& c = turn.context;
  finishWith(result, c.sink, c.ids, c.identity, reason, turnField, c.state->toolCalls);
}

void continueRun(TurnResult& result) { result = TurnResult{}; }

namespace {

std::uint8_t routingMode(const RunSettings& settings) {
  if (settings.routingMode > 2) panic("event routing mode out of range");
  return settings.routingMode;
}

}  // namespace

const RunEventSink& toolEventSink(const TurnContext& context, bool toolStart) {
  const RunSettings& settings = *context.settings;
  if (routingMode(settings) != 0) return context.sink;
  const bool toRun = settings.toolEventsToRun && !(toolStart && settings.quiet);
  return toRun ? context.sink : context.toolSink;
}

bool activityClearedAfterRound(const RunSettings& settings) {
  return routingMode(settings) != 0 || (settings.toolEventsToRun && !settings.quiet);
}

bool progressUpdatesConsidered(const RunSettings& settings) {
  switch (routingMode(settings)) {
    case 0: return !settings.quiet;
    case 1: return true;
    default: return false;
  }
}

}  // namespace detail

namespace {

std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max()
                                                            : a + b;
}

// Turn start: progress and turn-start events, the host's tool refresh, the
// tool filters, the change reminders and the required-first route.
void turnStart(TurnState& turn) {
  TurnContext& c = turn.context;
  RunSettings& settings = *c.settings;
  LoopState& state = *c.state;
  c.sink.send(c.ids, RunEvent{RunEventKind::progress,
                              events::Progress{{}, {}, turn.number, state.toolCalls}});
  c.sink.send(c.ids, RunEvent{RunEventKind::turnStart, events::TurnStart{turn.number, c.identity}});

  ToolsRefreshResult refreshed;
  const bool refreshPresent = static_cast<bool>(settings.refresh);
  if (refreshPresent) {
    refreshed = settings.refresh(settings.cancel);
    if (refreshed.tools) state.tools = std::move(*refreshed.tools);
    if (refreshed.binding[0] != 0) settings.binding = refreshed.binding;
    if (refreshed.skillsCatalog != nullptr) settings.skills = refreshed.skillsCatalog;
  }
  TurnToolLists lists = filterTurnTools(state.tools, settings.executionPolicy,
                                        settings.dropDeferred, c.provider);
  turn.usableTools = std::move(lists.usable);
  turn.requestTools = std::move(lists.request);
  if (refreshPresent) {
    appendChangeReminders(*c.conversation, turn.usableTools, settings.systemPrompt, refreshed,
                          settings.skills.get());
  }
  turn.route = computeRoute(*c.conversation, turn.requestTools);
}

}  // namespace

void runTurn(TurnResult& result, TurnContext& context, std::uint32_t index) {
  result = TurnResult{};
  LoopState& state = *context.state;
  const bool continuationAtEntry = state.outputContinuation;
  StreamedToolRuns streamed;
  TurnState turn(context);
  turn.index = index;
  turn.number = index + 1;
  turn.streamedRuns = &streamed;
  try {
    if (detail::turnBoundary(turn, result) == detail::Flow::proceed) {
      turnStart(turn);
      turn.prompt = buildTurnPrompt(context.settings->systemPrompt, context.settings->teamActive,
                                    turn.requestTools, turn.usableTools);
      detail::requestAndReply(turn, result);
    }
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
  }
  streamed.reset();
  // The continuation flag: the output-limit continuation sets it through
  // the phase that asks for it; every other continuation and the error exit
  // clear it; a stop keeps what it was at entry.
  if (result.finished && result.error == Error::None) {
    state.outputContinuation = continuationAtEntry;
  } else if (result.error != Error::None) {
    state.outputContinuation = false;
  }
}

RunOutcome driveTurns(TurnContext& context) {
  RunSettings& settings = *context.settings;
  LoopState& state = *context.state;
  for (std::uint32_t n = 1;; ++n) {
    const std::uint32_t limit =
        saturatingAdd(saturatingAdd(saturatingAdd(settings.maxTurns, state.learningAllowance),
                                    state.verifierAllowance),
                      state.lexicalAllowance);
    TurnResult result;
    if (n - 1 >= limit) {
      finishWith(result, context.sink, context.ids, context.identity, StopReason::max_turns, n - 1,
                 state.toolCalls);
      return result.outcome;
    }
    if (settings.cancel.cancelled()) {
      util::log::warn("agent", "aborted before turn ", n);
      finishWith(result, context.sink, context.ids, context.identity,
                 stopForCancelCause(settings.cancel.cause()), n - 1, state.toolCalls);
      return result.outcome;
    }
    runTurn(result, context, n - 1);
    if (result.error != Error::None) {
      RunOutcome failed;
      failed.error = result.error;
      return failed;
    }
    if (result.finished) return result.outcome;
    if (n == std::numeric_limits<std::uint32_t>::max()) panic("turn number overflow");
  }
}

}  // namespace varnell::agent
