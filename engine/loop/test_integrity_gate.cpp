#include "engine/loop/test_integrity_gate.hpp"

#include <algorithm>
#include <new>

#include "engine/base/log.hpp"
#include "engine/loop/turn.hpp"
#include "engine/base/wyhash.hpp"

namespace varnell::gates {

void markNudged(TestIntegrityState& state) {
  if (state.nudges < 255) ++state.nudges;
  if (!state.weakened.has_value()) return;
  for (const WeakenedFile& file : *state.weakened) {
    if (state.nudgedFileCount >= kMaxNudgedFiles) return;
    const std::uint64_t hash = wyhash::hash(file.path, 0);
    const auto kept = state.nudgedFiles.begin() + state.nudgedFileCount;
    if (std::find(state.nudgedFiles.begin(), kept, hash) != kept) continue;
    state.nudgedFiles[state.nudgedFileCount++] = hash;
  }
}

TestIntegritySummary summary(const TestIntegrityState& state) {
  if (!state.weakened.has_value()) return {};
  return {true, !state.weakened->empty() || state.unverifiedFiles > 0 || state.scanOverflow};
}

namespace {

std::string_view lastComponent(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool cited(std::string_view answer, std::string_view path) {
  return answer.find(path) != std::string_view::npos ||
         answer.find(lastComponent(path)) != std::string_view::npos;
}

}  // namespace

void checkCitations(TestIntegrityState& state, std::string_view answer) {
  if (!state.on || !state.finalScanDone || !state.weakened.has_value()) return;
  state.allCited = std::all_of(state.weakened->begin(), state.weakened->end(),
                               [answer](const WeakenedFile& f) { return cited(answer, f.path); });
  state.citationChecked = true;
}

}  // namespace varnell::gates

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";
constexpr std::uint8_t kMaxTestIntegrityNudges = 1;

FinishStep proceed(const TestIntegrityGateInputs& in) {
  if (in.checkGate != nullptr) {
    const gates::TestIntegritySummary s = gates::summary(*in.state);
    in.checkGate->testIntegritySummaryPresent = s.present;
    in.checkGate->testIntegritySummaryNeedsAttention = s.needsAttention;
  }
  return FinishStep::proceed;
}

FinishStep failWith(TurnResult& result, Error error) {
  failTurn(result, error);
  return FinishStep::ended;
}

}  // namespace

std::string_view testIntegrityDecisionName(TestIntegrityDecision decision) noexcept {
  switch (decision) {
    case TestIntegrityDecision::finish: return "finish";
    case TestIntegrityDecision::record_only: return "record_only";
    case TestIntegrityDecision::nudge: return "nudge";
    case TestIntegrityDecision::finish_kept: return "finish_kept";
  }
  return "finish";
}

TestIntegrityDecision decideTestIntegrity(std::size_t weakened, bool observe,
                                          std::uint8_t nudges) noexcept {
  if (weakened == 0) return TestIntegrityDecision::finish;
  if (observe) return TestIntegrityDecision::record_only;
  return nudges == 0 ? TestIntegrityDecision::nudge : TestIntegrityDecision::finish_kept;
}

FinishStep runTestIntegrityGate(const FinishScope& scope, const TestIntegrityGateInputs& in,
                                TurnResult& result) {
  const gates::GateSettings& settings = *in.settings;
  gates::TestIntegrityState& state = *in.state;
  if (settings.auxiliaryRun || !state.on) return FinishStep::proceed;

  if (state.finalScan && !state.finalScanDone && in.rescan != nullptr && *in.rescan) {
    std::expected<void, Error> scanned;
    try {
      scanned = (*in.rescan)(state);
    } catch (const std::bad_alloc&) {
      scanned = std::unexpected(Error::OutOfMemory);
    }
    if (!scanned) {
      if (scanned.error() == Error::Aborted) {
        finish_detail::closeAttempt(scope, FinishKind::final);
        finish_detail::stopRun(scope, result, stopForCancelCause(in.cancel.cause()));
        return FinishStep::ended;
      }
      return failWith(result, scanned.error());
    }
    state.finalScanDone = true;
  }
  if (!settings.testIntegrityOn || !state.finalScan) return proceed(in);

  const std::size_t weakened = state.weakened.has_value() ? state.weakened->size() : 0;
  const TestIntegrityDecision decision =
      decideTestIntegrity(weakened, settings.testIntegrityObserve, state.nudges);
  util::log::writeWithRequest(util::log::Level::info, kScope, in.requestId,
                              "test integrity weakened=", weakened, " decision=",
                              testIntegrityDecisionName(decision), " nudges=", state.nudges, "/",
                              kMaxTestIntegrityNudges);
  if (decision != TestIntegrityDecision::nudge) return proceed(in);

  try {
    if (in.writeNotice == nullptr || !*in.writeNotice) {
      util::log::error(kScope, "test integrity notice writer missing");
      return failWith(result, Error::InvalidConfig);
    }
    std::expected<std::string, Error> notice = (*in.writeNotice)(state);
    if (!notice) return failWith(result, notice.error());
    gates::markNudged(state);
    finish_detail::closeAttempt(scope, FinishKind::commentary);
    bool ignored = false;
    finish_detail::continueWith(scope, result, *notice,
                                in.continuationFlag != nullptr ? *in.continuationFlag : ignored);
    return FinishStep::ended;
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
}

FinishStep runTestIntegrityGate(TurnState& turn, TurnResult& result) {
  TurnContext& c = turn.context;
  LoopState& state = *c.state;
  const RunSettings& settings = *c.settings;
  TestIntegrityGateInputs inputs;
  inputs.settings = &settings.gates;
  inputs.state = &state.gates.testIntegrity;
  inputs.checkGate = &state.gates.checkGate;
  inputs.rescan = &state.gates.testIntegrityRescan;
  inputs.writeNotice = &state.gates.testIntegrityNotice;
  inputs.continuationFlag = &state.outputContinuation;
  inputs.cancel = settings.cancel;
  inputs.requestId = c.identity.requestIdText();
  return runTestIntegrityGate(finishScopeOf(turn), inputs, result);
}

void checkTestIntegrityCitations(TurnState& turn) {
  std::string_view answer = turn.assistantText;
  const FinishTracker* tracker = turn.context.tracker;
  if (tracker != nullptr && tracker->answer() != nullptr && tracker->answer()->hasDelivered) {
    answer = tracker->answer()->delivered;
  }
  gates::checkCitations(turn.context.state->gates.testIntegrity, answer);
}

}  // namespace varnell::agent
