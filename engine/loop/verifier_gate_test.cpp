#include "engine/loop/verifier_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/host_check_gate.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using gates::VerifierVerdict;
using turn_testing::injectedTexts;

// A run with a pinned check that passes and the isolated verifier set up.
class VerifierGateTest : public ::testing::Test {
 protected:
  VerifierGateTest() {
    h_.settings.gates.checkGate = gates::CheckGateConfig{"make test", false, 2};
    h_.settings.gates.isolatedVerifier = gates::IsolatedVerifierConfig{};
    h_.state.gates.verifierSetUp = true;
    h_.state.gates.verifier.taskStatement = "add a flag";
    services_.workspace = "/ws";
    services_.runHostCheck = [](std::string_view) -> std::expected<HostCheckResult, Error> {
      HostCheckResult r;
      r.passed = 4;
      r.total = 4;
      return r;
    };
    services_.verifier.runVerifier = [this](const VerifierRequest& r) -> std::expected<VerifierFinding, Error> {
      requests_.push_back(std::string(r.taskStatement) + "|" + std::string(r.checkCommand) + "|" +
                          std::to_string(r.checkPassed) + "/" + std::to_string(r.checkTotal) + "|" +
                          std::string(r.workspace));
      if (cancelDuringRun_) h_.cancel = 1;
      if (verifierError_ != Error::None) return std::unexpected(verifierError_);
      return VerifierFinding{verdict_, "the flag's default"};
    };
    services_.verifier.unverifiedNotice = [](std::string_view missing) -> std::expected<std::string, Error> {
      return "[verifier] UNVERIFIED\n" + std::string(missing);
    };
    services_.verifier.applyOutcome = [this](const VerifierFinding& f, gates::CheckGateState& s,
                                             std::uint8_t max) -> std::expected<VerifierOutcome, Error> {
      ++applied_;
      if (f.verdict != VerifierVerdict::fail) return VerifierOutcome{};
      if (s.continuations >= max) return VerifierOutcome{2, {}};
      ++s.continuations;
      return VerifierOutcome{1, "[verifier] FAIL\nleft " + std::to_string(max - s.continuations)};
    };
    services_.verifier.disposeSnapshots = [this] { ++disposed_; };
  }

  // One finish attempt after a file-changing round.
  FinishStep attempt() {
    h_.state.gates.checkGate.uncheckedChanges = true;
    TurnState turn(h_.context);
    turn.number = ++turns_;
    turn.assistantText = "done";
    h_.tracker.open(turn.number);
    result_ = TurnResult{};
    return runHostCheckGate(turn, services_, result_);
  }

  turn_testing::TurnHarness h_;
  FinishServices services_;
  VerifierVerdict verdict_ = VerifierVerdict::pass;
  Error verifierError_ = Error::None;
  bool cancelDuringRun_ = false;
  std::vector<std::string> requests_;
  int applied_ = 0;
  int disposed_ = 0;
  TurnResult result_;
  std::uint32_t turns_ = 0;
};

TEST_F(VerifierGateTest, PassFinishesAfterOneBoundary) {
  EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_EQ(requests_, std::vector<std::string>{"add a flag|make test|4/4|/ws"});
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(h_.state.gates.verifier.boundaries, 1);
  EXPECT_TRUE(injectedTexts(h_.conversation).empty());
  const auto status = h_.recorder.of(RunEventKind::activityStatus);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].detail, "running the isolated verifier");
  EXPECT_EQ(h_.recorder.of(RunEventKind::activityStatusCleared).size(), 2u);
}

