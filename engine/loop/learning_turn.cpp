#include "engine/loop/learning_turn.hpp"

#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/gate_observation.hpp"
#include "engine/loop/turn.hpp"

namespace varnell::learning {
namespace {

constexpr std::size_t kMaxTaskTokenBytes = 200;
constexpr std::size_t kMaxRunTokenBytes = 64;

bool validTaskToken(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxTaskTokenBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

bool validRunToken(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxRunTokenBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void setLessonIdentity(LearningState& state, std::string_view task, std::string_view label,
                       const std::array<std::uint8_t, 12>& runId, bool groundedOnFailure) {
  state.taskToken = validTaskToken(task) ? std::string(task) : std::string("-");
  if (validRunToken(label)) {
    state.runToken = std::string(label);
  } else {
    constexpr std::string_view kDigits = "0123456789abcdef";
    state.runToken.clear();
    for (const std::uint8_t byte : runId) {
      state.runToken += kDigits[byte >> 4];
      state.runToken += kDigits[byte & 0x0f];
    }
  }
  state.groundedOnFailure = groundedOnFailure ? 1 : 0;
  state.lessonsAccepted = 0;
}

LearningDecision decideLearningTurn(bool checkGateConfigured, const gates::CheckGateState& check,
                                    bool storeOpen) noexcept {
  LearningDecision d;
  if (checkGateConfigured && check.checks > 0 && !check.uncheckedChanges && check.hasVerdict) {
    d.grounding = static_cast<Grounding>(static_cast<std::uint8_t>(check.lastVerdict) + 1);
  }
  switch (d.grounding) {
    case Grounding::unchecked:
      d.decision = Decision::none_unchecked;
      break;
    case Grounding::passed:
    case Grounding::failed:
      d.decision = storeOpen ? Decision::distill : Decision::none_unstorable;
      break;
    case Grounding::tainted:
      d.decision = Decision::none_tainted;
      break;
    case Grounding::unavailable:
      d.decision = Decision::none_unavailable;
      break;
  }
  return d;
}

}  // namespace varnell::learning

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";

std::uint32_t raisedAllowance(std::uint32_t allowance) noexcept {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return allowance > kMax - kLearningPassTurns ? kMax : allowance + kLearningPassTurns;
}

// Starts pass `mode` (1 distill, 2 reconcile) and appends its prompt.
void startPass(TurnState& turn, std::uint8_t mode, std::string_view prompt, TurnResult& result) {
  LoopState& state = *turn.context.state;
  learning::LearningState& learning = state.gates.learning;
  learning.mode = mode;
  learning.passTurns = 0;
  if (learning.passes < std::numeric_limits<std::uint8_t>::max()) ++learning.passes;
  state.learningAllowance = raisedAllowance(state.learningAllowance);
  finish_detail::continueWith(finishScopeOf(turn), result, prompt, state.outputContinuation);
}

}  // namespace

FinishStep runLearningTurnGate(TurnState& turn, const LearningTurnServices& services,
                               TurnResult& result) {
  const gates::GateSettings& settings = turn.context.settings->gates;
  if (!settings.learningTurnOn || settings.auxiliaryRun) return FinishStep::proceed;
  LoopState& state = *turn.context.state;
  learning::LearningState& learning = state.gates.learning;
  const learning::LearningDecision d = learning::decideLearningTurn(
      settings.checkGate.has_value(), state.gates.checkGate, services.storeOpen);
  learning.grounding = d.grounding;
  learning.decision = d.decision;
  learning.decisionPresent = true;
  util::log::writeWithRequest(util::log::Level::info, kScope,
                              turn.context.identity.requestIdText(), "learning turn ",
                              settings.learningTurnObserve ? "observe" : "enforce",
                              " grounding=", gates::groundingName(d.grounding),
                              " decision=", gates::decisionName(d.decision));
  if (d.decision != learning::Decision::distill || settings.learningTurnObserve) {
    return FinishStep::proceed;
  }
  if (!services.distillPrompt) varnell::panic("learning turn without a distill prompt writer");
  try {
    learning::setLessonIdentity(learning, services.task, services.label, services.runId,
                                d.grounding != learning::Grounding::passed);
    auto prompt = services.distillPrompt(learning);
    if (!prompt) {
      failTurn(result, prompt.error());
      return FinishStep::ended;
    }
    learning.existingLessons = prompt->storedLessons;
    if (turn.context.tracker != nullptr) turn.context.tracker->setAnswerFixed(true);
    startPass(turn, 1, prompt->text, result);
    return FinishStep::ended;
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
}

FinishStep runLearningPassEnd(TurnState& turn, const LearningTurnServices& services,
                              TurnResult& result) {
  LoopState& state = *turn.context.state;
  learning::LearningState& learning = state.gates.learning;
  if (learning.mode == 0) return FinishStep::proceed;
  const FinishScope scope = finishScopeOf(turn);
  const std::string_view requestId = turn.context.identity.requestIdText();
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  finish_detail::emitGate(scope);
  try {
    if (learning.mode == 1 && learning.lessonsAccepted > 0 && learning.existingLessons > 0) {
      learning.acceptedAfterDistill = learning.lessonsAccepted;
      if (!services.reconcilePrompt) {
        varnell::panic("learning turn without a reconcile prompt writer");
      }
      auto prompt = services.reconcilePrompt(learning);
      if (!prompt) {
        failTurn(result, prompt.error());
        return FinishStep::ended;
      }
      util::log::writeWithRequest(util::log::Level::info, kScope, requestId,
                                  "learning turn reconcile accepted=",
                                  learning.acceptedAfterDistill, " existing=",
                                  learning.existingLessons);
      startPass(turn, 2, *prompt, result);
      return FinishStep::ended;
    }
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
  learning.mode = 0;
  util::log::writeWithRequest(util::log::Level::info, kScope, requestId,
                              "learning turn done passes=", learning.passes, " lessons=",
                              learning.lessonsAccepted, " refused=", learning.lessonsRefused);
  finish_detail::stopRun(scope, result, StopReason::end_turn);
  return FinishStep::ended;
}

}  // namespace varnell::agent
