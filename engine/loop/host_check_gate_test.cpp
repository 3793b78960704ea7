#include "engine/loop/host_check_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/gate_observation.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using gates::CheckVerdict;
using turn_testing::injectedTexts;

HostCheckResult failedReport(std::uint64_t fingerprint = 7) {
  HostCheckResult r;
  r.verdict = CheckVerdict::failed;
  r.exitCode = 2;
  r.passed = 3;
  r.total = 5;
  r.fingerprint = fingerprint;
  r.failingChecks = "Failing:\n- test_a\n";
  r.outputTail = "Output tail:\nboom\n";
  return r;
}

HostCheckResult passedReport() {
  HostCheckResult r;
  r.passed = 12;
  r.total = 12;
  r.outputTail = "Output tail:\nok\n";
  return r;
}

class HostCheckGateTest : public ::testing::Test {
 protected:
  HostCheckGateTest() {
    h_.settings.gates.checkGate = gates::CheckGateConfig{"make test", false, 2};
    services_.workspace = "/work/space";
    services_.runHostCheck = [this](std::string_view workspace) -> std::expected<HostCheckResult, Error> {
      workspaces_.emplace_back(workspace);
      if (checkError_ != Error::None) return std::unexpected(checkError_);
      return report_;
    };
    services_.hostCheckNotice = [](const HostCheckResult& r, const gates::CheckGateState& s)
        -> std::expected<std::string, Error> {
      return "[host check]\nexit " + std::to_string(r.exitCode) + " used " +
             std::to_string(s.continuations);
    };
  }

  // One finish attempt after a file-changing round.
  FinishStep attempt(bool changed = true) {
    if (changed) h_.state.gates.checkGate.uncheckedChanges = true;
    TurnState turn(h_.context);
    turn.number = ++turns_;
    turn.assistantText = "done";
    h_.tracker.open(turn.number);
    result_ = TurnResult{};
    return runHostCheckGate(turn, services_, result_);
  }

  std::vector<std::string> injected() const { return injectedTexts(h_.conversation); }

  turn_testing::TurnHarness h_;
  FinishServices services_;
  HostCheckResult report_ = failedReport();
  Error checkError_ = Error::None;
  std::vector<std::string> workspaces_;
  TurnResult result_;
  std::uint32_t turns_ = 0;
};

TEST(HostCheckDecisionTest, FollowsTheDecisionTable) {
  struct Case {
    CheckVerdict verdict;
    bool observe;
    std::uint8_t continuations;
    std::uint8_t max;
    std::string_view expected;
  };
  const Case cases[] = {
      {CheckVerdict::passed, false, 5, 2, "finish_passed"},
      {CheckVerdict::passed, true, 0, 2, "finish_passed"},
      {CheckVerdict::failed, true, 0, 2, "record_only"},
      {CheckVerdict::failed, true, 9, 2, "record_only"},
      {CheckVerdict::failed, false, 1, 2, "continue_run"},
      {CheckVerdict::failed, false, 2, 2, "finish_exhausted"},
      {CheckVerdict::failed, false, 0, 0, "finish_exhausted"},
      {CheckVerdict::tainted, false, 0, 2, "finish_tainted"},
      {CheckVerdict::unavailable, false, 0, 2, "finish_unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostCheckDecisionName(decideHostCheck(c.verdict, c.observe, c.continuations, c.max)),
              c.expected)
        << checkVerdictName(c.verdict) << " observe=" << c.observe << " " << int(c.continuations);
  }
}

TEST(HostCheckRecordTest, KeepsTheSameFailureStreak) {
  gates::CheckGateState s;
  s.uncheckedChanges = true;
  s.verifierFailSent = true;
  recordCheck(s, failedReport(7));
  EXPECT_FALSE(s.uncheckedChanges);
  EXPECT_FALSE(s.verifierFailSent);
  EXPECT_TRUE(s.hasVerdict);
  EXPECT_EQ(s.sameFailureStreak, 1);
  recordCheck(s, failedReport(7));
  EXPECT_EQ(s.sameFailureStreak, 2);
  recordCheck(s, failedReport(8));
  EXPECT_EQ(s.sameFailureStreak, 1);
  EXPECT_EQ(s.lastFailureFingerprint, 8u);
  recordCheck(s, passedReport());
  EXPECT_EQ(s.sameFailureStreak, 0);
  EXPECT_EQ(s.lastVerdict, CheckVerdict::passed);
  EXPECT_EQ(s.finalPassed, 12u);
  EXPECT_EQ(s.checks, 4);

  s.checks = 255;
  s.sameFailureStreak = 255;
  s.lastFailureFingerprint = 7;
  recordCheck(s, failedReport(7));
  EXPECT_EQ(s.checks, 255);
  EXPECT_EQ(s.sameFailureStreak, 255);
}