TEST_F(VerifierGateTest, UnverifiedOpensALeadsRoundWithFourMoreTurns) {
  verdict_ = VerifierVerdict::unverified;
  h_.state.verifierAllowance = 1;
  h_.state.leadsRoundTurns = 9;
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_FALSE(result_.finished);
  EXPECT_EQ(result_.error, Error::None);
  EXPECT_EQ(injectedTexts(h_.conversation),
            std::vector<std::string>{"[verifier] UNVERIFIED\nthe flag's default"});
  EXPECT_EQ(h_.state.verifierAllowance, 5u);
  EXPECT_TRUE(h_.state.leadsRoundPending);
  EXPECT_EQ(h_.state.leadsRoundTurns, 0u);
  EXPECT_EQ(h_.state.gates.verifier.leadsRounds, 1);
  EXPECT_EQ(h_.state.gates.checkGate.continuations, 1);
  EXPECT_EQ(applied_, 0);
  // The candidate answer is delivered and held through the round.
  ASSERT_FALSE(h_.answer.attempts.empty());
  EXPECT_EQ(h_.answer.attempts.back().kind, FinishKind::final);
  EXPECT_TRUE(h_.tracker.answerFixed());

  // While the round is pending no further boundary starts.
  EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(VerifierGateTest, UnverifiedAllowanceSaturates) {
  verdict_ = VerifierVerdict::unverified;
  h_.state.verifierAllowance = 0xFFFFFFFEu;
  attempt();
  EXPECT_EQ(h_.state.verifierAllowance, 0xFFFFFFFFu);
}

TEST_F(VerifierGateTest, UnverifiedWithoutBudgetOrInObserveModeIsApplied) {
  struct Case {
    const char* name;
    std::uint8_t max;
    bool observe;
    std::uint32_t flags;
  };
  for (const Case c : {Case{"no continuations", 0, false, 0}, Case{"observe", 2, true, 0},
                       Case{"shadow flag", 2, false, 1}}) {
    SCOPED_TRACE(c.name);
    h_.state = LoopState{};
    h_.state.gates.verifierSetUp = true;
    h_.settings.gates.checkGate->maxContinuations = c.max;
    h_.settings.gates.isolatedVerifierObserve = c.observe;
    h_.settings.gates.isolatedVerifier->flags = c.flags;
    verdict_ = VerifierVerdict::unverified;
    applied_ = 0;
    EXPECT_EQ(attempt(), FinishStep::proceed);
    EXPECT_EQ(applied_, 1);
    EXPECT_FALSE(h_.state.leadsRoundPending);
    EXPECT_EQ(h_.state.gates.verifier.leadsRounds, 0);
    EXPECT_EQ(h_.state.verifierAllowance, 0u);
  }
  EXPECT_TRUE(injectedTexts(h_.conversation).empty());
}

TEST_F(VerifierGateTest, FailNoticeContinuesAsCommentary) {
  verdict_ = VerifierVerdict::fail;
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_EQ(injectedTexts(h_.conversation), std::vector<std::string>{"[verifier] FAIL\nleft 1"});
  EXPECT_EQ(h_.answer.attempts.back().kind, FinishKind::commentary);
  EXPECT_FALSE(h_.state.leadsRoundPending);
}

TEST_F(VerifierGateTest, AtMostTwoBoundariesPerRun) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_EQ(requests_.size(), 2u);
  EXPECT_EQ(h_.state.gates.verifier.boundaries, 2);
}

