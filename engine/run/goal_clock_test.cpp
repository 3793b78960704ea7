#include "engine/run/goal_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varnell::goal {
namespace {

struct ClockFixture : ::testing::Test {
  Goal goal;
  i128 now = 0;
  int told = 0;
  ActiveTimeClock clock{&goal, [this] { return now; }, [this](const Goal&, std::uint8_t reason) {
                          EXPECT_EQ(reason, 1);
                          ++told;
                        }};

  void SetUp() override {
    goal.present = true;
    goal.id.fill(7);
  }
};

TEST_F(ClockFixture, OverlappingHoldsCountTheCommonTimeOnce) {
  now = 1'000'000'000;
  clock.hold();
  now += 500'000'000;
  clock.hold();  // an inner run
  now += 1'000'000'000;
  EXPECT_EQ(clock.release(), nullptr);
  EXPECT_EQ(goal.timeUsedMs, 0u);
  now += 1'000'000'000;
  EXPECT_EQ(clock.release(), &goal);
  EXPECT_EQ(goal.timeUsedMs, 2500u);
  EXPECT_GT(goal.updatedAtMs, 0);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(clock.release(), nullptr);  // no hold left: nothing happens
  EXPECT_EQ(clock.holds(), 0u);
}

TEST_F(ClockFixture, AGoalNotActiveAtTheFirstHoldOrReplacedGetsNoTime) {
  goal.present = false;
  clock.hold();
  goal.present = true;  // set during the run
  now += 5'000'000'000;
  EXPECT_EQ(clock.release(), nullptr);

  clock.hold();
  goal.id.fill(9);  // replaced by another goal
  now += 5'000'000'000;
  EXPECT_EQ(clock.release(), nullptr);
  EXPECT_EQ(goal.timeUsedMs, 0u);
  EXPECT_EQ(told, 0);
}

TEST_F(ClockFixture, BackwardsClockAddsNothingAndTheSumSaturates) {
  now = 10'000'000'000;
  goal.budgetReached = true;
  clock.hold();
  EXPECT_FALSE(goal.budgetReached);
  now = 1;
  EXPECT_EQ(clock.release(), &goal);
  EXPECT_EQ(goal.timeUsedMs, 0u);

  goal.timeUsedMs = std::numeric_limits<std::uint64_t>::max() - 100;
  clock.hold();
  now += 500'000'000;
  clock.release();
  EXPECT_EQ(goal.timeUsedMs, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace varnell::goal
