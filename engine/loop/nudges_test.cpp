#include "engine/loop/nudges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::agent {
namespace {

constexpr i128 kMs = 1000000;

TEST(ProgressUpdateDue, DecisionsRoundsAndInterval) {
  struct Case {
    std::uint8_t decisions;
    std::uint32_t silentRounds;
    i128 lastNs;
    std::uint64_t intervalMs;
    i128 nowNs;
    bool due;
  };
  const std::vector<Case> cases = {
      {0, 3, 0, 10000, 10000 * kMs, true},
      {0, 3, 0, 10000, 10000 * kMs - 1, false},  // 9999.999 ms: not yet
      {1, 5, 0, 10000, 20000 * kMs, true},
      {2, 5, 0, 10000, 20000 * kMs, false},  // two decisions taken already
      {0, 2, 0, 10000, 20000 * kMs, false},  // below the threshold
      {0, 3, 5000 * kMs, 0, 5000 * kMs, true},   // clock not past: only interval 0
      {0, 3, 5000 * kMs, 1, 5000 * kMs, false},
      {0, 3, 5000 * kMs, 1, 4000 * kMs, false},
      {0, 3, 5000 * kMs, 0, 4000 * kMs, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ProgressUpdateState record;
    record.decisions = c.decisions;
    record.silentRounds = c.silentRounds;
    record.lastUpdate = c.lastNs;
    EXPECT_EQ(progressUpdateDue(record, c.intervalMs, 3, c.nowNs), c.due) << "case " << i;
  }
}

TEST(NudgeTexts, CarryTheCount) {
  EXPECT_EQ(*progressUpdateText(7),
            "[progress update]\n7 tool rounds in a row have gone by without a word to the user. "
            "In this same reply, first give one or two sentences of progress — the stage you are "
            "at, what you found, what you will do next (task facts, not private reasoning, no tool "
            "output) — then go on with the task without stopping: the next tool call, or the "
            "final answer if nothing is left to do.");
  EXPECT_EQ(*deliveryCadenceFirstText(20),
            "[delivery cadence]\nYou have made 20 tool calls in this run without creating or "
            "changing any file. If this task expects a written result (a file, a patch, a "
            "report), write its first version now from the evidence you already have, then keep "
            "improving it in place: a partial result on disk is worth more than a complete one "
            "that is never written. If the task expects only an answer, write your current best "
            "answer and its evidence into a notes file or your task ledger before continuing.");
  EXPECT_EQ(*deliveryCadenceSecondText(4294967295u),
            "[delivery cadence]\n4294967295 tool calls in this run and still no file created or "
            "changed. Stop widening the search. Commit to your strongest candidate: write the "
            "deliverable now with the evidence you have, mark what remains unverified, and only "
            "then continue investigating if anything is left.");
}

TEST(NudgeLog, OneLinePerStatement) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        logProgressNudge(2);
        logProgressObserve(1, 4);
        logDeliveryCadenceObserve(1, 40);
        logDeliveryCadenceNudge(2, 80);
        boundaryLog::goalWrapUp(3);
        boundaryLog::abortedAdoptingHostInput(4);
        boundaryLog::jobNotificationDelivered("job000000001,job000000002", 5);
        boundaryLog::jobNotificationSkipped(Error::OutOfMemory);
        boundaryLog::jobNotificationDropped(Error::OutOfMemory);
        boundaryLog::monitorNotificationDelivered(6);
        boundaryLog::monitorNotificationSkipped(Error::PathTooLong);
        boundaryLog::monitorNotificationDropped(Error::SeekFailed);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{
                "progress update nudge 2/2",
                "progress update observe decision 1/2 silent_rounds=4",
                "delivery cadence observe level=1 exploration_calls=40",
                "delivery cadence nudge 2/2 exploration_calls=80",
                "goal budget used up; wrap-up notice before turn 3",
                "aborted while adopting host input before turn 4",
                "job notification delivered ids=job000000001,job000000002 turn=5",
                "job notification skipped: OutOfMemory",
                "job notification skipped: OutOfMemory (events dropped)",
                "monitor notification delivered turn=6",
                "monitor notification skipped: PathTooLong",
                "monitor notification skipped: SeekFailed (events dropped)",
            }));
  EXPECT_NE(child.text.find("[WARN agent]"), std::string::npos) << child.text;
}

}  // namespace
}  // namespace varnell::agent