TEST(HostCheckReportTextTest, WritesEachVerdict) {
  EXPECT_EQ(hostCheckReportText("make test", passedReport()),
            "The host ran the pinned check `make test` when you stopped.\nResult: PASSED, 12/12 passed.\n");
  HostCheckResult failed = failedReport();
  failed.total = 0;
  failed.passed = 0;
  EXPECT_EQ(hostCheckReportText("make test", failed),
            "The host ran the pinned check `make test` when you stopped.\nResult: FAILED (exit code 2).\n"
            "Failing:\n- test_a\nOutput tail:\nboom\n");
  failed.exitCode = -1;
  failed.verdict = CheckVerdict::tainted;
  EXPECT_EQ(hostCheckReportText("x", failed),
            "The host ran the pinned check `x` when you stopped.\nResult: TAINTED (the run changed files "
            "the check runs or names, or weakened existing tests).\nFailing:\n- test_a\nOutput tail:\nboom\n");
  failed.verdict = CheckVerdict::unavailable;
  failed.failingChecks.clear();
  failed.outputTail.clear();
  EXPECT_EQ(hostCheckReportText("x", failed),
            "The host ran the pinned check `x` when you stopped.\nResult: UNAVAILABLE (the check produced no "
            "verdict).\n");
}

TEST_F(HostCheckGateTest, EnforceContinuesTwiceThenFinishesExhausted) {
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_FALSE(result_.finished);
  EXPECT_EQ(result_.error, Error::None);
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_EQ(attempt(), FinishStep::proceed);

  // Each notice is written after its continuation was counted.
  EXPECT_EQ(injected(), (std::vector<std::string>{"[host check]\nexit 2 used 1", "[host check]\nexit 2 used 2"}));
  const auto& s = h_.state.gates.checkGate;
  EXPECT_EQ(s.checks, 3);
  EXPECT_EQ(s.continuations, 2);
  EXPECT_EQ(s.sameFailureStreak, 3);
  ASSERT_EQ(h_.answer.attempts.size(), 2u);
  EXPECT_EQ(h_.answer.attempts[0].kind, FinishKind::commentary);
  EXPECT_EQ(workspaces_, (std::vector<std::string>{"/work/space", "/work/space", "/work/space"}));
  EXPECT_EQ(h_.recorder.of(RunEventKind::activityStatus).size(), 3u);
  EXPECT_EQ(h_.recorder.of(RunEventKind::activityStatus)[0].detail, "running the pinned host check");
  EXPECT_EQ(h_.recorder.of(RunEventKind::activityStatusCleared).size(), 3u);
}

TEST_F(HostCheckGateTest, ObserveOnlyRecords) {
  h_.settings.gates.checkGate->observe = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(h_.state.gates.checkGate.continuations, 0);
  EXPECT_EQ(h_.state.gates.checkGate.checks, 3);
}

TEST_F(HostCheckGateTest, RunsOnlyWhenConfiguredAndFilesChanged) {
  EXPECT_EQ(attempt(false), FinishStep::proceed);  // nothing changed since the last check
  h_.settings.gates.checkGate.reset();
  EXPECT_EQ(attempt(), FinishStep::proceed);  // no check gate
  h_.settings.gates.checkGate = gates::CheckGateConfig{"make test", false, 2};
  h_.settings.gates.auxiliaryRun = true;
  EXPECT_EQ(attempt(), FinishStep::proceed);  // the verifier's own run
  EXPECT_TRUE(workspaces_.empty());
  EXPECT_EQ(h_.state.gates.checkGate.checks, 0);

  // A passed check is not run again until files change.
  h_.settings.gates.auxiliaryRun = false;
  report_ = passedReport();
  EXPECT_EQ(attempt(), FinishStep::proceed);
  EXPECT_EQ(attempt(false), FinishStep::proceed);
  EXPECT_EQ(workspaces_.size(), 1u);
}

TEST_F(HostCheckGateTest, DirectoryCallbackWinsUnlessEmpty) {
  std::string answer = "/from/callback";
  services_.workspaceDirectory = [&answer] { return answer; };
  report_ = passedReport();
  attempt();
  answer.clear();
  attempt();
  EXPECT_EQ(workspaces_, (std::vector<std::string>{"/from/callback", "/work/space"}));
}

