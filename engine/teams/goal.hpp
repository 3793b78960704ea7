// The session's goal slot: the objective the agent works towards across
// runs, with its status, token budget and the time spent on it. The goal
// operations set, update and clear it; the goal clock adds the time runs
// spend on it; checkpoints carry it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace varnell::goal {

// 24 lowercase hexadecimal characters.
using GoalId = std::array<std::uint8_t, 24>;

enum class GoalStatus : std::uint8_t {
  active = 0,
  paused = 1,
  blocked = 2,
  usageLimited = 3,
  budgetLimited = 4,
  complete = 5,
};

struct Goal {
  bool present = false;  // the session has a goal
  GoalId id{};
  std::string objective;  // UTF-8
  std::uint8_t status = 0;  // low three bits: a GoalStatus
  std::optional<std::uint64_t> tokenBudget;
  std::uint64_t tokensUsed = 0;
  std::uint64_t timeUsedMs = 0;
  std::int64_t createdAtMs = 0;  // Unix milliseconds
  std::int64_t updatedAtMs = 0;
  // Set while a goal clock hold is open and the token budget ran out.
  bool budgetReached = false;
};

}  // namespace varnell::goal
