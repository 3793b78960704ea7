#include "app/history/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/history/history_model_testing.hpp"

namespace {

using history_testing::Fixture;
using persistence::ValidationResult;
using Kind = ValidationResult::Kind;

TEST(HistoryValidation, FixtureIsValid) {
  Fixture f;
  EXPECT_EQ(persistence::validateCandidate(f.state, history_testing::limits()),
            (ValidationResult{Kind::accepted, 0}));
}

// The fixture's run still running and named as the active operation.
void running(Fixture& f) {
  f.run().phase = "running";
  f.run().outcome.reset();
  f.run().coverage = "pending";
  f.run().file_change_observation = "collecting";
  f.task().active_operation = persistence::ActiveOperationWire{"run", 1};
}

// A second task (id 8) with nothing in it, in the given workspace.
void secondTaskIn(Fixture& f, std::uint64_t workspace, persistence::Text root) {
  f.tasks.push_back(f.task());
  persistence::TaskWire& t = f.tasks[1];
  t.id = 8;
  t.recent_order = 2;
  t.runs = {};
  t.ui_history = {};
  t.input_submissions = {};
  t.completion_seen_run_id.reset();
  t.workspace_id = workspace;
  t.workspace_root = root;
  f.state.next_task_id = 9;
  f.state.next_task_recent_order = 3;
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  bool accepted;
};

template <std::size_t N>
void expectResults(const Case (&cases)[N], ValidationResult rejection) {
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    f.link();
    ValidationResult expected = c.accepted ? ValidationResult{Kind::accepted, 0} : rejection;
    EXPECT_EQ(persistence::validateCandidate(f.state, history_testing::limits()), expected)
        << c.name;
  }
}

// Each case changes the valid fixture in one place; a rejection must name
// task 7.
TEST(HistoryValidation, TaskRules) {
  const Case cases[] = {
      {"failed with dependency contract outcome",
       [](Fixture& f) {
         f.run().phase = "failed";
         f.run().outcome = "dependency_contract_failure";
         f.task().completion_seen_run_id.reset();
       },
       true},
      {"stopped with completed outcome", [](Fixture& f) { f.run().phase = "stopped"; }, false},
      {"empty text input", [](Fixture& f) { f.run().input.text = ""; }, false},
      {"multimodal with text but no attachments",
       [](Fixture& f) {
         f.run().input.kind = "multimodal";
         f.run().input.attachments = persistence::List<persistence::AttachmentWire>();
       },
       false},
      {"multimodal with one image",
       [](Fixture& f) {
         f.run().input.kind = "multimodal";
         f.run().input.attachments = persistence::List<persistence::AttachmentWire>(f.attachments);
       },
       true},
      {"change id under another task", [](Fixture& f) { f.changes[0].id = "change-8-3-5"; }, false},
      {"change id under another generation",
       [](Fixture& f) { f.changes[0].id = "change-7-4-5"; }, false},
      {"change id with another order", [](Fixture& f) { f.changes[0].id = "change-7-3-6"; }, false},
      {"change id with a leading zero", [](Fixture& f) { f.changes[0].id = "change-7-03-5"; }, false},
      {"output id of 32 zeros",
       [](Fixture& f) { f.outputs[0].id = "00000000000000000000000000000000"; }, false},
      {"upper-case output digest",
       [](Fixture& f) {
         f.outputs[0].sha256 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
       },
       false},
      {"output locator escaping the folder",
       [](Fixture& f) { f.outputs[0].locator = "../etc/passwd"; }, false},
      {"redacted output with an empty locator",
       [](Fixture& f) {
         f.outputs[0].redacted = true;
         f.outputs[0].locator = "";
       },
       true},
      {"format 1 without next presentation order",
       [](Fixture& f) { f.task().next_presentation_order.reset(); }, false},
      {"two anchored items with one order",
       [](Fixture& f) { f.submissions[0].submission.presentation_order = 1; }, false},
      {"received at the last valid time",
       [](Fixture& f) { f.run().submission->received_at_unix_ms = 8640000000000000; }, true},
      {"received after the last valid time",
       [](Fixture& f) { f.run().submission->received_at_unix_ms = 8640000000000001; }, false},
      {"received at 0", [](Fixture& f) { f.run().submission->received_at_unix_ms = 0; }, false},
      {"reviewer answer on a noninteractive run",
       [](Fixture& f) {
         f.task().permission_interaction = "noninteractive";
         f.run().permission_interaction = "noninteractive";
         f.ui[0].answered_by = "reviewer";
         f.ui[0].review_reason = "looks safe";
         f.ui[0].review = persistence::ReviewWire{"allow_once", {}, "looks safe"};
       },
       false},
      {"reviewer answer on an interactive run",
       [](Fixture& f) {
         f.ui[0].answered_by = "reviewer";
         f.ui[0].review_reason = "looks safe";
         f.ui[0].review = persistence::ReviewWire{"allow_once", {}, "looks safe"};
       },
       true},
      {"completion seen names a running run", running, false},
      {"active run without completion seen",
       [](Fixture& f) {
         running(f);
         f.task().completion_seen_run_id.reset();
       },
       true},
      {"active run not named as active operation",
       [](Fixture& f) {
         running(f);
         f.task().completion_seen_run_id.reset();
         f.task().active_operation.reset();
       },
       false},
      {"running run with a complete observation",
       [](Fixture& f) {
         running(f);
         f.task().completion_seen_run_id.reset();
         f.run().file_change_observation = "complete";
       },
       false},
      {"tool order at next activity order",
       [](Fixture& f) { f.ui[0].order = 9; }, false},
      {"session_close_failed without blocking task",
       [](Fixture& f) {
         f.submissions[0].state = "failed";
         f.submissions[0].failure_reason = 2;
       },
       false},
      {"session_close_failed with blocking task",
       [](Fixture& f) {
         f.submissions[0].state = "failed";
         f.submissions[0].failure_reason = 2;
         f.submissions[0].blocking_task_id = 3;
       },
       true},
      {"commentary ends must reach the output start",
       [](Fixture& f) {
         static const std::uint64_t ends[] = {2};
         f.run().commentary_ends = ends;
       },
       false},
  };
  expectResults(cases, ValidationResult{Kind::task, 7});
}

