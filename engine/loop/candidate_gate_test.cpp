#include "engine/loop/candidate_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/candidate_gate_testing.hpp"
#include "engine/loop/event_recorder_testing.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

TEST(GateAttempt, CommittedAttemptIsReleasedOnceWithZeroReason) {
  FakeGate fake;
  GateAttempt attempt(fake.gate(), AttemptKey{3, 7});
  attempt.begin();
  EXPECT_TRUE(attempt.armed());
  EXPECT_FALSE(attempt.rejects(Chunk{Chunk::Kind::text, "hello", {}, {}, {}}));
  EXPECT_FALSE(attempt.refusesCommit());
  attempt.release(ReleaseReason::committed());
  attempt.release(ReleaseReason::other());  // already disarmed
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"begin 3/7", "chunk hello", "commit", "release 0,0"}));
}

TEST(GateAttempt, WithoutAGateNothingIsAskedOrRefused) {
  GateAttempt attempt(CandidateGate{}, AttemptKey{1, 1});
  attempt.begin();
  EXPECT_FALSE(attempt.armed());
  EXPECT_FALSE(attempt.rejects(Chunk{}));
  EXPECT_FALSE(attempt.refusesCommit());
}

TEST(StopForBudget, ReleasesTheArmedAttemptAndEndsWithBudget) {
  FakeGate fake;
  fake.rejectText = true;
  EventRecorder recorder;
  GateAttempt attempt(fake.gate(), AttemptKey{2, 5});
  attempt.begin();
  ASSERT_TRUE(attempt.rejects(Chunk{Chunk::Kind::text, "partial", {}, {}, {}}));
  TurnResult result;
  stopForBudget(result, recorder.sink(), RunIds{}, RunIdentity{}, 2, 4, attempt);

  EXPECT_EQ(fake.calls.back(), "release 1,2");
  EXPECT_FALSE(attempt.armed());
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].kind, RunEventKind::gateNotice);
  EXPECT_EQ(recorder.events[0].detail, "turn=2 value=4");
  EXPECT_EQ(recorder.events[1].detail, "budget turn=2 calls=4");
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, StopReason::budget);
  EXPECT_EQ(result.error, Error::None);
}

}  // namespace
}  // namespace varnell::agent
