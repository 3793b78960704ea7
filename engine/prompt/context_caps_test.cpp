#include "engine/prompt/context_caps.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace varnell::context_caps {
namespace {

// The table is process-wide: every test leaves it empty.
class ContextCapsTable : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard lock(capsMutex());
    while (!entries().empty()) removeEntry(entries().front());
  }
};

std::vector<std::string> models() {
  std::vector<std::string> out;
  for (const CapEntry& e : entries()) out.emplace_back(e.model());
  return out;
}

TEST_F(ContextCapsTable, FindsByExactEndpointAndCaselessModel) {
  std::lock_guard lock(capsMutex());
  load();
  CapEntry* first = insertEntry("https://a.test", "Model-X");
  CapEntry* second = insertEntry("https://a.test", "model-x");  // no duplicate check
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(findEntry("https://a.test", "MODEL-X"), first);  // the first match
  EXPECT_EQ(findEntry("https://A.test", "Model-X"), nullptr);
  EXPECT_EQ(findEntry("https://a.test/", "Model-X"), nullptr);
  EXPECT_EQ(findEntry("https://a.test", "Model-X2"), nullptr);
  EXPECT_EQ(findEntry("https://a.test", ""), nullptr);
  // Only ASCII letters fold.
  ASSERT_NE(insertEntry("", "\xc3\x84"), nullptr);
  EXPECT_EQ(findEntry("", "\xc3\xa4"), nullptr);
  EXPECT_NE(findEntry("", "\xc3\x84"), nullptr);
}

TEST_F(ContextCapsTable, RefusesKeysThatDoNotFit) {
  std::lock_guard lock(capsMutex());
  EXPECT_EQ(insertEntry("e", ""), nullptr);
  EXPECT_EQ(insertEntry(std::string(257, 'e'), "m"), nullptr);
  EXPECT_EQ(insertEntry("e", std::string(257, 'm')), nullptr);
  CapEntry* longest = insertEntry(std::string(256, 'e'), std::string(256, 'm'));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->endpoint(), std::string(256, 'e'));
  EXPECT_EQ(longest->model(), std::string(256, 'm'));
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ContextCapsTable, FullTableEvictsTheOldestAndKeepsTheOrder) {
  std::lock_guard lock(capsMutex());
  for (int i = 0; i < 32; ++i) {
    CapEntry* e = insertEntry("e", "m" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    e->learnedAtMs = 100 + i;
    e->observedInputCapPresent = true;
  }
  entries()[5].learnedAtMs = -1;  // the oldest
  entries()[9].learnedAtMs = -1;  // as old, but later
  ASSERT_NE(insertEntry("e", "new"), nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) {
    if (i != 5) expected.push_back("m" + std::to_string(i));
  }
  expected.push_back("new");
  EXPECT_EQ(models(), expected);
  EXPECT_EQ(findEntry("e", "new")->learnedAtMs, 0);
  EXPECT_FALSE(findEntry("e", "new")->observedInputCapPresent);

  // Removing moves the later entries up.
  removeEntry(*findEntry("e", "m9"));
  EXPECT_EQ(entries().size(), 31u);
  EXPECT_EQ(entries()[8].model(), "m10");
}

TEST_F(ContextCapsTable, LookupReportsOnlyAServerLimit) {
  {
    std::lock_guard lock(capsMutex());
    CapEntry* observed = insertEntry("e", "observed-only");
    observed->observedInputCap = 5000;
    observed->observedInputCapPresent = true;
    CapEntry* server = insertEntry("e", "server");
    server->serverLimit = 100000;
    server->serverLimitKind = LimitKind::total;
    server->serverInputCap = 68000;
    server->serverLimitPresent = true;
    server->observedInputCap = 1000;
    server->observedInputCapPresent = true;
  }
  EXPECT_EQ(lookupLearnedCap("e", "observed-only"), std::nullopt);
  EXPECT_EQ(lookupLearnedCap("e", "SERVER"), (LearnedCap{100000, LimitKind::total}));
  EXPECT_EQ(lookupLearnedCap("other", "server"), std::nullopt);
  EXPECT_EQ(lookupLearnedCap("e", "missing"), std::nullopt);
}

}  // namespace
}  // namespace varnell::context_caps