TEST_F(HostCheckGateTest, FailedCheckEndsTheTurn) {
  struct Case {
    Error error;
    std::uint8_t cause;
    bool finished;
    StopReason reason;
  };
  for (const Case c : {Case{Error::Aborted, 1, true, StopReason::aborted},
                       Case{Error::Aborted, 7, true, StopReason::budget},
                       Case{Error::OutOfMemory, 0, false, StopReason::end_turn},
                       Case{Error::SpawnFailed, 0, false, StopReason::end_turn}}) {
    checkError_ = c.error;
    h_.cause = c.cause;
    EXPECT_EQ(attempt(), FinishStep::ended);
    EXPECT_EQ(result_.finished, c.finished) << errorName(c.error);
    if (c.finished) {
      EXPECT_EQ(result_.outcome.stopReason, c.reason);
      EXPECT_EQ(h_.answer.attempts.back().kind, FinishKind::final);
    } else {
      EXPECT_EQ(result_.error, c.error);
    }
    // Nothing was recorded: the next attempt checks again.
    EXPECT_TRUE(h_.state.gates.checkGate.uncheckedChanges);
    EXPECT_EQ(h_.state.gates.checkGate.checks, 0);
  }
  EXPECT_TRUE(injected().empty());
}

TEST_F(HostCheckGateTest, NoticeFailureIsTheErrorExit) {
  services_.hostCheckNotice = [](const HostCheckResult&, const gates::CheckGateState&)
      -> std::expected<std::string, Error> { return std::unexpected(Error::OutOfMemory); };
  EXPECT_EQ(attempt(), FinishStep::ended);
  EXPECT_EQ(result_.error, Error::OutOfMemory);
  EXPECT_TRUE(injected().empty());
}

TEST_F(HostCheckGateTest, StoresTheLearningReportInEnforceModeOnly) {
  report_ = passedReport();
  h_.settings.gates.learningTurnOn = true;
  h_.settings.gates.learningTurnObserve = true;
  attempt();
  EXPECT_TRUE(h_.state.gates.learning.hostCheckReport.empty());
  h_.settings.gates.learningTurnObserve = false;
  attempt();
  EXPECT_EQ(h_.state.gates.learning.hostCheckReport,
            "The host ran the pinned check `make test` when you stopped.\nResult: PASSED, 12/12 passed.\n");
}

TEST_F(HostCheckGateTest, TestIntegritySummaryIsCopiedBeforeTheCheck) {
  services_.testIntegritySummary = [] { return std::pair{true, true}; };
  bool seen = false;
  services_.runHostCheck = [this, &seen](std::string_view) -> std::expected<HostCheckResult, Error> {
    seen = h_.state.gates.checkGate.testIntegritySummaryPresent &&
           h_.state.gates.checkGate.testIntegritySummaryNeedsAttention;
    return passedReport();
  };
  attempt();
  EXPECT_TRUE(seen);
}

// What the check_gate record reports before and after a check.
struct RecordCapture {
  std::vector<std::string> bodies;
  static void write(void* self, const gates::GateObservation& o) {
    static_cast<RecordCapture*>(self)->bodies.push_back(gates::observationJson(o));
  }
};

TEST_F(HostCheckGateTest, CheckGateRecordIsNotRunBeforeAnyCheck) {
  RecordCapture capture;
  h_.settings.gates.observationSink = {&capture, &RecordCapture::write, true};
  const auto& g = h_.settings.gates;
  gates::recordCheckGate(g, *g.checkGate, h_.state.gates.checkGate);
  attempt(false);
  gates::recordCheckGate(g, *g.checkGate, h_.state.gates.checkGate);
  attempt();
  gates::recordCheckGate(g, *g.checkGate, h_.state.gates.checkGate);
  ASSERT_EQ(capture.bodies.size(), 3u);
  EXPECT_NE(capture.bodies[0].find("\"final_verdict\":\"not_run\""), std::string::npos) << capture.bodies[0];
  EXPECT_NE(capture.bodies[1].find("\"final_verdict\":\"not_run\""), std::string::npos) << capture.bodies[1];
  EXPECT_NE(capture.bodies[2].find("\"final_verdict\":\"failed\""), std::string::npos) << capture.bodies[2];
  EXPECT_NE(capture.bodies[2].find("\"continuations\":1"), std::string::npos) << capture.bodies[2];
}

}  // namespace
}  // namespace varnell::agent
