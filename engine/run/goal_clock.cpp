#include "engine/run/goal_clock.hpp"

#include <limits>

#include "engine/base/clock.hpp"

namespace varnell::goal {

ActiveTimeClock::ActiveTimeClock(Goal* goal, Clock clock, Listener listener)
    : goal_(goal), clock_(std::move(clock)), listener_(std::move(listener)) {
  if (!clock_) clock_ = [] { return clock::monotonicNanos(); };
}

void ActiveTimeClock::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (++holds_ != 1) return;
  if (goal_ != nullptr && goal_->present && goal_->status == 0) {
    heldId_ = goal_->id;
    idHeld_ = true;
  } else {
    heldId_ = {};
    idHeld_ = false;
  }
  start_ = clock_();
  if (goal_ != nullptr) goal_->budgetReached = false;
}

const Goal* ActiveTimeClock::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holds_ == 0) return nullptr;
  if (--holds_ != 0) return nullptr;
  const Goal* result = nullptr;
  if (idHeld_ && goal_ != nullptr && goal_->present && goal_->id == heldId_) {
    const i128 elapsed = clock_() - start_;
    const u128 millis = elapsed > 0 ? static_cast<u128>(elapsed / 1000000) : 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const u128 sum = static_cast<u128>(goal_->timeUsedMs) + millis;
    goal_->timeUsedMs = sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
    goal_->updatedAtMs = clock::wallMillis();
    if (listener_) listener_(*goal_, 1);
    result = goal_;
  }
  heldId_ = {};
  idHeld_ = false;
  return result;
}

std::uint32_t ActiveTimeClock::holds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds_;
}

}  // namespace varnell::goal
