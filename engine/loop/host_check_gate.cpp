#include "engine/loop/host_check_gate.hpp"

#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/loop/turn.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";
constexpr std::string_view kCheckStatus = "running the pinned host check";

std::string resolveWorkspace(const FinishServices& services) {
  if (services.workspaceDirectory) {
    std::string directory = services.workspaceDirectory();
    if (!directory.empty()) return directory;
  }
  return services.workspace;
}

}  // namespace

std::string_view hostCheckDecisionName(HostCheckDecision decision) {
  switch (decision) {
    case HostCheckDecision::finish_passed: return "finish_passed";
    case HostCheckDecision::record_only: return "record_only";
    case HostCheckDecision::continue_run: return "continue_run";
    case HostCheckDecision::finish_exhausted: return "finish_exhausted";
    case HostCheckDecision::finish_tainted: return "finish_tainted";
    case HostCheckDecision::finish_unavailable: return "finish_unavailable";
  }
  return "finish_unavailable";
}

std::string_view checkVerdictName(gates::CheckVerdict verdict) {
  switch (verdict) {
    case gates::CheckVerdict::passed: return "passed";
    case gates::CheckVerdict::failed: return "failed";
    case gates::CheckVerdict::tainted: return "tainted";
    case gates::CheckVerdict::unavailable: return "unavailable";
  }
  return "unavailable";
}

HostCheckDecision decideHostCheck(gates::CheckVerdict verdict, bool observe, std::uint8_t continuations,
                                  std::uint8_t maxContinuations) noexcept {
  switch (verdict) {
    case gates::CheckVerdict::passed: return HostCheckDecision::finish_passed;
    case gates::CheckVerdict::failed:
      if (observe) return HostCheckDecision::record_only;
      return continuations < maxContinuations ? HostCheckDecision::continue_run
                                              : HostCheckDecision::finish_exhausted;
    case gates::CheckVerdict::tainted: return HostCheckDecision::finish_tainted;
    case gates::CheckVerdict::unavailable: return HostCheckDecision::finish_unavailable;
  }
  return HostCheckDecision::finish_unavailable;
}

gates::CheckVerdict recordCheck(gates::CheckGateState& state, const HostCheckResult& report) noexcept {
  state.uncheckedChanges = false;
  saturatingIncrement(state.checks);
  state.lastVerdict = report.verdict;
  state.hasVerdict = true;
  state.verifierFailSent = false;
  state.finalPassed = report.passed;
  state.finalTotal = report.total;
  if (report.verdict == gates::CheckVerdict::failed) {
    if (state.sameFailureStreak > 0 && report.fingerprint == state.lastFailureFingerprint) {
      saturatingIncrement(state.sameFailureStreak);
    } else {
      state.sameFailureStreak = 1;
    }
    state.lastFailureFingerprint = report.fingerprint;
  } else {
    state.sameFailureStreak = 0;
  }
  return report.verdict;
}

std::string hostCheckReportText(std::string_view command, const HostCheckResult& report) {
  std::string text = "The host ran the pinned check `";
  text += command;
  text += "` when you stopped.\n";
  switch (report.verdict) {
    case gates::CheckVerdict::passed: text += "Result: PASSED"; break;
    case gates::CheckVerdict::failed:
      text += "Result: FAILED (exit code ";
      text += std::to_string(report.exitCode);
      text += ')';
      break;
    case gates::CheckVerdict::tainted:
      text += "Result: TAINTED (the run changed files the check runs or names, or weakened existing tests)";
      break;
    case gates::CheckVerdict::unavailable: text += "Result: UNAVAILABLE (the check produced no verdict)"; break;
  }
  if (report.total > 0) {
    text += ", ";
    text += std::to_string(report.passed);
    text += '/';
    text += std::to_string(report.total);
    text += " passed";
  }
  text += ".\n";
  text += report.failingChecks;
  if (report.verdict != gates::CheckVerdict::passed) text += report.outputTail;
  return text;
}

FinishStep runHostCheckGate(TurnState& turn, const FinishServices& services, TurnResult& result) {
  TurnContext& c = turn.context;
  const RunSettings& settings = *c.settings;
  LoopState& state = *c.state;
  const auto& config = settings.gates.checkGate;
  gates::CheckGateState& gate = state.gates.checkGate;
  if (!config || settings.gates.auxiliaryRun || !services.runHostCheck || !gate.uncheckedChanges) {
    return FinishStep::proceed;
  }

  // 1. The check itself.
  const auto [summaryPresent, summaryNeedsAttention] =
      services.testIntegritySummary ? services.testIntegritySummary() : std::pair{false, false};
  gate.testIntegritySummaryPresent = summaryPresent;
  gate.testIntegritySummaryNeedsAttention = summaryNeedsAttention;
  c.sink.send(c.ids, RunEvent{RunEventKind::activityStatus, events::Text{kCheckStatus}});
  const std::string workspace = resolveWorkspace(services);
  std::expected<HostCheckResult, Error> report = services.runHostCheck(workspace);
  c.sink.send(c.ids, RunEvent{RunEventKind::activityStatusCleared, events::Empty{}});
  const FinishScope scope = finishScopeOf(turn);
  if (!report) {
    if (report.error() == Error::Aborted) {
      finish_detail::closeAttempt(scope, FinishKind::final);
      finish_detail::stopRun(scope, result, stopForCancelCause(settings.cancel.cause()));
    } else {
      failTurn(result, report.error());
    }
    return FinishStep::ended;
  }

  // 2. Record it; 3. the learning turn's report.
  recordCheck(gate, *report);
  if (settings.gates.learningTurnOn && !settings.gates.learningTurnObserve) {
    try {
      state.gates.learning.hostCheckReport = hostCheckReportText(config->command, *report);
    } catch (const std::bad_alloc&) {
      // The earlier report stays; the finish goes on.
    }
  }

  // 4. The decision.
  const HostCheckDecision decision =
      decideHostCheck(report->verdict, config->observe, gate.continuations, config->maxContinuations);
  util::log::writeWithRequest(util::log::Level::info, kScope, c.identity.requestIdText(),
                              "host check verdict=", checkVerdictName(report->verdict),
                              " passed=", report->passed, "/", report->total,
                              " exit=", report->exitCode,
                              " decision=", hostCheckDecisionName(decision),
                              " continuations=", gate.continuations, "/", config->maxContinuations);
  if (decision == HostCheckDecision::continue_run) saturatingIncrement(gate.continuations);

  // 5. The verifier after a passed check.
  if (report->verdict == gates::CheckVerdict::passed &&
      runVerifierGate(turn, services.verifier, workspace, result) == FinishStep::ended) {
    return FinishStep::ended;
  }

  // 6. Back to work with the report; 7. otherwise on to the Stop hooks.
  if (decision != HostCheckDecision::continue_run) return FinishStep::proceed;
  if (!services.hostCheckNotice) {
    failTurn(result, Error::InvalidArgument);
    return FinishStep::ended;
  }
  std::expected<std::string, Error> notice = services.hostCheckNotice(*report, gate);
  if (!notice) {
    failTurn(result, notice.error());
    return FinishStep::ended;
  }
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  finish_detail::continueWith(scope, result, *notice, state.outputContinuation);
  return FinishStep::ended;
}

}  // namespace varnell::agent