TEST_F(VerifierGateTest, RunsOnlyAfterAPassedCheckOfAVerifiedRun) {
  services_.runHostCheck = [](std::string_view) -> std::expected<HostCheckResult, Error> {
    HostCheckResult r;
    r.verdict = gates::CheckVerdict::tainted;
    return r;
  };
  EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_TRUE(requests_.empty());

  services_.runHostCheck = [](std::string_view) -> std::expected<HostCheckResult, Error> {
    return HostCheckResult{};
  };
  h_.state.gates.verifierSetUp = false;
  EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(h_.state.gates.verifier.boundaries, 0);

  // Called on its own without a fresh passed check it does nothing.
  h_.state.gates.verifierSetUp = true;
  h_.state.gates.checkGate.uncheckedChanges = true;
  TurnState turn(h_.context);
  EXPECT_EQ(runVerifierGate(turn, services_.verifier, "/ws", result_), FinishStep::proceed);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(VerifierGateTest, StopDuringTheBoundaryEndsTheRun) {
  cancelDuringRun_ = true;
  for (const std::uint8_t cause : {std::uint8_t{1}, std::uint8_t{7}}) {
    h_.cause = cause;
    h_.cancel = 0;
    h_.state.gates.verifier.boundaries = 0;
    EXPECT_EQ(attempt(), FinishStep::ended);
    EXPECT_TRUE(result_.finished);
    EXPECT_EQ(result_.outcome.stopReason, cause == 7 ? StopReason::budget : StopReason::aborted);
    EXPECT_EQ(h_.answer.attempts.back().kind, FinishKind::final);
  }
  EXPECT_EQ(disposed_, 2);
  EXPECT_EQ(applied_, 0);
}

TEST_F(VerifierGateTest, VerifierErrorIsTheErrorExit) {
  verifierError_ = Error::OutOfMemory;
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_EQ(result_.error, Error::OutOfMemory);
  EXPECT_FALSE(result_.finished);
}

TEST(VerifierResultNameTest, NamesEveryVerdict) {
  EXPECT_EQ(verifierResultName(VerifierVerdict::pass), "pass");
  EXPECT_EQ(verifierResultName(VerifierVerdict::fail), "fail");
  EXPECT_EQ(verifierResultName(VerifierVerdict::unverified), "unverified");
  EXPECT_EQ(verifierResultName(VerifierVerdict::unavailable), "unavailable");
}

}  // namespace
}  // namespace varnell::agent

namespace varnell::agent {
namespace {

// Over whole turns: the UNVERIFIED continuation gives the run four more
// turns, the leads round takes three of them and is cut at the fourth turn
// start, where the verifier decides without leads.
TEST(VerifierLeadsRoundRunTest, RoundIsCutAtItsLimit) {
  turn_testing::TurnHarness h;
  h.settings.maxTurns = 1;
  h.settings.gates.checkGate = gates::CheckGateConfig{"make test", false, 2};
  h.settings.gates.isolatedVerifier = gates::IsolatedVerifierConfig{};
  h.state.gates.verifierSetUp = true;
  h.state.gates.checkGate.uncheckedChanges = true;
  FinishServices services;
  services.runHostCheck = [](std::string_view) -> std::expected<HostCheckResult, Error> {
    return HostCheckResult{};
  };
  services.verifier.runVerifier = [](const VerifierRequest&) -> std::expected<VerifierFinding, Error> {
    return VerifierFinding{VerifierVerdict::unverified, "x"};
  };
  services.verifier.unverifiedNotice = [](std::string_view) -> std::expected<std::string, Error> {
    return std::string("[verifier] UNVERIFIED");
  };
  h.settings.finishHooks.hostCheckAndVerifier = [&services](TurnState& turn, TurnResult& result) {
    return runHostCheckGate(turn, services, result);
  };
  int rounds = 0;
  h.settings.toolRound = [&rounds](TurnState&, TurnResult& result) {
    ++rounds;
    result = TurnResult{};
  };
  int decisions = 0;
  h.settings.decideWithoutLeads = [&decisions] {
    ++decisions;
    return std::pair<std::uint8_t, std::string>{0, {}};
  };
  h.model.script.push_back({{turn_testing::text("done"), turn_testing::done()}});
  for (int i = 0; i < 5; ++i) {
    h.model.script.push_back({{turn_testing::toolUse("t" + std::to_string(i), "Read", "{}"), turn_testing::done()}});
  }

  const RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.error, Error::None);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.model.requests, 4);  // the finish attempt and three leads turns
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(h.state.verifierAllowance, 4u);
  EXPECT_FALSE(h.state.leadsRoundPending);
  EXPECT_EQ(h.injectedCount("[verifier] UNVERIFIED"), 1u);
}

}  // namespace
}  // namespace varnell::agent
