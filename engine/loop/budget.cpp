#include "engine/loop/budget.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>

#include "engine/base/log.hpp"

namespace varnell::budget {
namespace {

constexpr char foldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` contains the lowercase `word`, ASCII letters of `text`
// folded to lowercase.
bool containsFolded(std::string_view text, std::string_view word) noexcept {
  if (text.size() < word.size()) return false;
  for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < word.size() && foldAscii(text[start + i]) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

constexpr double kTokensPerUnit = 1000000.0;

// The largest double in fixed notation with four decimals is 309 digits, the
// point and four more; a sign makes 315.
constexpr std::size_t kAmountBufferSize = 320;

std::string_view formatAmount(std::array<char, kAmountBufferSize>& buffer, double value) noexcept {
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 4);
  if (error != std::errc()) return "?";
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace

ModelPrice modelPrice(std::string_view model) noexcept {
  if (containsFolded(model, "opus")) return kOpusPrice;
  if (containsFolded(model, "haiku")) return kHaikuPrice;
  return kDefaultPrice;
}

void addResponseCost(double& cost, const ModelPrice& price, const agent::events::Usage& usage) noexcept {
  const double response =
      static_cast<double>(usage.inputTokens) / kTokensPerUnit * price.input +
      static_cast<double>(usage.outputTokens) / kTokensPerUnit * price.output +
      static_cast<double>(usage.cacheReadTokens) / kTokensPerUnit * price.cacheRead +
      static_cast<double>(usage.cacheCreationTokens) / kTokensPerUnit * price.cacheWrite;
  cost += response;
}

bool budgetReached(double cost, std::optional<double> budget) noexcept {
  // Comparisons with NaN are false, so neither a NaN cost nor a NaN budget
  // ever ends a run.
  return budget.has_value() && cost >= *budget;
}

void logBudgetReached(double cost, double budget) {
  if (!util::log::enabled(util::log::Level::warn, "agent")) return;
  std::array<char, kAmountBufferSize> costText;
  std::array<char, kAmountBufferSize> budgetText;
  util::log::warn("agent", "cost budget reached: $", formatAmount(costText, cost), " >= $",
                  formatAmount(budgetText, budget));
}

}  // namespace varnell::budget