TEST(HistoryValidation, StateRules) {
  const Case cases[] = {
      {"automatic workspace used by no task",
       [](Fixture& f) {
         f.workspaces.push_back({5, 1, "automatic", "/tmp/auto-5", "auto", 0, false, false});
         f.state.next_workspace_id = 6;
       },
       false},
      {"automatic workspace used by two tasks",
       [](Fixture& f) {
         f.workspaces.push_back({5, 1, "automatic", "/tmp/auto-5", "auto", 0, false, false});
         f.state.next_workspace_id = 6;
         secondTaskIn(f, 5, "/tmp/auto-5");
         f.task().workspace_id = 5;
         f.task().workspace_root = "/tmp/auto-5";
       },
       false},
      {"automatic workspace used by one task",
       [](Fixture& f) {
         f.workspaces.push_back({5, 1, "automatic", "/tmp/auto-5", "auto", 0, false, false});
         f.state.next_workspace_id = 6;
         secondTaskIn(f, 5, "/tmp/auto-5");
       },
       true},
      {"second task with the same id",
       [](Fixture& f) {
         secondTaskIn(f, 1, "/home/ada/project");
         f.tasks[1].id = 7;
       },
       false},
      {"full access mode with approval profile",
       [](Fixture& f) { f.state.default_approval_mode = "full_access"; }, false},
      {"task id not below the next task id", [](Fixture& f) { f.state.next_task_id = 7; }, false},
      {"relative canonical root",
       [](Fixture& f) {
         f.workspaces[0].canonical_root = "home/ada";
         f.task().workspace_root = "home/ada";
       },
       false},
  };
  expectResults(cases, ValidationResult{Kind::state, 0});
}

TEST(HistoryValidation, FirstInvalidTaskWinsOverInvalidState) {
  Fixture f;
  secondTaskIn(f, 1, "/home/ada/project");
  f.tasks[1].approval_revision = 0;  // second task invalid
  f.task().approval_revision = 0;    // first task invalid
  f.state.next_task_id = 1;          // state invalid too
  f.link();
  EXPECT_EQ(persistence::validateCandidate(f.state, history_testing::limits()),
            (ValidationResult{Kind::task, 7}));
  f.task().approval_revision = 1;
  f.link();
  EXPECT_EQ(persistence::validateCandidate(f.state, history_testing::limits()),
            (ValidationResult{Kind::task, 8}));
}

TEST(HistoryValidation, SmallPredicates) {
  EXPECT_TRUE(persistence::validFileChangeId("change-7-3-5", 7, 3, 5));
  EXPECT_FALSE(persistence::validFileChangeId("change-7-3-5 ", 7, 3, 5));
  EXPECT_TRUE(persistence::validRunTerminalState("failed", "failed"));
  EXPECT_FALSE(persistence::validRunTerminalState("failed", std::nullopt));
  EXPECT_FALSE(persistence::validRunTerminalState("queued", "queued"));
  EXPECT_EQ(persistence::parseEnum("waiting_ui"), 2);
  EXPECT_EQ(persistence::parseEnum("Waiting_ui"), std::nullopt);
  // "a" then "é" split in the middle of its two bytes.
  static const std::uint64_t split[] = {2};
  EXPECT_FALSE(persistence::validCommentaryEnds("a\xC3\xA9", split, 2));
  static const std::uint64_t whole[] = {1, 3};
  EXPECT_TRUE(persistence::validCommentaryEnds("a\xC3\xA9", whole, 3));
  EXPECT_TRUE(persistence::validCommentaryEnds("", {}, 0));
  EXPECT_FALSE(persistence::validCommentaryEnds("abc", {}, 3));
}

}  // namespace
