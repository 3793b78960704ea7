#include "engine/loop/learning_turn.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using learning::Decision;
using learning::Grounding;
using turn_testing::TurnHarness;

constexpr std::array<std::uint8_t, 12> kRunId{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20,
                                               0x30, 0x40, 0x50, 0x60, 0x7e, 0x9c};

TEST(LessonIdentity, TokensFallBackWhenNotUsable) {
  struct Case {
    std::string task, label, taskToken, runToken;
  };
  const std::string runHex = "00010aff1020304050607e9c";
  for (const Case& c : std::vector<Case>{
           {"fix-bug#12", "nightly_run-1", "fix-bug#12", "nightly_run-1"},
           {std::string(200, 't'), std::string(64, 'L'), std::string(200, 't'), std::string(64, 'L')},
           {std::string(201, 't'), std::string(65, 'L'), "-", runHex},
           {"two words", "has space", "-", runHex},
           {"", "", "-", runHex},
           {"caf\xc3\xa9", "dot.ted", "-", runHex},
       }) {
    SCOPED_TRACE(c.task.substr(0, 20) + " / " + c.label.substr(0, 20));
    learning::LearningState s;
    s.lessonsAccepted = 3;
    learning::setLessonIdentity(s, c.task, c.label, kRunId, true);
    EXPECT_EQ(s.taskToken, c.taskToken);
    EXPECT_EQ(s.runToken, c.runToken);
    EXPECT_EQ(s.groundedOnFailure, 1u);
    EXPECT_EQ(s.lessonsAccepted, 0u);
  }
}

TEST(LearningDecision, GroundingAndDecisionTable) {
  struct Case {
    bool configured;
    std::uint8_t checks;
    bool unchecked;
    bool hasVerdict;
    gates::CheckVerdict verdict;
    bool store;
    Grounding grounding;
    Decision decision;
  };
  using V = gates::CheckVerdict;
  const std::vector<Case> cases{
      {false, 1, false, true, V::passed, true, Grounding::unchecked, Decision::none_unchecked},
      {true, 0, false, true, V::passed, true, Grounding::unchecked, Decision::none_unchecked},
      {true, 1, true, true, V::passed, true, Grounding::unchecked, Decision::none_unchecked},
      {true, 1, false, false, V::passed, true, Grounding::unchecked, Decision::none_unchecked},
      {true, 1, false, true, V::passed, true, Grounding::passed, Decision::distill},
      {true, 2, false, true, V::failed, true, Grounding::failed, Decision::distill},
      {true, 1, false, true, V::passed, false, Grounding::passed, Decision::none_unstorable},
      {true, 1, false, true, V::failed, false, Grounding::failed, Decision::none_unstorable},
      {true, 1, false, true, V::tainted, true, Grounding::tainted, Decision::none_tainted},
      {true, 1, false, true, V::unavailable, true, Grounding::unavailable,
       Decision::none_unavailable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    gates::CheckGateState check;
    check.checks = c.checks;
    check.uncheckedChanges = c.unchecked;
    check.hasVerdict = c.hasVerdict;
    check.lastVerdict = c.verdict;
    const auto d = learning::decideLearningTurn(c.configured, check, c.store);
    EXPECT_EQ(d.grounding, c.grounding) << i;
    EXPECT_EQ(d.decision, c.decision) << i;
  }
}

// A finish attempt of a run whose pinned check passed, with an open store
// and prompt writers that record what they were shown.
class LearningTurnTest : public ::testing::Test {
 protected:
  LearningTurnTest() : turn_(h_.context) {
    h_.settings.gates.learningTurnOn = true;
    h_.settings.gates.checkGate = gates::CheckGateConfig{"make check", false, 2};
    auto& check = h_.state.gates.checkGate;
    check.checks = 1;
    check.hasVerdict = true;
    check.lastVerdict = gates::CheckVerdict::passed;
    services_.task = "task-7";
    services_.label = "run label";
    services_.runId = kRunId;
    services_.storeOpen = true;
    services_.distillPrompt = [this](const learning::LearningState& s)
        -> std::expected<DistillPrompt, Error> {
      distillSeen_.push_back(s.taskToken + " " + s.runToken);
      if (distillError_ != Error::None) return std::unexpected(distillError_);
      return DistillPrompt{"[learning turn] distill\nbody", storedLessons_};
    };
    services_.reconcilePrompt = [](const learning::LearningState& s)
        -> std::expected<std::string, Error> {
      return "[learning turn] reconcile\nYou recorded " + std::to_string(s.lessonsAccepted);
    };
    turn_.assistantText = "done";
  }

  learning::LearningState& learning() { return h_.state.gates.learning; }

  FinishStep passEnd(TurnResult& result) {
    h_.tracker.open(turn_.number);
    return runLearningPassEnd(turn_, services_, result);
  }

  TurnHarness h_;
  TurnState turn_;
  LearningTurnServices services_;
  std::vector<std::string> distillSeen_;
  Error distillError_ = Error::None;
  std::uint64_t storedLessons_ = 3;
};

TEST_F(LearningTurnTest, OffOrAuxiliaryTakesNoDecision) {
  for (const bool auxiliary : {false, true}) {
    h_.settings.gates.learningTurnOn = auxiliary;
    h_.settings.gates.auxiliaryRun = auxiliary;
    TurnResult result;
    EXPECT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::proceed);
    EXPECT_FALSE(learning().decisionPresent);
    EXPECT_EQ(learning().decision, Decision::none_unfinished);
  }
  TurnResult result;
  EXPECT_EQ(passEnd(result), FinishStep::proceed);  // no pass running
  EXPECT_TRUE(distillSeen_.empty());
}

