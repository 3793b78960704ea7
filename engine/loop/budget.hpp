// The cost of a run: a coarse per-model-family price table (US dollars per
// million tokens), the running cost of the responses of a run, and the test
// against the caller's spending limit. The table estimates by family; it is
// not a billing record.
#pragma once

#include <optional>
#include <string_view>

#include "engine/loop/run_event.hpp"

namespace varnell::budget {

// US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;

  bool operator==(const ModelPrice&) const = default;
};

inline constexpr ModelPrice kOpusPrice{15, 75, 1.5, 18.75};
inline constexpr ModelPrice kHaikuPrice{1, 5, 0.1, 1.25};
inline constexpr ModelPrice kDefaultPrice{3, 15, 0.3, 3.75};

// The price row of a model by its name, letters compared ignoring ASCII case:
// a name containing "opus" gets the opus row (also when it contains "haiku"
// as well), else one containing "haiku" the haiku row, else the default row.
ModelPrice modelPrice(std::string_view model) noexcept;

// Adds the cost of one response's usage to the run cost: input, output,
// cache-read and cache-write tokens, each count as a double divided by one
// million times its price, summed in that order and then added.
void addResponseCost(double& cost, const ModelPrice& price,
                     const agent::events::Usage& usage) noexcept;

// True when a budget is given and the cost has reached it (cost >= budget);
// a cost or budget that is not a number never reaches it.
bool budgetReached(double cost, std::optional<double> budget) noexcept;

// WARN (scope "agent") "cost budget reached: $<cost> >= $<budget>", both in
// fixed-point notation with four digits after the point.
void logBudgetReached(double cost, double budget);

}  // namespace varnell::budget
