#include "engine/run/run_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/rules/project_rules.hpp"
#include "engine/run/journal_replay.hpp"

namespace varnell::journal {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using tools::CanonicalValue;

constexpr std::string_view kSession = "89abcdef0123456789abcdef";
const std::string kKernelSha(64, 'c');

// Sets or unsets a variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A project folder with a session state folder and, when asked, active rules.
struct Project {
  TempDir root;
  std::string state = root / "state";
  std::string rules = root / "project-rules";

  explicit Project(bool activeRules) {
    ::mkdir(state.c_str(), 0700);
    if (activeRules) {
      ::mkdir(rules.c_str(), 0700);
      writeText(rules + "/active.json", "{\"revision\":1}\n");
    }
  }
};

std::unique_ptr<RunJournal> openHandle(const std::string& directory) {
  RunStart start;
  start.prompt_present = true;
  auto handle = RunJournal::open(directory, kSession, start);
  EXPECT_TRUE(handle.has_value()) << errorName(handle.error());
  return handle ? std::move(*handle) : nullptr;
}

// The "event" member of the journal's last line.
CanonicalValue lastEvent(const std::string& directory) {
  std::string text = readText(directory + "/" + std::string(kJournalFileName));
  text.pop_back();
  std::string_view last = std::string_view(text).substr(text.rfind('\n') + 1);
  auto parsed = tools::parseCanonicalJson(last);
  EXPECT_TRUE(parsed.has_value());
  const CanonicalValue* event = parsed ? member(parsed->root, "event") : nullptr;
  return event != nullptr ? *event : CanonicalValue{};
}

std::string stopReasonOf(const CanonicalValue& event) {
  const CanonicalValue* finished = member(event, "run_finished");
  const CanonicalValue* reason = finished != nullptr ? member(*finished, "stop_reason") : nullptr;
  return reason != nullptr ? reason->text : "<none>";
}

TEST(RunJournalHandleTest, HandleRecordsObservationsAndItsEnd) {
  Project project(false);
  auto handle = openHandle(project.state);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->directory(), project.state);
  EXPECT_FALSE(handle->rules_gate);

  EXPECT_TRUE(writeObservation(*handle, "{\"check_gate\":{\"schema_version\":\"quillmarks-check-gate-v1\"}}"));
  EXPECT_FALSE(writeObservation(*handle, "{\"check_gate\":"));
  ASSERT_TRUE(project_rules::finishRunWithOutcome(*handle, "max_turns"));
  EXPECT_EQ(stopReasonOf(lastEvent(project.state)), "max_turns");
  EXPECT_FALSE(writeObservation(*handle, "{\"check_gate\":{}}"));
  EXPECT_EQ(project_rules::finishRunWithOutcome(*handle, "end_turn").error(), Error::RunAlreadyFinished);
  EXPECT_FALSE(handle->rule_impact_present);
  EXPECT_EQ(listDir(project.state), std::vector<std::string>{std::string(kJournalFileName)});
}

