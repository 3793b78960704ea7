#include "engine/tools/task_evidence.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/agents/task_list.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::tools::exec {
namespace {

using task_list::TaskRecord;
using task_list::TaskRecords;

TEST(FileEvidenceKeyTest, PathsRelativeToTheRoot) {
  struct Case {
    std::string path;
    std::string_view root;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"/work/repo/src/a.rs", "/work/repo/", "src/a.rs"},
      {"/work/repo/src/a.rs", "/work/repo", "src/a.rs"},
      {"/work/repo//src/a.rs", "/work/repo", "src/a.rs"},
      {"/work/repository/a", "/work/repo", std::nullopt},  // not at a component boundary
      {"/work/repo", "/work/repo", std::nullopt},          // nothing left below the root
      {"/elsewhere/a", "/work/repo", std::nullopt},
      {"/work/repo/a", "", std::nullopt},  // an absolute path needs a root
      {"/a/b", "/", "a/b"},
      {"/a/b", "///", "a/b"},
      {"C:\\Repo\\A.txt", "c:/repo", "A.txt"},
      {"C:/Repo/A.txt", "c:\\repo\\", "A.txt"},
      {"c:/x", "C:/", "x"},
      {"//Server/Share/f", "//server/share", "f"},
      {"/Work/Repo/a", "/work/repo", std::nullopt},  // case counts outside drives and shares
      {"src/a.rs", "", "src/a.rs"},  // a relative path needs no root
      {"././a", "/r", "a"},
      {"./../x", "/r", std::nullopt},
      {"a/../b", "/r", std::nullopt},
      {"a/..b", "/r", "a/..b"},
      {"/r/x/..", "/r", std::nullopt},
      {"./", "/r", std::nullopt},
      {"  \t src\\a.rs \r\n", "/r", "src/a.rs"},
      {"", "/r", std::nullopt},
      {"a\x01" "b", "/r", std::nullopt},
      {"a\x7f", "/r", std::nullopt},
      {"bad\xff", "/r", std::nullopt},
      {"/r/" + std::string(509, 'x'), "/r", std::string(509, 'x')},
      {"/r/" + std::string(510, 'x'), "/r", std::nullopt},  // 513 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + std::string(c.root));
    EXPECT_EQ(fileEvidenceKey(c.path, c.root), c.key);
  }
}

