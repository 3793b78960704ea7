#include "engine/rules/project_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::project_rules {
namespace {

using testing::TempDir;
using testing::writeText;

const std::string kSha(64, 'a');

TEST(ProjectRulesKernelConfig, CheckerSettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<Error> error;
    std::uint32_t timeoutMs = kDefaultKernelTimeoutMs;
  };
  const std::string path(kKernelPathVariable);
  const std::string sha(kKernelSha256Variable);
  const std::string timeout(kKernelTimeoutVariable);
  const Case cases[] = {
      {"neither set", {}, Error::ProjectKernelConfigurationMissing},
      {"only the path", {{path, "/k"}}, Error::ProjectKernelConfigurationInvalid},
      {"only the digest", {{sha, kSha}}, Error::ProjectKernelConfigurationInvalid},
      {"relative path", {{path, "k"}, {sha, kSha}}, Error::ProjectKernelConfigurationInvalid},
      {"empty path", {{path, ""}, {sha, kSha}}, Error::ProjectKernelConfigurationInvalid},
      {"upper-case digest", {{path, "/k"}, {sha, std::string(64, 'A')}}, Error::ProjectKernelConfigurationInvalid},
      {"short digest", {{path, "/k"}, {sha, std::string(63, 'a')}}, Error::ProjectKernelConfigurationInvalid},
      {"default timeout", {{path, "/k"}, {sha, kSha}}, std::nullopt, 5000},
      {"lowest timeout", {{path, "/k"}, {sha, kSha}, {timeout, "100"}}, std::nullopt, 100},
      {"highest timeout", {{path, "/k"}, {sha, kSha}, {timeout, "30000"}}, std::nullopt, 30000},
      {"timeout too low", {{path, "/k"}, {sha, kSha}, {timeout, "99"}}, Error::ProjectKernelConfigurationInvalid},
      {"timeout too high", {{path, "/k"}, {sha, kSha}, {timeout, "30001"}}, Error::ProjectKernelConfigurationInvalid},
      {"empty timeout", {{path, "/k"}, {sha, kSha}, {timeout, ""}}, Error::ProjectKernelConfigurationInvalid},
      {"timeout with a sign", {{path, "/k"}, {sha, kSha}, {timeout, "+500"}}, Error::ProjectKernelConfigurationInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const std::map<std::string, std::string>* current = nullptr;
    current = &c.env;
    auto config = readKernelConfig([](const char* name) -> const char* {
      auto found = current->find(name);
      return found == current->end() ? nullptr : found->second.c_str();
    });
    if (c.error) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), *c.error);
    } else {
      ASSERT_TRUE(config.has_value()) << errorName(config.error());
      EXPECT_EQ(config->path, "/k");
      EXPECT_EQ(digest::view(config->sha256), kSha);
      EXPECT_EQ(config->timeoutMs, c.timeoutMs);
    }
  }
}

TEST(ProjectRulesPaths, ParentFolderAndProjectIdentity) {
  EXPECT_EQ(parentDirectory("/a/b"), "/a");
  EXPECT_EQ(parentDirectory("/a/b/"), "/a");
  EXPECT_EQ(parentDirectory("/a"), "/");
  EXPECT_EQ(parentDirectory("a/b"), "a");
  EXPECT_EQ(parentDirectory("/"), std::nullopt);
  EXPECT_EQ(parentDirectory("state"), std::nullopt);
  EXPECT_EQ(parentDirectory(""), std::nullopt);
  EXPECT_EQ(digest::view(projectIdentity("/w")), "d20908c0621619f0b59f6d4bb37c46eb5bab90c1942a1656210adba2efd2a4ea");
}

class ProjectRulesGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(state.c_str(), 0700);
    ::mkdir(rules.c_str(), 0700);
    ::setenv(std::string(kKernelPathVariable).c_str(), "/opt/kernel", 1);
    ::setenv(std::string(kKernelSha256Variable).c_str(), kSha.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(std::string(kKernelPathVariable).c_str());
    ::unsetenv(std::string(kKernelSha256Variable).c_str());
  }

  TempDir root;
  std::string state = root / "state";
  std::string rules = root / "project-rules";
  std::string pointer = rules + "/active.json";
};

TEST_F(ProjectRulesGate, NoActivePointerMeansNoGateWhateverTheEnvironment) {
  ::unsetenv(std::string(kKernelPathVariable).c_str());
  auto gate = Gate::load(state, "/w", nullptr);
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(*gate, nullptr);

  auto noParent = Gate::load("state", "/w", nullptr);
  ASSERT_FALSE(noParent.has_value());
  EXPECT_EQ(noParent.error(), Error::InvalidSessionDirectory);
}

TEST_F(ProjectRulesGate, LinkThatLeadsNowhereCountsAsActiveRules) {
  ASSERT_EQ(::symlink((rules + "/missing.json").c_str(), pointer.c_str()), 0);
  auto refused = Gate::load(state, "/w", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::InvalidActivePointer);

  ::unsetenv(std::string(kKernelSha256Variable).c_str());
  ::unsetenv(std::string(kKernelPathVariable).c_str());
  auto missing = Gate::load(state, "/w", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::ProjectKernelConfigurationMissing);
}

TEST_F(ProjectRulesGate, GatePinsTheActivePointer) {
  writeText(pointer, "{\"revision\":1}");
  std::atomic<std::uint8_t> abortFlag{0};
  auto gate = Gate::load(state + "/", "/w", &abortFlag);
  ASSERT_TRUE(gate.has_value()) << errorName(gate.error());
  ASSERT_NE(*gate, nullptr);
  const Gate& loaded = **gate;
  EXPECT_EQ(loaded.rulesDirectory(), rules);
  EXPECT_EQ(loaded.bundleSha256(), digest::sha256Hex("{\"revision\":1}"));
  EXPECT_EQ(digest::view(loaded.projectSha256()), digest::view(projectIdentity("/w")));
  EXPECT_FALSE(loaded.abortRequested());
  abortFlag.store(1);
  EXPECT_TRUE(loaded.abortRequested());

  EXPECT_TRUE(loaded.checkPinnedBundle().has_value());
  writeText(pointer, "{\"revision\":2}");
  EXPECT_EQ(loaded.checkPinnedBundle().error(), Error::ActiveBundleChangedDuringRun);
  ::unlink(pointer.c_str());
  EXPECT_EQ(loaded.checkPinnedBundle().error(), Error::ActivePointerDisappeared);
}

}  // namespace
}  // namespace varnell::project_rules
