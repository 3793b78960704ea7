// The session snapshot and the state-change budget.
#include "engine/run/checkpoint/snapshot.hpp"

#include <gtest/gtest.h>

#include "engine/run/checkpoint/checkpoint_testing.hpp"

namespace varnell::checkpoint {
namespace {

using testing::FakeSession;

// A budget whose reserve is 93 bytes: model reserve 1, call overhead 1,
// marker reserve 91.
BudgetConfig tightBudget(std::uint64_t hard) { return BudgetConfig{hard, 225, 1, 1, 1, 1, 1, 1, 91}; }

TEST(SessionSnapshot, MeasuresWhatAnExportWouldWrite) {
  FakeSession s;
  s.model = "m";
  auto fresh = SessionSnapshot::capture(s);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->totalBytes, 321u);
  EXPECT_EQ(fresh->messageCount, 0u);
  EXPECT_FALSE(s.inspecting);
  EXPECT_FALSE(s.lastInspectionForExport);  // running jobs do not matter here

  s.conversation.appendText(conversation::Role::user, "abc");
  s.conversation.appendText(conversation::Role::assistant, "de");
  auto two = SessionSnapshot::capture(s);
  EXPECT_EQ(two->messageCount, 2u);
  EXPECT_EQ(two->messageBytes, (5u + 1 + 8 + 3) + (5u + 1 + 8 + 2));
  EXPECT_EQ(two->totalBytes, 321u + two->messageBytes);

  // Generation + 1 saturates instead of wrapping to the refused 0.
  s.generation = ~std::uint64_t{0};
  EXPECT_TRUE(SessionSnapshot::capture(s).has_value());
}

TEST(SessionSnapshot, FailuresGiveTheSessionBack) {
  FakeSession busy;
  busy.inspectionRefusal = Error::SessionBusy;
  EXPECT_EQ(SessionSnapshot::capture(busy).error(), Error::SessionBusy);
  FakeSession closed;
  closed.inspectionRefusal = Error::InvalidSessionState;
  EXPECT_EQ(SessionSnapshot::capture(closed).error(), Error::InvalidSessionState);

  FakeSession internal;
  internal.mode = 7;
  EXPECT_EQ(SessionSnapshot::capture(internal).error(), Error::Corrupt);
  EXPECT_FALSE(internal.inspecting);
  FakeSession overHard;
  overHard.budget = tightBudget(300);
  EXPECT_EQ(SessionSnapshot::capture(overHard).error(), Error::ResourceLimit);
  EXPECT_FALSE(overHard.inspecting);
  // A compaction recorded as the last operation whose id is no longer the
  // last compact id falls back to the run.
  FakeSession stale;
  stale.lastRunId = 4;
  stale.lastCompactId = 9;
  stale.operationKind = 2;
  stale.operationId = 8;
  EXPECT_TRUE(SessionSnapshot::capture(stale).has_value());
}

TEST(StateChangeBudget, TheReserveMustStillFit) {
  FakeSession s;
  s.model = "m";  // 321 bytes now
  s.budget = tightBudget(321 + 10 + 93);
  // Projected 331 + reserve 93 = hard: accepted.
  auto exact = checkStateChangeBudget(s, 1, 11);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, 331u);
  EXPECT_FALSE(s.requiredBytes.has_value());
  // One byte more: refused, the projection recorded.
  auto over = checkStateChangeBudget(s, 1, 12);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::CheckpointBudgetRequired);
  EXPECT_EQ(s.requiredBytes, 332u);
  // The soft limit plays no part.
  s.budget.softBytes = 225;
  EXPECT_TRUE(checkStateChangeBudget(s, 96, 96));
  // Clearing a part (new bytes 0) and adding a first one (old bytes 0).
  EXPECT_EQ(checkStateChangeBudget(s, 96, 0).value(), 225u);
  EXPECT_EQ(checkStateChangeBudget(s, 0, 10).value(), 331u);
  EXPECT_FALSE(s.inspecting);
}

TEST(StateChangeBudget, Refusals) {
  FakeSession s;
  s.model = "m";
  s.budget = tightBudget(4096);
  EXPECT_EQ(checkStateChangeBudget(s, 322, 0).error(), Error::InvalidSessionState);
  EXPECT_EQ(checkStateChangeBudget(s, 0, ~std::uint64_t{0}).error(), Error::ResourceLimit);
  EXPECT_EQ(checkStateChangeBudget(s, 0, ~std::uint64_t{0} - 400).error(), Error::ResourceLimit);

  FakeSession invalid;
  invalid.budget = tightBudget(4096);
  invalid.budget.markerReserveBytes = 90;
  EXPECT_EQ(checkStateChangeBudget(invalid, 0, 0).error(), Error::InvalidProfile);

  // A session already above its hard bytes refuses every change, even one
  // that would make it smaller.
  FakeSession above;
  above.budget = tightBudget(300);
  EXPECT_EQ(checkStateChangeBudget(above, 96, 0).error(), Error::ResourceLimit);
  EXPECT_FALSE(above.requiredBytes.has_value());

  FakeSession busy;
  busy.inspectionRefusal = Error::SessionBusy;
  EXPECT_EQ(checkStateChangeBudget(busy, 0, 0).error(), Error::SessionBusy);
}

}  // namespace
}  // namespace varnell::checkpoint
