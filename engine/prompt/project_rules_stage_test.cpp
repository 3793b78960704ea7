#include "engine/prompt/project_rules_stage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/prompt/run_journal_stage.hpp"
#include "engine/rules/project_rules.hpp"
#include "engine/run/journal_replay.hpp"

namespace varnell::prompt {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr std::string_view kSession = "fedcba9876543210fedcba98";

// The stop reason of the journal's last line, when it is a run_finished.
std::string lastStopReason(const std::string& directory) {
  std::string text = readText(directory + "/" + std::string(journal::kJournalFileName));
  text.pop_back();
  auto parsed = tools::parseCanonicalJson(std::string_view(text).substr(text.rfind('\n') + 1));
  if (!parsed) return "<unreadable>";
  const tools::CanonicalValue* event = journal::member(parsed->root, "event");
  const tools::CanonicalValue* finished = event ? journal::member(*event, "run_finished") : nullptr;
  const tools::CanonicalValue* reason = finished ? journal::member(*finished, "stop_reason") : nullptr;
  return reason ? reason->text : "<still running>";
}

struct Case {
  const char* name;
  bool activeRules = false;
  bool projectRules = true;
  bool checkerConfigured = true;
  std::size_t runningJobs = 0;  // null registry when SIZE_MAX
  std::string teamName;
  std::optional<Error> error;
  bool gate = false;
  std::string stopReason;  // of the journal's last line
};

TEST(ProjectRulesStage, GateAndDetachedWorkers) {
  const std::size_t kNoRegistry = SIZE_MAX;
  const Case cases[] = {
      {"switch off: no gate, jobs do not matter", true, false, true, 3, "", std::nullopt, false, "<still running>"},
      {"no active.json: no gate, jobs and team do not matter", false, true, true, 2, "crew", std::nullopt, false,
       "<still running>"},
      {"gated, running job of the session", true, true, true, 1, "", Error::ProjectRulesRequireDetachedWorkersIdle,
       false, "ProjectRulesRequireDetachedWorkersIdle"},
      {"gated, named team without jobs", true, true, true, kNoRegistry, "crew",
       Error::ProjectRulesRequireDetachedWorkersIdle, false, "ProjectRulesRequireDetachedWorkersIdle"},
      {"gated and idle", true, true, true, 0, "", std::nullopt, true, "<still running>"},
      {"gated, no registry, unnamed team", true, true, true, kNoRegistry, "", std::nullopt, true, "<still running>"},
      {"active rules without a checker", true, true, false, 0, "", Error::ProjectKernelConfigurationMissing, false,
       "project_gate_load_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string state = root / "state";
    ::mkdir(state.c_str(), 0700);
    if (c.activeRules) {
      ::mkdir((root / "project-rules").c_str(), 0700);
      writeText(root / "project-rules/active.json", "{\"revision\":1}\n");
    }
    if (c.checkerConfigured) {
      ::setenv(std::string(project_rules::kKernelPathVariable).c_str(), "/opt/kernel", 1);
      ::setenv(std::string(project_rules::kKernelSha256Variable).c_str(), std::string(64, 'e').c_str(), 1);
    } else {
      ::unsetenv(std::string(project_rules::kKernelPathVariable).c_str());
      ::unsetenv(std::string(project_rules::kKernelSha256Variable).c_str());
    }

    auto opened = openRunJournal(state, false, kSession, SystemPrompt{});
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<journal::RunJournal> handle = std::move(opened->journal);
    std::atomic<std::uint8_t> abortFlag{0};
    std::vector<std::string> askedFor;
    ProjectRulesStageInput input;
    input.projectRules = c.projectRules;
    input.workspaceRoot = "/work/project";
    input.sessionId = kSession;
    input.abortRequested = &abortFlag;
    input.teamName = c.teamName;
    if (c.runningJobs != kNoRegistry) {
      input.runningOwnedJobs = [&](std::string_view sessionId) {
        askedFor.emplace_back(sessionId);
        return c.runningJobs;
      };
    }

    auto passed = applyProjectRulesGate(handle, input);
    if (c.error) {
      ASSERT_FALSE(passed.has_value());
      EXPECT_EQ(passed.error(), *c.error);
      EXPECT_EQ(handle, nullptr);
      // The end is recorded and the lease let go; a refused gated run's
      // outcome is published first.
      std::vector<std::string> files = listDir(state);
      EXPECT_EQ(std::count(files.begin(), files.end(), std::string(journal::kLockFileName)), 0);
      const bool published = std::any_of(files.begin(), files.end(), [](const std::string& file) {
        return file.starts_with(project_rules::kObservationFilePrefix);
      });
      EXPECT_EQ(published, c.error == Error::ProjectRulesRequireDetachedWorkersIdle);
    } else {
      ASSERT_TRUE(passed.has_value()) << errorName(passed.error());
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(handle->rules_gate != nullptr, c.gate);
    }
    EXPECT_EQ(lastStopReason(state), c.stopReason);
    if (c.runningJobs != kNoRegistry && c.error != Error::ProjectKernelConfigurationMissing) {
      EXPECT_EQ(askedFor, std::vector<std::string>{std::string(kSession)});
    }
  }
  ::unsetenv(std::string(project_rules::kKernelPathVariable).c_str());
  ::unsetenv(std::string(project_rules::kKernelSha256Variable).c_str());
}

}  // namespace
}  // namespace varnell::prompt
