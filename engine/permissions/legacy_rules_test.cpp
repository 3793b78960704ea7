#include "engine/permissions/legacy_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/permissions/rules_testing.hpp"

namespace varnell::permissions {
namespace {

using testing::bashArguments;

LegacyRule prefix(std::string text, Decision decision) {
  return {"Bash", std::move(text), std::nullopt, decision};
}

TEST(LegacyRules, CompoundCommandsAndWrappers) {
  LegacyRules rules;
  rules.rules.push_back(prefix("git status", Decision::allow));
  EXPECT_EQ(rules.decide("Bash", bashArguments("git status")), Decision::allow);
  EXPECT_EQ(rules.decide("Bash", bashArguments("git status && rm -rf x")), std::nullopt);
  rules.rules.push_back(prefix("rm", Decision::deny));
  EXPECT_EQ(rules.decide("Bash", bashArguments("git status; rm -rf x")), Decision::deny);

  LegacyRules wrapped;
  wrapped.rules.push_back(prefix("ls", Decision::allow));
  wrapped.rules.push_back(prefix("sudo", Decision::deny));
  EXPECT_EQ(wrapped.decide("Bash", bashArguments("timeout 5 sudo ls")), Decision::deny);
  wrapped.rules.push_back(prefix("timeout", Decision::allow));
  EXPECT_EQ(wrapped.decide("Bash", bashArguments("timeout 5 sudo ls")), Decision::deny);
}

TEST(LegacyRules, UnreadableCommandsMatchConservatively) {
  LegacyRules rules;
  rules.rules.push_back(prefix("ls", Decision::allow));
  EXPECT_EQ(rules.decide("Bash", bashArguments("ls \\q")), std::nullopt);
  EXPECT_EQ(rules.decide("Bash", bashArguments("ls $(rm -rf ~)")), std::nullopt);
  rules.rules.push_back({"Bash", std::nullopt, std::nullopt, Decision::allow});
  EXPECT_EQ(rules.decide("Bash", bashArguments("ls \\q")), Decision::allow);
  LegacyRules strict;
  strict.rules.push_back(prefix("curl", Decision::ask));
  EXPECT_EQ(strict.decide("Bash", bashArguments("echo `curl x`")), Decision::ask);
}

TEST(LegacyRules, PathGlobs) {
  LegacyRules rules;
  rules.rules.push_back({"Write", std::nullopt, std::string("src/**"), Decision::allow});
  rules.rules.push_back({"Edit", std::nullopt, std::string("*.md"), Decision::ask});
  EXPECT_EQ(rules.decide("Write", R"({"file_path":"src/a/b.c"})"), Decision::allow);
  EXPECT_EQ(rules.decide("Write", R"({"file_path":"src/../etc/x"})"), std::nullopt);
  EXPECT_EQ(rules.decide("Edit", R"({"file_path":"a/b.md"})"), std::nullopt);
  EXPECT_EQ(rules.decide("Edit", R"({"path":"b.md"})"), Decision::ask);
  EXPECT_TRUE(globMatch("a?c", "abc"));
  EXPECT_FALSE(globMatch("a?c", "a/c"));
}

}  // namespace
}  // namespace varnell::permissions
