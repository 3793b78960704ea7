// The goal's active-time clock: every agent invocation holds it for the
// length of its run, and the time from the first hold to the last release
// is added to the session goal's used time once, however many runs overlap.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/base/int128.hpp"
#include "engine/teams/goal.hpp"

namespace varnell::goal {

class ActiveTimeClock {
 public:
  using Clock = std::function<i128()>;  // nanoseconds
  // Told with reason 1 when a release added time to the goal.
  using Listener = std::function<void(const Goal& goal, std::uint8_t reason)>;

  // `goal` is the session's goal slot and outlives the clock; an empty
  // `clock` reads the monotonic clock.
  ActiveTimeClock(Goal* goal, Clock clock = {}, Listener listener = {});

  // Takes one hold. The first one records the goal that is active now (if
  // any), the start time, and clears the goal's budget-reached mark.
  void hold();
  // Drops one hold. The last one adds the elapsed milliseconds (0 when the
  // clock went backwards; saturating) to the goal recorded at the first hold
  // when it is still the session's goal, stamps its update time and answers
  // it; otherwise null. A release without a hold answers null.
  const Goal* release();

  std::uint32_t holds() const;

 private:
  mutable std::mutex mutex_;
  Goal* goal_;
  Clock clock_;
  Listener listener_;
  i128 start_ = 0;
  std::uint32_t holds_ = 0;
  GoalId heldId_{};
  bool idHeld_ = false;
};

}  // namespace varnell::goal
