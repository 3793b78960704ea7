#include "engine/loop/budget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::budget {
namespace {

struct PriceCase {
  std::string model;
  ModelPrice expected;
};

TEST(BudgetModelPrice, FamilyWordFoundAnywhereIgnoringCase) {
  const PriceCase cases[] = {
      {"duvide-opus-4-6", kOpusPrice},
      {"OPUS", kOpusPrice},
      {"opus", kOpusPrice},
      {"xOpUsx", kOpusPrice},
      {"x-haiku-long-prefix", kHaikuPrice},
      {"some-very-long-vendor-prefix/HAIKU", kHaikuPrice},
      {"haiku-and-opus", kOpusPrice},  // both words: opus wins
      {"opus-haiku", kOpusPrice},
      {"haik", kDefaultPrice},  // four bytes can never hold "haiku"
      {"opu", kDefaultPrice},
      {"abc", kDefaultPrice},
      {"", kDefaultPrice},
      {"sonnet", kDefaultPrice},
      {"op us", kDefaultPrice},
      {"h\xc3\xa4iku", kDefaultPrice},  // only ASCII letters fold
  };
  for (const PriceCase& c : cases) {
    EXPECT_EQ(modelPrice(c.model), c.expected) << c.model;
  }
}

TEST(BudgetResponseCost, AddsEachCountAtItsPrice) {
  double cost = 0;
  addResponseCost(cost, kDefaultPrice, {1000000, 1000000, 0, 0});
  EXPECT_EQ(cost, 18.0);

  // Cache tokens at their own prices, added onto the running cost.
  addResponseCost(cost, kOpusPrice, {0, 0, 2000000, 1000000});
  EXPECT_DOUBLE_EQ(cost, 18.0 + 3.0 + 18.75);

  // No usage changes nothing.
  const double before = cost;
  addResponseCost(cost, kHaikuPrice, {});
  EXPECT_EQ(cost, before);
}

TEST(BudgetReached, CostAtOrAboveAPresentBudget) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(budgetReached(100.0, std::nullopt));
  EXPECT_TRUE(budgetReached(0.0, 0.0));
  EXPECT_TRUE(budgetReached(1.0, 1.0));
  EXPECT_TRUE(budgetReached(1.5, 1.0));
  EXPECT_FALSE(budgetReached(0.9999, 1.0));
  EXPECT_FALSE(budgetReached(nan, 1.0));
  EXPECT_FALSE(budgetReached(1.0, nan));
  EXPECT_FALSE(budgetReached(nan, nan));
}

TEST(BudgetReached, LogShowsBothAmountsWithFourDecimals) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        logBudgetReached(0.0, 0.0);
        logBudgetReached(18.123456, 2.5);
        logBudgetReached(1e20, 0.00004);
      });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("WARN agent]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("cost budget reached: $0.0000 >= $0.0000\n"), std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("cost budget reached: $18.1235 >= $2.5000\n"), std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("cost budget reached: $100000000000000000000.0000 >= $0.0000\n"),
            std::string::npos)
      << child.text;
}

}  // namespace
}  // namespace varnell::budget
