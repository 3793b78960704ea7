#include "app/history/projection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/history/history_model_testing.hpp"
#include "app/history/validation.hpp"

namespace {

using history_testing::RecordingResource;
using persistence::OptText;

std::unique_ptr<state::RunRecord> completedRun(std::uint64_t id) {
  auto run = std::make_unique<state::RunRecord>();
  run->id = id;
  run->generation = id;
  run->execution_generation = 1;
  run->next_activity_order = 10;
  run->coverage = state::Coverage::covered;
  run->execution_model = "duvide-sonnet-4-6";
  run->input = state::TextInput{state::Text("question " + std::to_string(id)), false};
  state::Submission submission;
  submission.operation_id = state::InlineText<64>::of("op-" + std::to_string(id));
  submission.presentation_order = id;
  run->submission = submission;
  const std::string answer = "answer";
  run->assistant.assign(answer.begin(), answer.end());
  run->assistant_committed = answer.size();
  run->assistant_output_kind = state::AssistantOutputKind::final;
  run->assistant_output_start = 0;
  run->phase = state::RunPhase::completed;
  const std::string diagnostic = "all good, more text";
  run->diagnostic.assign(diagnostic.begin(), diagnostic.end());
  run->terminal.diagnostic_length = 8;
  run->terminal_marker.store(state::Publication::present);
  state::Output output;
  output.present = true;
  output.id[15] = static_cast<std::uint8_t>(id);
  output.locator = "out/report.txt";
  output.size_bytes = 12;
  output.sha256[0] = 0xAB;
  run->outputs[2] = output;
  return run;
}

runtime::Task baseTask() {
  runtime::Task task;
  task.id = 7;
  task.recent_order = 1;
  task.workspace_id = 1;
  task.workspace_epoch = 1;
  task.workspace_root = "/home/ada/project";
  task.title = "Fix the build";
  task.binding_epoch = 1;
  task.execution_generation = 1;
  task.model = "duvide-sonnet-4-6";
  task.next_run_generation = 4;
  task.next_presentation_order = 10;
  task.completion_seen_run_id = 1;
  task.runs.push_back(completedRun(1));
  task.runs.push_back(nullptr);  // an absent slot
  task.runs.push_back(completedRun(2));
  return task;
}

persistence::TaskWire project(persistence::Arena& arena, const runtime::Task& task) {
  auto wire = persistence::projectTask(arena, task, {});
  EXPECT_TRUE(wire);
  return wire.value_or(persistence::TaskWire{});
}

TEST(ProjectTask, CompletedRunsProjectIntoAValidTask) {
  runtime::Task task = baseTask();
  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  ASSERT_EQ(wire.runs.size(), 2u);
  const persistence::RunWire& run = wire.runs[0];
  EXPECT_EQ(run.phase, "completed");
  EXPECT_EQ(run.outcome, OptText("completed"));
  EXPECT_EQ(run.diagnostic, "all good");
  EXPECT_EQ(run.assistant.data(), task.runs[0]->assistant.data());  // borrowed
  ASSERT_EQ(run.outputs.size(), 1u);
  EXPECT_EQ(run.outputs[0].id, "00000000000000000000000000000001");
  EXPECT_EQ(run.outputs[0].sha256.substr(0, 4), "ab00");
  EXPECT_EQ(run.outputs[0].sha256.size(), 64u);
  EXPECT_FALSE(run.model_error.has_value());
  EXPECT_EQ(wire.completion_seen_run_id, 1u);
  EXPECT_EQ(wire.presentation_format, 1);
  EXPECT_EQ(wire.checkpoint_anchor, "none");
  EXPECT_FALSE(wire.checkpoint.has_value());
  EXPECT_TRUE(persistence::validateTask(wire, history_testing::limits()));
}

TEST(ProjectTask, ModelErrorOfAFailedRun) {
  runtime::Task task = baseTask();
  state::RunRecord& failed = *task.runs[2];
  failed.phase = state::RunPhase::failed;
  failed.terminal.outcome = state::RunOutcome::failed;
  failed.terminal.cause = state::RunCause::provider_failure;
  session::model_error::Description d;
  d.run_id = 2;
  d.category = session::model_error::Category::overloaded;
  d.message = "try again later";
  d.attempts = 3;
  d.retry = session::model_error::Retry::retryable;
  d.source = session::model_error::Source::velnor;
  failed.terminal.model_error =
      state::RunModelError{*session::model_error::ModelError::init(d), 529, true, true, false};
  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  const persistence::RunWire& run = wire.runs[1];
  EXPECT_EQ(run.outcome, OptText("failed"));
  EXPECT_EQ(run.cause, OptText("provider_failure"));
  ASSERT_TRUE(run.model_error.has_value());
  const persistence::ModelErrorWire& e = *run.model_error;
  EXPECT_EQ(e.source, OptText("velnor"));
  EXPECT_EQ(e.category, "overloaded");
  EXPECT_EQ(e.retry, "retryable");
  EXPECT_EQ(e.message, "try again later");
  EXPECT_EQ(e.http_status, 529);
  EXPECT_TRUE(e.host_redacted);
  EXPECT_FALSE(e.code.has_value());
  ASSERT_TRUE(e.toRecord());
  EXPECT_EQ(e.toRecord()->view().attempts, 3u);
  EXPECT_TRUE(persistence::validateTask(wire, history_testing::limits()));
}

TEST(ProjectTask, RunStatesAndOutputs) {
  runtime::Task task = baseTask();
  state::RunRecord& first = *task.runs[0];
  first.file_changes = state::FileChangeObservation{state::ObservationState::collecting, {}};
  first.outputs[2].redacted = true;
  state::Tool tool;
  tool.present = true;
  tool.id = "t1";
  tool.order = 3;
  tool.name = "Read";
  tool.state = state::ToolState::completed;
  state::FileRef ref;
  ref.present = true;
  ref.generated_video = false;
  ref.id = "r1";
  ref.locator = "a.txt";
  tool.file_refs = std::vector<state::FileRef>{ref};
  first.tools.push_back(tool);
  tool.file_refs->at(0).present = false;  // a list without a present entry
  first.tools.push_back(tool);

  state::RunRecord& second = *task.runs[2];
  second.phase = state::RunPhase::running;  // its terminal record is present but not read
  second.coverage = state::Coverage::pending;
  task.active_operation = runtime::ActiveOperation{runtime::ActiveOperation::Kind::run, 2};

  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  const persistence::RunWire& done = wire.runs[0];
  EXPECT_EQ(done.file_change_observation, OptText("incomplete"));
  EXPECT_EQ(done.outputs[0].locator, "");
  EXPECT_EQ(done.outputs[0].id, "00000000000000000000000000000001");
  EXPECT_EQ(done.outputs[0].size_bytes, 12u);
  EXPECT_EQ(done.outputs[0].sha256.size(), 64u);
  ASSERT_TRUE(done.tools[0].file_refs.has_value());
  EXPECT_FALSE((*done.tools[0].file_refs)[0].generated_video.has_value());
  EXPECT_FALSE(done.tools[1].file_refs.has_value());

  const persistence::RunWire& running = wire.runs[1];
  EXPECT_EQ(running.phase, "running");
  EXPECT_FALSE(running.outcome.has_value());
  EXPECT_FALSE(running.cause.has_value());
  EXPECT_FALSE(running.model_error.has_value());
  EXPECT_EQ(running.diagnostic, "");
  EXPECT_FALSE(running.file_change_observation.has_value());
  EXPECT_EQ(wire.active_operation->kind, "run");
  EXPECT_TRUE(persistence::validateTask(wire, history_testing::limits()));
}

TEST(ProjectTask, FullApprovalRingIsEmittedOldestFirst) {
  runtime::Task task = baseTask();
  task.ui_history.entries.resize(5);
  for (std::size_t i = 0; i < 5; ++i) {
    auto& e = task.ui_history.entries[i];
    e.present = true;
    e.request_id = 100 + i;
    e.run_id = 1;
    e.order = 1 + i;
    e.agent_request_id = state::InlineText<128>::of("req");
  }
  task.ui_history.count = 5;
  task.ui_history.head = 3;
  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  ASSERT_EQ(wire.ui_history.size(), 5u);
  const std::uint64_t expected[] = {103, 104, 100, 101, 102};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(wire.ui_history[i].request_id, expected[i]);

  task.ui_history.count = 2;  // not full: from position 0
  persistence::TaskWire partial = project(arena, task);
  ASSERT_EQ(partial.ui_history.size(), 2u);
  EXPECT_EQ(partial.ui_history[0].request_id, 100u);
}

TEST(ProjectTask, InputSubmissions) {
  runtime::Task task = baseTask();
  auto add = [&](const char* op, state::InputSubmissionState st,
                 std::optional<state::SendInputReason> reason) {
    state::InputSubmission s;
    s.submission.operation_id = state::InlineText<64>::of(op);
    s.input = state::TextInput{state::Text("x"), false};
    s.state = st;
    s.failure_reason = reason;
    task.input_submissions.push_back(std::move(s));
  };
  add("op-1", state::InputSubmissionState::waiting, {});  // run 1's own submission
  add("busy", state::InputSubmissionState::failed, state::SendInputReason::task_busy);
  add("rewind", state::InputSubmissionState::failed, state::SendInputReason::rewind_failed);
  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  ASSERT_EQ(wire.input_submissions.size(), 2u);
  EXPECT_EQ(wire.input_submissions[0].submission.operation_id, "busy");
  EXPECT_FALSE(wire.input_submissions[0].failure_reason.has_value());
  EXPECT_EQ(wire.input_submissions[1].submission.operation_id, "rewind");
  ASSERT_TRUE(wire.input_submissions[1].failure_reason.has_value());
  EXPECT_EQ(persistence::kStoredFailureReasons[*wire.input_submissions[1].failure_reason],
            "rewind_failed");
  EXPECT_EQ(wire.input_submissions[1].submission.presentation_state, OptText("legacy"));
}

TEST(ProjectTask, CheckpointSelectionAndNoCompletedRun) {
  runtime::Task task = baseTask();
  task.completion_seen_run_id = 0;
  checkpoint_record::Record own;
  own.digest[31] = 0x0F;
  own.model = "duvide-sonnet-4-6";
  task.checkpoint = own;
  task.checkpoint_anchor = state::CheckpointAnchor::available;
  task.checkpoint_attempt = state::CheckpointAttempt::io_failed;
  persistence::Arena arena;
  persistence::TaskWire wire = project(arena, task);
  EXPECT_FALSE(wire.completion_seen_run_id.has_value());
  ASSERT_TRUE(wire.checkpoint.has_value());
  EXPECT_TRUE(wire.checkpoint->digest.ends_with("0f"));
  EXPECT_EQ(wire.checkpoint_attempt, "io_failed");

  persistence::CheckpointOverride other{8, nullptr, state::CheckpointAnchor::blob_missing, true};
  EXPECT_TRUE(persistence::projectTask(arena, task, other)->checkpoint.has_value());
  persistence::CheckpointOverride mine{7, nullptr, state::CheckpointAnchor::blob_missing, true};
  auto overridden = persistence::projectTask(arena, task, mine);
  EXPECT_FALSE(overridden->checkpoint.has_value());
  EXPECT_EQ(overridden->checkpoint_anchor, "blob_missing");
  EXPECT_EQ(overridden->checkpoint_attempt, "none");
}

TEST(ProjectTask, OutOfMemoryAtTheThirdRunFreesTheFirstTwo) {
  runtime::Task task = baseTask();
  task.runs.push_back(completedRun(3));
  // Requests: the text kept before the call, the run array, then per run
  // the output array and its two hexadecimal texts; the ninth is the third
  // run's first.
  RecordingResource resource;
  resource.failAt = 9;
  persistence::Arena arena(&resource);
  persistence::Text before = arena.text(std::string_view("kept across the failure"));
  auto wire = persistence::projectTask(arena, task, {});
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error(), persistence::Error::OutOfMemory);
  EXPECT_EQ(resource.live, 1u);  // only what the arena held before the call
  EXPECT_EQ(before, "kept across the failure");

  resource.failAt = 0;
  const runtime::Task* tasks[] = {&task};
  auto all = persistence::projectTasks(arena, tasks, {});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].runs.size(), 3u);
}

}  // namespace