TEST(RunJournalHandleTest, GatedRunPublishesItsObservationBeforeReleasingTheLease) {
  Project project(true);
  ScopedEnv path(project_rules::kKernelPathVariable.data(), "/opt/kernel");
  ScopedEnv sha(project_rules::kKernelSha256Variable.data(), kKernelSha.c_str());
  ScopedEnv timeout(project_rules::kKernelTimeoutVariable.data(), nullptr);
  std::atomic<std::uint8_t> abortFlag{0};
  auto handle = openHandle(project.state);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(project_rules::loadGate(*handle, "/work/project", &abortFlag));
  ASSERT_TRUE(handle->rules_gate);
  EXPECT_EQ(handle->rules_gate->kernel().timeoutMs, project_rules::kDefaultKernelTimeoutMs);
  const std::string runId(handle->journal().runId());

  ASSERT_TRUE(project_rules::finishRunWithOutcome(*handle, "end_turn"));
  ASSERT_TRUE(handle->rule_impact_present);
  const std::string id(digest::view(handle->rule_impact_digest));
  const std::string name = std::string(project_rules::kObservationFilePrefix) + id + ".json";
  EXPECT_EQ(listDir(project.state), (std::vector<std::string>{name, std::string(kJournalFileName)}));
  struct stat info {};
  ASSERT_EQ(::stat((project.state + "/" + name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string record = readText(project.state + "/" + name);
  ASSERT_TRUE(record.ends_with("}\n"));
  auto parsed = tools::parseCanonicalJson(std::string_view(record).substr(0, record.size() - 1));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->root.keys, (std::vector<std::string>{"observation_id", "body"}));
  EXPECT_EQ(parsed->root.items[0].text, id);
  const std::string prefix = "{\"observation_id\":\"" + id + "\",\"body\":";
  ASSERT_TRUE(record.starts_with(prefix));
  const std::string bodyText = record.substr(prefix.size(), record.size() - prefix.size() - 2);
  EXPECT_EQ(digest::view(digest::sha256Hex(bodyText)), id);
  const CanonicalValue& body = parsed->root.items[1];
  const CanonicalValue* observation = member(body, "observation");
  ASSERT_NE(observation, nullptr);
  EXPECT_EQ(member(*observation, "run_id")->text, runId);
  EXPECT_EQ(member(*observation, "stop_reason")->text, "end_turn");
  EXPECT_EQ(member(body, "project_sha256")->text, digest::view(project_rules::projectIdentity("/work/project")));
}

TEST(RunJournalHandleTest, BundleChangedDuringTheRunLeavesThePublicationPending) {
  Project project(true);
  ScopedEnv path(project_rules::kKernelPathVariable.data(), "/opt/kernel");
  ScopedEnv sha(project_rules::kKernelSha256Variable.data(), kKernelSha.c_str());
  {
    auto handle = openHandle(project.state);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(project_rules::loadGate(*handle, "/work/project", nullptr));
    writeText(project.rules + "/active.json", "{\"revision\":2}\n");
    auto finished = project_rules::finishRunWithOutcome(*handle, "end_turn");
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), Error::ActiveBundleChangedDuringRun);
    EXPECT_EQ(stopReasonOf(lastEvent(project.state)), "end_turn");
    EXPECT_FALSE(handle->rule_impact_present);
  }
  EXPECT_NE(readText(project.state + "/" + std::string(kLockFileName)).find("\"publication_pending\""),
            std::string::npos);
  RunStart start;
  auto next = RunJournal::open(project.state, kSession, start);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), Error::RunPublicationPending);
}

TEST(RunJournalHandleTest, FailedGateLoadRecordsTheRunsEndAndReleasesTheLease) {
  Project project(true);
  ScopedEnv path(project_rules::kKernelPathVariable.data(), nullptr);
  ScopedEnv sha(project_rules::kKernelSha256Variable.data(), nullptr);
  auto handle = openHandle(project.state);
  ASSERT_NE(handle, nullptr);
  auto loaded = project_rules::loadGate(*handle, "/work/project", nullptr);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), Error::ProjectKernelConfigurationMissing);
  EXPECT_FALSE(handle->rules_gate);
  EXPECT_EQ(stopReasonOf(lastEvent(project.state)), "project_gate_load_failed");
  EXPECT_TRUE(handle->journal().released());
  EXPECT_EQ(listDir(project.state), std::vector<std::string>{std::string(kJournalFileName)});
}

TEST(RunJournalHandleTest, HandleOpeningFailsWithTheOpenersError) {
  Project project(false);
  auto holder = openHandle(project.state);
  ASSERT_NE(holder, nullptr);
  RunStart start;
  auto second = RunJournal::open(project.state, kSession, start);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::JournalBusy);
}

}  // namespace
}  // namespace varnell::journal
