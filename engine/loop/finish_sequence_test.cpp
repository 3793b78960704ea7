#include "engine/loop/finish_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using namespace turn_testing;

// Hooks that record the order they ran in; `stopAt` sends the model back
// to work from that gate.
struct Recorder {
  std::vector<std::string> order;
  std::string stopAt;

  std::function<FinishStep(TurnState&, TurnResult&)> gate(std::string name) {
    return [this, name](TurnState& turn, TurnResult& result) {
      order.push_back(name);
      if (name != stopAt) return FinishStep::proceed;
      stopAt.clear();  // once
      finish_detail::continueWith(finishScopeOf(turn), result, "[" + name + "] try again",
                                  turn.context.state->outputContinuation);
      return FinishStep::ended;
    };
  }
  FinishHooks hooks() {
    FinishHooks h;
    h.learningPassEnd = gate("learning-pass-end");
    h.testIntegrity = gate("test-integrity");
    h.hostCheckAndVerifier = gate("host-check");
    h.stopHooks = gate("stop-hooks");
    h.afterDelivery = [this](TurnState&) { order.push_back("delivered"); };
    h.learningTurn = gate("learning-turn");
    return h;
  }
};

TEST(FinishSequence, GatesRunInTheirOrder) {
  struct Case {
    std::string name;
    std::string stopAt;
    std::uint8_t auxiliary;
    std::vector<std::string> firstAttempt;
  };
  const std::vector<Case> cases = {
      {"all pass", "", 0,
       {"learning-pass-end", "test-integrity", "host-check", "stop-hooks", "delivered",
        "learning-turn"}},
      {"the verifier's own run skips the finish gates", "", 1,
       {"learning-pass-end", "delivered"}},
      {"a gate that sends the model back ends the attempt", "host-check", 0,
       {"learning-pass-end", "test-integrity", "host-check"}},
  };
  for (const Case& c : cases) {
    TurnHarness h;
    h.context.identity.auxiliary = c.auxiliary;
    Recorder recorder;
    recorder.stopAt = c.stopAt;
    h.settings.finishHooks = recorder.hooks();
    h.model.script.push_back(Response{{text("Done."), done()}});
    h.model.script.push_back(Response{{text("Done again."), done()}});
    RunOutcome outcome = driveTurns(h.context);
    EXPECT_EQ(outcome.stopReason, StopReason::end_turn) << c.name;
    const std::vector<std::string> first(
        recorder.order.begin(),
        recorder.order.begin() + static_cast<std::ptrdiff_t>(
                                     std::min(recorder.order.size(), c.firstAttempt.size())));
    EXPECT_EQ(first, c.firstAttempt) << c.name;
    EXPECT_EQ(h.model.requests, c.stopAt.empty() ? 1 : 2) << c.name;
    EXPECT_LE(h.state.sharedNudges, 13u);
  }
}

// A reply without tool calls ends a pending leads round: its text goes to
// the verifier's decision service, whose answer decides the attempt.
TEST(FinishSequence, ALeadsRoundReplyReachesTheDecisionService) {
  struct Case {
    std::uint8_t decision;
    std::size_t gatesRun;  // on the first attempt
    int requests;
  };
  for (const Case& c : {Case{0, 6, 1}, Case{1, 0, 2}, Case{2, 0, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.decision));
    TurnHarness h;
    Recorder recorder;
    h.settings.finishHooks = recorder.hooks();
    h.state.leadsRoundPending = true;
    std::vector<std::string> leads;
    h.settings.decideWithLeads = [&](std::string_view text) {
      leads.emplace_back(text);
      return std::pair<std::uint8_t, std::string>{c.decision, "[verifier] check y.py too"};
    };
    h.model.script.push_back(Response{{text("Leads: see x.py."), done()}});
    h.model.script.push_back(Response{{text("Done."), done()}});
    const RunOutcome outcome = driveTurns(h.context);
    EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
    EXPECT_EQ(leads, std::vector<std::string>{"Leads: see x.py."});
    EXPECT_FALSE(h.state.leadsRoundPending);
    EXPECT_EQ(h.model.requests, c.requests);
    if (c.decision == 1) {
      EXPECT_EQ(h.injectedCount("[verifier] check y.py too"), 1u);
    } else {
      EXPECT_EQ(recorder.order.size(), c.gatesRun);
    }
  }
}

TEST(FinishSequence, AnAbortAfterAGateEndsTheRun) {
  for (const std::uint8_t cause : {std::uint8_t{1}, std::uint8_t{7}}) {
    TurnHarness h;
    FinishHooks hooks;
    hooks.stopHooks = [&h, cause](TurnState&, TurnResult&) {
      h.cause = cause;
      h.cancel = 1;
      return FinishStep::proceed;
    };
    h.settings.finishHooks = hooks;
    h.model.script.push_back(Response{{text("Done."), done()}});
    RunOutcome outcome = driveTurns(h.context);
    EXPECT_EQ(outcome.stopReason, cause == 7 ? StopReason::budget : StopReason::aborted);
  }
}

TEST(FinishSequence, WithEveryGateOffTheAnswerEndsTheRun) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("Done."), done()}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.model.requests, 1);
}

}  // namespace
}  // namespace varnell::agent
