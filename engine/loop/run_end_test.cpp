#include "engine/loop/run_end.hpp"

#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

TEST(StopReason, NamesOfEveryCode) {
  const char* names[] = {"end_turn", "max_turns", "aborted",  "tool_error",
                         "api_error", "tool_loop", "suspended", "backgrounded",
                         "budget",   "max_tokens_exhausted", "stalled"};
  for (std::uint8_t code = 0; code <= 10; ++code) {
    auto reason = stopReasonFromCode(code);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(stopReasonName(*reason), names[code]);
  }
  EXPECT_FALSE(stopReasonFromCode(11).has_value());
  // Only the low four bits count.
  EXPECT_EQ(stopReasonFromCode(0x18), StopReason::budget);
  EXPECT_DEATH(stopReasonName(static_cast<StopReason>(12)), "stop reason");
}

TEST(StopReason, CancellationsEndAsBudgetOnlyForCauseSeven) {
  for (std::uint8_t cause = 0; cause <= 8; ++cause) {
    EXPECT_EQ(stopForCancelCause(cause), cause == 7 ? StopReason::budget : StopReason::aborted)
        << int(cause);
  }
  EXPECT_EQ(abortCauseName(1), "user_ctrl_c");
  EXPECT_EQ(abortCauseName(7), "evaluation_budget");
  EXPECT_EQ(abortCauseName(9), "unknown");
}

TEST(FinishRun, SendsOneStopEventAndCopiesTheOutcome) {
  EventRecorder recorder;
  TurnResult result;
  result.error = Error::OutOfMemory;  // any earlier value is replaced
  RunOutcome outcome;
  outcome.stopReason = StopReason::suspended;
  outcome.turns = 4;
  outcome.toolCalls = 9;
  outcome.suspension = SuspensionRecord{"toolu_1", std::nullopt, "{}", {{"done", false}}, {}, {}};
  finishRun(result, recorder.sink(), RunIds{}, RunIdentity{}, std::move(outcome));

  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].kind, RunEventKind::stop);
  EXPECT_EQ(recorder.events[0].detail, "suspended turn=4 calls=9");
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.error, Error::None);
  ASSERT_TRUE(result.outcome.suspension.has_value());
  EXPECT_EQ(result.outcome.suspension->completedResults.size(), 1u);
  EXPECT_FALSE(result.outcome.stallSnapshot.has_value());
}

// Both endings take the turn index: the stop keeps it, the log names the
// turn number, so turn index 2 logs "turn 3" and the run reports 2 turns.
TEST(EndingsBeforeATurn, BackgroundRequestAndInterrupts) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "info"}}, [] {
    util::log::resetForTest();
    EventRecorder recorder;
    TurnResult result;
    std::atomic<std::uint8_t> background{0};
    if (endIfBackgroundRequested(result, &background, recorder.sink(), {}, {}, 2, 2)) std::_Exit(2);
    if (endIfBackgroundRequested(result, nullptr, recorder.sink(), {}, {}, 2, 2)) std::_Exit(3);
    background = 1;
    if (!endIfBackgroundRequested(result, &background, recorder.sink(), {}, {}, 2, 2)) std::_Exit(4);
    if (result.outcome.stopReason != StopReason::backgrounded) std::_Exit(5);
    if (result.outcome.turns != 2) std::_Exit(10);

    TurnResult budget;
    endForInterrupt(budget, 7, recorder.sink(), {}, {}, 4, 0);
    if (budget.outcome.stopReason != StopReason::budget || budget.outcome.turns != 4) std::_Exit(6);
    TurnResult aborted;
    endForInterrupt(aborted, 1, recorder.sink(), {}, {}, 0, 0);
    if (aborted.outcome.stopReason != StopReason::aborted || aborted.outcome.turns != 0) std::_Exit(7);
    const auto stops = recorder.of(RunEventKind::stop);
    if (stops.size() != 3) std::_Exit(8);
    if (stops[0].detail != "backgrounded turn=2 calls=2") std::_Exit(9);
    if (stops[1].detail != "budget turn=4 calls=0") std::_Exit(11);
    if (stops[2].detail != "aborted turn=0 calls=0") std::_Exit(12);
  });
  EXPECT_TRUE(child.exitedCleanly()) << child.status;
  const struct {
    const char* line;
    bool present;
  } cases[] = {
      {"background requested before turn 3 \u2192 backgrounding", true},
      {"background requested before turn 2 ", false},
      {"interrupt from UI backend before turn 5: evaluation_budget", true},
      {"interrupt from UI backend before turn 1: user_ctrl_c", true},
      {"before turn 0", false},
      {"before turn 4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child.text.find(c.line) != std::string::npos, c.present) << c.line << "\n" << child.text;
  }
}

}  // namespace
}  // namespace varnell::agent
