#include "engine/loop/round_end.hpp"

#include <new>
#include <utility>
#include <vector>

#include "engine/loop/loop_helpers.hpp"
#include "engine/loop/turn.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kCompactionTrigger = "post_tool_follow_up_threshold";

GateStopContext stopContext(const RoundEndInputs& in) {
  GateStopContext stop;
  stop.sink = in.sink;
  stop.ids = in.ids;
  stop.identity = in.identity;
  stop.turn = in.turn;
  stop.toolCalls = in.toolCalls;
  // Nested runs never run the Stop hooks.
  if (in.identity.agentDepth == 0) stop.notifyStopHooks = in.stopHooks;
  return stop;
}

bool stallGateApplies(const RoundEndInputs& in) {
  return in.gates != nullptr && in.gates->stallGateOn && in.stall != nullptr &&
         in.stallWindow != nullptr && in.stallRecorded && !in.learningTurn;
}

}  // namespace

void endToolRound(const RoundEndInputs& in, RoundEndCounters counters, TurnResult& result) {
  try {
    if (in.planReceipt) {
      auto written = in.planReceipt(in.turn);
      if (!written) {
        failTurn(result, written.error());
        return;
      }
    }
    if (in.stall != nullptr && in.stallWindow != nullptr && in.stallRecorded) {
      in.conversation->read([&](const std::vector<conversation::Message>& messages) {
        gates::anchorResults(*in.stall, *in.stallWindow, messages);
      });
    }
    if (in.unrecoverableToolErrors >= kUnrecoverableToolErrorLimit) {
      in.sink.send(in.ids, RunEvent{RunEventKind::toolLoop,
                                    events::ToolLoop{in.unrecoverableToolErrors, in.identity}});
      RunOutcome outcome;
      outcome.stopReason = StopReason::tool_loop;
      endRunFromGate(result, stopContext(in), std::move(outcome));
      return;
    }
    if (stallGateApplies(in)) {
      auto stopped =
          gates::applyStallGate(result, *in.stall, *in.stallWindow, *in.gates, stopContext(in));
      if (!stopped) {
        failTurn(result, stopped.error());
        return;
      }
      if (*stopped) return;
    }
    if (in.compact) {
      const std::uint8_t outcome = in.compact(kCompactionTrigger, in.tokenEstimate);
      if (const auto stop = stopAfterCompaction(outcome, in.cancel)) {
        finishWith(result, in.sink, in.ids, in.identity, *stop, in.turn, in.toolCalls);
        return;
      }
    }
    in.sink.send(in.ids, RunEvent{RunEventKind::gateNotice,
                                  events::GateNotice{in.turn, in.toolCalls, in.identity}});
    counters.outputContinuations = 0;
    counters.continuationFlag = false;
    result = TurnResult{};
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
  }
}

void endToolRound(TurnState& turn, const RoundEndHooks& hooks, TurnResult& result) {
  TurnContext& c = turn.context;
  LoopState& state = *c.state;
  RunSettings& settings = *c.settings;
  RoundEndInputs in;
  in.conversation = c.conversation;
  in.sink = c.sink;
  in.ids = c.ids;
  in.identity = c.identity;
  in.turn = turn.number;
  in.toolCalls = state.toolCalls;
  in.unrecoverableToolErrors = state.unrecoverableToolErrors;
  in.cancel = settings.cancel;
  in.gates = &settings.gates;
  in.stall = state.gates.stall.get();
  in.stallWindow = hooks.stallWindow;
  in.learningTurn = hooks.learningTurn && hooks.learningTurn();
  in.stallRecorded = in.stall != nullptr && in.stallWindow != nullptr && !in.learningTurn;
  in.planReceipt = hooks.planReceipt;
  in.stopHooks = hooks.stopHooks;
  in.compact = settings.compact;
  if (hooks.tokenEstimate) in.tokenEstimate = hooks.tokenEstimate(turn);
  endToolRound(in, RoundEndCounters{state.outputContinuations, state.outputContinuation}, result);
}

std::function<void(TurnState&, TurnResult&)> makeRoundEnd(RoundEndHooks hooks) {
  return [hooks = std::move(hooks)](TurnState& turn, TurnResult& result) {
    endToolRound(turn, hooks, result);
  };
}

}  // namespace varnell::agent