TEST_F(LearningTurnTest, FinalDecisionsAndObserveModeProceedToTheEnding) {
  h_.settings.gates.learningTurnObserve = true;
  TurnResult result;
  EXPECT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::proceed);
  EXPECT_TRUE(learning().decisionPresent);
  EXPECT_EQ(learning().decision, Decision::distill);
  EXPECT_EQ(learning().mode, 0u);

  h_.settings.gates.learningTurnObserve = false;
  services_.storeOpen = false;
  EXPECT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::proceed);
  EXPECT_EQ(learning().decision, Decision::none_unstorable);
  EXPECT_EQ(learning().passes, 0u);
  EXPECT_TRUE(distillSeen_.empty());
  EXPECT_EQ(h_.state.learningAllowance, 0u);
}

TEST_F(LearningTurnTest, DistillStartsThePassWithSixMoreTurns) {
  h_.state.gates.checkGate.lastVerdict = gates::CheckVerdict::failed;
  h_.state.learningAllowance = std::numeric_limits<std::uint32_t>::max() - 3;
  TurnResult result;
  ASSERT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::ended);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.error, Error::None);
  EXPECT_EQ(distillSeen_, (std::vector<std::string>{"task-7 00010aff1020304050607e9c"}));
  EXPECT_EQ(learning().grounding, Grounding::failed);
  EXPECT_EQ(learning().groundedOnFailure, 1u);
  EXPECT_EQ(learning().existingLessons, 3u);
  EXPECT_EQ(learning().mode, 1u);
  EXPECT_EQ(learning().passes, 1u);
  EXPECT_EQ(h_.state.learningAllowance, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(h_.tracker.answerFixed());
  EXPECT_EQ(turn_testing::injectedTexts(h_.conversation),
            (std::vector<std::string>{"[learning turn] distill\nbody"}));
}

TEST_F(LearningTurnTest, PromptFailureIsTheErrorExit) {
  distillError_ = Error::OutOfMemory;
  TurnResult result;
  ASSERT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::ended);
  EXPECT_EQ(result.error, Error::OutOfMemory);
  EXPECT_EQ(learning().mode, 0u);
  EXPECT_TRUE(turn_testing::injectedTexts(h_.conversation).empty());
}

TEST_F(LearningTurnTest, PassEndReconcilesOnlyWhenNewAndStoredLessonsExist) {
  struct Case {
    std::uint8_t accepted;
    std::uint64_t stored;
    bool reconcile;
  };
  for (const Case& c : {Case{0, 3, false}, Case{2, 0, false}, Case{2, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.accepted) + "/" + std::to_string(c.stored));
    learning() = learning::LearningState{};
    h_.state.learningAllowance = 0;
    storedLessons_ = c.stored;
    TurnResult result;
    ASSERT_EQ(runLearningTurnGate(turn_, services_, result), FinishStep::ended);
    learning().lessonsAccepted = c.accepted;  // the pass's KgRemember calls

    result = TurnResult{};
    ASSERT_EQ(passEnd(result), FinishStep::ended);
    EXPECT_EQ(h_.tracker.lastClosed()->kind, FinishKind::commentary);
    if (c.reconcile) {
      EXPECT_FALSE(result.finished);
      EXPECT_EQ(learning().mode, 2u);
      EXPECT_EQ(learning().passes, 2u);
      EXPECT_EQ(learning().acceptedAfterDistill, 2u);
      EXPECT_EQ(h_.state.learningAllowance, 12u);
      EXPECT_EQ(turn_testing::injectedTexts(h_.conversation).back(),
                "[learning turn] reconcile\nYou recorded 2");
      learning().lessonsAccepted = 3;
      result = TurnResult{};
      ASSERT_EQ(passEnd(result), FinishStep::ended);  // the reconcile pass ends
    }
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.outcome.stopReason, StopReason::end_turn);
    EXPECT_EQ(learning().mode, 0u);
    EXPECT_EQ(learning().passes, c.reconcile ? 2u : 1u);
  }
  std::size_t gateEvents = 0;
  for (const auto& e : h_.recorder.events) gateEvents += e.kind == RunEventKind::gateNotice;
  EXPECT_EQ(gateEvents, 4u);  // one per pass end
}

TEST(LearningTurnLog, DecisionReconcileAndDoneLines) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        TurnHarness h;
        TurnState turn(h.context);
        h.settings.gates.learningTurnOn = true;
        h.settings.gates.checkGate = gates::CheckGateConfig{"make check", false, 2};
        h.state.gates.checkGate.checks = 1;
        h.state.gates.checkGate.hasVerdict = true;
        LearningTurnServices services;
        services.storeOpen = true;
        services.distillPrompt = [](const learning::LearningState&)
            -> std::expected<DistillPrompt, Error> { return DistillPrompt{"d", 4}; };
        services.reconcilePrompt = [](const learning::LearningState&)
            -> std::expected<std::string, Error> { return std::string("r"); };
        TurnResult result;
        runLearningTurnGate(turn, services, result);
        h.state.gates.learning.lessonsAccepted = 1;
        runLearningPassEnd(turn, services, result);
        h.state.gates.learning.lessonsAccepted = 2;
        h.state.gates.learning.lessonsRefused = 1;
        runLearningPassEnd(turn, services, result);
        h.settings.gates.learningTurnObserve = true;
        h.state.gates.checkGate.lastVerdict = gates::CheckVerdict::tainted;
        runLearningTurnGate(turn, services, result);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"learning turn enforce grounding=passed decision=distill",
                                      "learning turn reconcile accepted=1 existing=4",
                                      "learning turn done passes=2 lessons=2 refused=1",
                                      "learning turn observe grounding=tainted "
                                      "decision=none_tainted"}));
}

}  // namespace
}  // namespace varnell::agent
