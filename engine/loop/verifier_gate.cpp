#include "engine/loop/verifier_gate.hpp"

#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/loop/turn.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";
constexpr std::string_view kVerifierStatus = "running the isolated verifier";

bool observeMode(const gates::GateSettings& settings) {
  return settings.isolatedVerifierObserve ||
         (settings.isolatedVerifier && (settings.isolatedVerifier->flags & 1U) != 0);
}

}  // namespace

std::string_view verifierResultName(gates::VerifierVerdict verdict) {
  switch (verdict) {
    case gates::VerifierVerdict::pass: return "pass";
    case gates::VerifierVerdict::fail: return "fail";
    case gates::VerifierVerdict::unverified: return "unverified";
    case gates::VerifierVerdict::unavailable: return "unavailable";
  }
  return "unavailable";
}

FinishStep runVerifierGate(TurnState& turn, const VerifierServices& services,
                           std::string_view workspace, TurnResult& result) {
  TurnContext& c = turn.context;
  const RunSettings& settings = *c.settings;
  LoopState& state = *c.state;
  gates::CheckGateState& check = state.gates.checkGate;
  gates::VerifierGateState& verifier = state.gates.verifier;
  const auto& checkConfig = settings.gates.checkGate;
  const auto& verifierConfig = settings.gates.isolatedVerifier;

  if (!state.gates.verifierSetUp || !checkConfig || !verifierConfig || !services.runVerifier) {
    return FinishStep::proceed;
  }
  const bool justPassed = check.hasVerdict && check.lastVerdict == gates::CheckVerdict::passed &&
                          !check.uncheckedChanges;
  if (!justPassed || verifier.boundaries >= kMaxVerifierBoundaries || state.leadsRoundPending ||
      settings.cancel.cancelled()) {
    return FinishStep::proceed;
  }

  ++verifier.boundaries;
  c.sink.send(c.ids, RunEvent{RunEventKind::activityStatus, events::Text{kVerifierStatus}});
  VerifierRequest request;
  request.taskStatement = verifier.taskStatement;
  request.checkCommand = checkConfig->command;
  request.checkPassed = check.finalPassed;
  request.checkTotal = check.finalTotal;
  request.workspace = workspace;
  request.config = &*verifierConfig;
  std::expected<VerifierFinding, Error> finding = services.runVerifier(request);
  c.sink.send(c.ids, RunEvent{RunEventKind::activityStatusCleared, events::Empty{}});
  if (!finding) {
    failTurn(result, finding.error());
    return FinishStep::ended;
  }
  util::log::writeWithRequest(util::log::Level::info, kScope, c.identity.requestIdText(),
                              "isolated verifier boundary=", verifier.boundaries,
                              " result=", verifierResultName(finding->verdict));

  const FinishScope scope = finishScopeOf(turn);
  if (settings.cancel.cancelled()) {
    if (services.disposeSnapshots) services.disposeSnapshots();
    finish_detail::closeAttempt(scope, FinishKind::final);
    finish_detail::stopRun(scope, result, stopForCancelCause(settings.cancel.cause()));
    return FinishStep::ended;
  }

  if (finding->verdict == gates::VerifierVerdict::unverified && !observeMode(settings.gates) &&
      check.continuations < checkConfig->maxContinuations) {
    if (!services.unverifiedNotice) {
      failTurn(result, Error::InvalidArgument);
      return FinishStep::ended;
    }
    std::expected<std::string, Error> notice = services.unverifiedNotice(finding->notEstablished);
    if (!notice) {
      failTurn(result, notice.error());
      return FinishStep::ended;
    }
    if (check.continuations < std::numeric_limits<std::uint8_t>::max()) ++check.continuations;
    verifier.leadsRoundOpen = true;
    if (verifier.leadsRounds < std::numeric_limits<std::uint8_t>::max()) ++verifier.leadsRounds;
    state.leadsRoundPending = true;
    state.leadsRoundTurns = 0;
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - state.verifierAllowance;
    state.verifierAllowance += room < kLeadsRoundExtraTurns ? room : kLeadsRoundExtraTurns;
    finish_detail::closeAttempt(scope, FinishKind::final);
    if (c.tracker != nullptr) c.tracker->setAnswerFixed(true);
    finish_detail::continueWith(scope, result, *notice, state.outputContinuation);
    return FinishStep::ended;
  }

  if (!services.applyOutcome) return FinishStep::proceed;
  std::expected<VerifierOutcome, Error> outcome =
      services.applyOutcome(*finding, check, checkConfig->maxContinuations);
  if (!outcome) {
    failTurn(result, outcome.error());
    return FinishStep::ended;
  }
  if (outcome->action != 1) return FinishStep::proceed;
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  finish_detail::continueWith(scope, result, outcome->notice, state.outputContinuation);
  return FinishStep::ended;
}

}  // namespace varnell::agent
