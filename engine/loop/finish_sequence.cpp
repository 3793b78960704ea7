#include "engine/loop/finish_sequence.hpp"

#include "engine/loop/end_of_turn.hpp"
#include "engine/loop/lexical_coverage.hpp"
#include "engine/loop/round_evidence.hpp"
#include "engine/loop/test_integrity_gate.hpp"
#include "engine/loop/turn_internal.hpp"

namespace varnell::agent {
namespace {

bool ended(const std::function<FinishStep(TurnState&, TurnResult&)>& gate, TurnState& turn,
           TurnResult& result) {
  return gate && gate(turn, result) == FinishStep::ended;
}

// The enumeration coverage owed before an answer: a first answer without
// it is sent back once, a second one ends the run.
FinishStep lexicalFinish(TurnState& turn, TurnResult& result) {
  TurnContext& c = turn.context;
  LoopState& state = *c.state;
  const RunSettings& settings = *c.settings;
  const LexicalFinishDecision decision =
      decideLexicalFinish(state.gates.lexical, state.lexicalAllowance, settings.lexicalState,
                          turn.requestTools, settings.enumerationRequired);
  if (decision.action == LexicalFinishAction::pass) return FinishStep::proceed;
  const FinishScope scope = finishScopeOf(turn);
  if (decision.action == LexicalFinishAction::reject) {
    finish_detail::closeAttempt(scope, FinishKind::commentary);
    finish_detail::emitGate(scope);
    finish_detail::continueWith(scope, result, decision.text, state.outputContinuation);
    return FinishStep::ended;
  }
  finish_detail::closeAttempt(scope, FinishKind::partial);
  finish_detail::emitGate(scope);
  finish_detail::stopRun(scope, result, StopReason::tool_loop);
  return FinishStep::ended;
}

// An abort noticed after a gate's service returned ends the run at once.
bool endIfAborted(TurnState& turn, TurnResult& result) {
  const CancelView& cancel = turn.context.settings->cancel;
  if (!cancel.cancelled()) return false;
  turn.context.tracker->close(FinishKind::final, turn.assistantText);
  detail::stop(turn, result, cancel.cause() == 7 ? StopReason::budget : StopReason::aborted,
               turn.number);
  return true;
}

// A reply without tool calls ends a pending verifier-leads round: its text
// is the leads the verifier decides on.
FinishStep leadsRoundReply(TurnState& turn, TurnResult& result) {
  TurnContext& c = turn.context;
  LoopState& state = *c.state;
  if (!state.leadsRoundPending) return FinishStep::proceed;
  const FinishScope scope = finishScopeOf(turn);
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  state.leadsRoundPending = false;
  std::pair<std::uint8_t, std::string> decision{0, {}};
  if (c.settings->decideWithLeads) decision = c.settings->decideWithLeads(turn.assistantText);
  if (decision.first == 1) {
    finish_detail::continueWith(scope, result, decision.second, state.outputContinuation);
    return FinishStep::ended;
  }
  if (decision.first == 2) {
    detail::stop(turn, result, StopReason::end_turn, turn.number);
    return FinishStep::ended;
  }
  return FinishStep::proceed;
}

}  // namespace

void runFinishSequence(TurnState& turn, const FinishHooks& hooks, TurnResult& result) {
  TurnContext& c = turn.context;
  if (leadsRoundReply(turn, result) == FinishStep::ended) return;
  if (ended(hooks.learningPassEnd, turn, result)) return;
  if (checkOutputLimitAndRequiredFirst(turn, result) == FinishStep::ended) return;
  if (lexicalFinish(turn, result) == FinishStep::ended) return;
  if (giveEndOfTurnNudges(turn, loopGateFacts(c.state->gates.verification), c.settings->taskLedger,
                          c.settings->taskObligations, result) == FinishStep::ended) {
    return;
  }
  if (waitForBackgroundJobs(turn, jobWaitOptionsOf(*c.settings), result) == FinishStep::ended) return;

  if (c.identity.auxiliary == 0) {
    // Test integrity is the loop's own gate (a no-op without a baseline).
    if (hooks.testIntegrity ? ended(hooks.testIntegrity, turn, result)
                            : runTestIntegrityGate(turn, result) == FinishStep::ended) {
      return;
    }
    for (const auto* gate : {&hooks.hostCheckAndVerifier, &hooks.stopHooks}) {
      if (ended(*gate, turn, result)) return;
      if (*gate && endIfAborted(turn, result)) return;
    }
  }

  c.tracker->close(FinishKind::final, turn.assistantText);
  if (hooks.afterDelivery) {
    hooks.afterDelivery(turn);
  } else {
    checkTestIntegrityCitations(turn);
  }
  if (c.identity.auxiliary == 0 && ended(hooks.learningTurn, turn, result)) return;
  detail::stop(turn, result, StopReason::end_turn, turn.number);
}

}  // namespace varnell::agent