TEST(FileEvidenceKeyTest, RootAndDotDotChecks) {
  struct Case {
    std::string_view path;
    std::string_view root;
    bool under;
  };
  const std::vector<Case> under = {
      {"/a/b", "/a", true},     {"/a", "/a", true},        {"/ab", "/a", false},
      {"/", "/a", false},       {"/a/b", "/", true},       {"C:/A/b", "c:/a", true},
      {"c:/ab", "C:/A", false}, {"//h/S/x", "//H/s", true}, {"/A/b", "/a", false},
  };
  for (const Case& c : under) {
    EXPECT_EQ(isUnderRoot(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
  for (std::string_view path : {"..", "../a", "a/..", "a/../b", "/..", "a//../b"}) {
    EXPECT_TRUE(pathHasDotDot(path)) << path;
  }
  for (std::string_view path : {"", "a", "...", "..a", "a..", "a/.../b", "./a"}) {
    EXPECT_FALSE(pathHasDotDot(path)) << path;
  }
}

TaskRecord task(std::string id, std::uint8_t status, std::optional<std::string> claimedBy = std::nullopt) {
  return TaskRecord{std::move(id), status, std::move(claimedBy)};
}

TEST(CurrentGraphTaskTest, OneClaimedGraphTaskInProgress) {
  using task_list::kStatusCompleted;
  using task_list::kStatusInProgress;
  using task_list::kStatusPending;
  struct Case {
    const char* label;
    std::optional<std::string> agent;
    std::vector<TaskRecord> tasks;
    std::optional<std::uint64_t> current;
  };
  std::vector<Case> cases;
  cases.push_back({"claimed by this agent", "me",
                   {task("kg-3", kStatusPending, "me"), task("t1", kStatusInProgress, "me"),
                    task("kg-12", kStatusInProgress, "me"), task("kg-4", kStatusCompleted, "me")},
                   12});
  cases.push_back({"claimed by nobody", "me", {task("kg-5", kStatusInProgress)}, 5});
  cases.push_back({"list without an agent name", std::nullopt, {task("kg-6", kStatusInProgress, "other")}, 6});
  cases.push_back({"another agent's task is passed over", "me",
                   {task("kg-6", kStatusInProgress, "other"), task("kg-7", kStatusInProgress, "me")}, 7});
  cases.push_back({"two candidates: ambiguous", "me",
                   {task("kg-1", kStatusInProgress, "me"), task("kg-2", kStatusInProgress, "me")}, std::nullopt});
  cases.push_back({"kg-0", "me", {task("kg-0", kStatusInProgress, "me")}, std::nullopt});
  cases.push_back({"kg-x", "me", {task("kg-x", kStatusInProgress, "me")}, std::nullopt});
  cases.push_back({"kg- alone", "me", {task("kg-", kStatusInProgress, "me")}, std::nullopt});
  cases.push_back({"a bad first candidate ends the search", "me",
                   {task("kg-x", kStatusInProgress, "me"), task("kg-8", kStatusInProgress, "me")}, std::nullopt});
  cases.push_back({"engine number form", "me", {task("kg-1_000", kStatusInProgress, "me")}, 1000});
  cases.push_back({"claimed by a longer name", "me", {task("kg-9", kStatusInProgress, "meme")}, std::nullopt});
  cases.push_back({"no tasks", "me", {}, std::nullopt});
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    TaskRecords records;
    records.setAgentName(c.agent);
    for (TaskRecord& record : c.tasks) records.add(std::move(record));
    EXPECT_EQ(currentGraphTask(records), c.current);
  }
}

std::vector<std::tuple<std::uint64_t, std::string, EvidenceKind>> entriesOf(const EvidenceSet& set) {
  std::vector<std::tuple<std::uint64_t, std::string, EvidenceKind>> out;
  for (const EvidenceEntry& entry : set.entries) out.emplace_back(entry.task, entry.key, entry.kind);
  return out;
}

std::uint64_t droppedOf(const EvidenceSet& set, std::uint64_t task) {
  for (const DroppedEvidence& dropped : set.dropped) {
    if (dropped.task == task) return dropped.count;
  }
  return 0;
}

TEST(AddTaskEvidenceTest, KeysAreTrimmedCheckedAndKeptOnce) {
  EvidenceSet set;
  addTaskEvidence(set, 1, EvidenceKind::file_named, " src/a.rs\n");
  addTaskEvidence(set, 1, EvidenceKind::file_named, "src/a.rs");
  addTaskEvidence(set, 1, EvidenceKind::file_written, "src/a.rs");
  addTaskEvidence(set, 2, EvidenceKind::file_named, "src/a.rs");
  addTaskEvidence(set, 0, EvidenceKind::file_named, "zero");
  addTaskEvidence(set, 1, EvidenceKind::file_named, "");
  addTaskEvidence(set, 1, EvidenceKind::file_named, "a\x1f");
  addTaskEvidence(set, 1, EvidenceKind::file_named, std::string(513, 'k'));
  addTaskEvidence(set, 1, EvidenceKind::file_named, "\xc3");
  const std::vector<std::tuple<std::uint64_t, std::string, EvidenceKind>> expected = {
      {1, "src/a.rs", EvidenceKind::file_named},
      {1, "src/a.rs", EvidenceKind::file_written},
      {2, "src/a.rs", EvidenceKind::file_named},
  };
  EXPECT_EQ(entriesOf(set), expected);
  EXPECT_TRUE(set.dropped.empty());  // refused keys are not counted
}

TEST(AddTaskEvidenceTest, LimitsCountDroppedKeys) {
  EvidenceSet set;
  for (int i = 0; i < 65; ++i) addTaskEvidence(set, 1, EvidenceKind::file_named, "f" + std::to_string(i));
  EXPECT_EQ(set.entries.size(), 64u);
  EXPECT_EQ(droppedOf(set, 1), 1u);
  // A key already present is not a dropped key, even at the limit.
  addTaskEvidence(set, 1, EvidenceKind::file_named, "f0");
  EXPECT_EQ(droppedOf(set, 1), 1u);

  // The whole set holds 256 entries.
  for (std::uint64_t task = 2; task <= 5; ++task) {
    for (int i = 0; i < 64; ++i) addTaskEvidence(set, task, EvidenceKind::tool_used, "k" + std::to_string(i));
  }
  EXPECT_EQ(set.entries.size(), 256u);
  EXPECT_EQ(droppedOf(set, 5), 64u);

  // The dropped list holds 256 tasks; counts saturate.
  EvidenceSet counts;
  for (std::uint64_t task = 1; task <= 300; ++task) countDroppedEvidence(counts, task);
  EXPECT_EQ(counts.dropped.size(), 256u);
  EXPECT_EQ(droppedOf(counts, 257), 0u);
  countDroppedEvidence(counts, 256);
  EXPECT_EQ(droppedOf(counts, 256), 2u);
  counts.dropped[0].count = std::numeric_limits<std::uint64_t>::max();
  countDroppedEvidence(counts, counts.dropped[0].task);
  EXPECT_EQ(counts.dropped[0].count, std::numeric_limits<std::uint64_t>::max());
}

class RecordTaskEvidenceTest : public ::testing::Test {
 protected:
  RecordTaskEvidenceTest() {
    client.storeReady = true;
    tasks.setAgentName("me");
    tasks.add(task("kg-5", task_list::kStatusInProgress, "me"));
    context.knowledgeGraph = &client;
    context.taskState = &tasks;
    context.workingDirectory = "/work/repo/";
  }

  PendingCall& call(std::string tool, std::string arguments, std::string result = "ok") {
    PendingCall& added = calls.emplace_back();
    added.toolName = std::move(tool);
    added.arguments = std::move(arguments);
    added.resultText = std::move(result);
    return added;
  }
  void record() { recordTaskEvidence(context, calls); }

  lodestar::Client client;
  TaskRecords tasks;
  ToolContext context;
  std::vector<PendingCall> calls;
};

TEST_F(RecordTaskEvidenceTest, SuccessfulCallsLeaveToolAndFileKeys) {
  call("Read", R"({"file_path":"/work/repo/src/a.rs"})");
  call("Write", R"({"file_path":"/work/repo/src/a.rs","content":"x"})");
  call("WebFetch", R"({"url":"https://example.invalid"})");
  call("WebFetch", R"({"url":"https://example.invalid/2"})");
  call("NotebookEdit", R"({"notebook_path":"nb\\a.ipynb"})");
  call("Edit", R"({"file_path":"/outside/x"})");
  call("Bash", R"({"command":"ls"})");
  call("Read", R"({"path":"/work/repo/b"})");  // only file_path counts for Read
  record();
  const std::vector<std::tuple<std::uint64_t, std::string, EvidenceKind>> expected = {
      {5, "src/a.rs", EvidenceKind::file_named},
      {5, "src/a.rs", EvidenceKind::file_written},
      {5, "tool:WebFetch", EvidenceKind::tool_used},
      {5, "nb/a.ipynb", EvidenceKind::file_named},
      {5, "nb/a.ipynb", EvidenceKind::file_written},
  };
  EXPECT_EQ(entriesOf(client.evidence), expected);
  EXPECT_TRUE(client.evidence.dropped.empty());
}

TEST_F(RecordTaskEvidenceTest, CallsThatDidNotRunCleanlyLeaveNothing) {
  call("WebFetch", "{}").isError = true;
  call("WebFetch", "{}").uiPending = true;
  call("WebFetch", "{}").state = PendingState::refused;
  call("WebFetch", "{}").state = PendingState::deferred;
  call("WebFetch", "{}", "");
  record();
  EXPECT_TRUE(client.evidence.entries.empty());

  call("Skill", "{}");
  record();
  EXPECT_EQ(client.evidence.entries.size(), 1u);
}

TEST_F(RecordTaskEvidenceTest, RootDirectoryComesBeforeTheWorkingDirectory) {
  context.rootDirectory = "/work";
  call("Read", R"({"file_path":"/work/repo/src/a.rs"})");
  record();
  ASSERT_EQ(client.evidence.entries.size(), 1u);
  EXPECT_EQ(client.evidence.entries[0].key, "repo/src/a.rs");
}

TEST_F(RecordTaskEvidenceTest, NothingWithoutAReadyClientTaskListOrSingleTask) {
  call("Task", "{}");
  client.storeReady = false;
  record();
  client.storeReady = true;
  context.taskState = nullptr;
  record();
  context.taskState = &tasks;
  tasks.add(task("kg-6", task_list::kStatusInProgress));
  record();
  EXPECT_TRUE(client.evidence.entries.empty());

  context.knowledgeGraph = nullptr;
  record();  // no client at all: nothing to touch
}

}  // namespace
}  // namespace varnell::tools::exec
