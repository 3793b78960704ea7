// Test support for the history model: a memory resource that records every
// buffer, fails on request and checks wiping, and a small valid candidate
// that tests change one field at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "app/history/candidate.hpp"
#include "app/history/validation.hpp"

namespace history_testing {

class RecordingResource : public std::pmr::memory_resource {
 public:
  std::size_t allocations = 0;      // successful ones
  std::size_t live = 0;             // buffers not yet returned
  std::size_t failAt = 0;           // the n-th request (1-based) fails; 0 never
  std::size_t requests = 0;
  std::size_t nonZeroOnReturn = 0;  // returned buffers that still held a non-zero byte

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (failAt != 0 && ++requests == failAt) throw std::bad_alloc();
    if (failAt == 0) ++requests;
    ++allocations;
    ++live;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (b[i] != 0) {
        ++nonZeroOnReturn;
        break;
      }
    }
    --live;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

inline persistence::HistoryLimits limits() {
  persistence::HistoryLimits l;
  l.max_input_submissions = 16;
  l.max_workspaces = 64;
  l.max_tasks = 4294967295;
  l.max_runs = 4294967295;
  l.max_compacts = 4294967295;
  l.max_output_segments = 32;
  l.max_file_refs = 16;
  l.max_file_changes = 64;
  l.max_ui_history = 4294967295;
  l.max_path_bytes = 1024;
  l.max_title_bytes = 256;
  l.max_text_bytes = 4096;
  l.max_attachments = 8;
  l.max_assistant_bytes = 65536;
  l.max_field_bytes = 4096;
  l.max_file_ref_bytes = 1024;
  l.max_display_path_bytes = 1024;
  l.max_artifact_bytes = 1 << 20;
  l.max_model_bytes = 256;
  l.max_diagnostic_bytes = 4096;
  return l;
}

// One manual workspace and one task (id 7) with one completed run and one
// waiting input submission. Lists live in the fixture's own vectors; after
// changing a vector call link() again (it links the first task only).
struct Fixture {
  std::vector<persistence::WorkspaceWire> workspaces;
  std::vector<persistence::TaskWire> tasks;
  std::vector<persistence::RunWire> runs;
  std::vector<persistence::OutputWire> outputs;
  std::vector<persistence::FileChangeWire> changes;
  std::vector<persistence::UiHistoryWire> ui;
  std::vector<persistence::InputSubmissionWire> submissions;
  std::vector<persistence::AttachmentWire> attachments;
  persistence::TaskStateWire state;

  Fixture() {
    using namespace persistence;
    workspaces.push_back({1, 1, "manual", "/home/ada/project", "project", 1, true, true});
    RunWire run;
    run.id = 1;
    run.coverage = "covered";
    run.generation = 3;
    run.execution_generation = 1;
    run.execution_protocol = "anthropic_messages";
    run.execution_model = "duvide-sonnet-4-6";
    run.permission_profile = "approval_required";
    run.permission_interaction = "interactive";
    run.input = RunInputWire{"text", "hello", {}, {}, {}, {}, {}, {}, false};
    run.submission = SubmissionWire{"anchored", 1, "op-1", 1700000000000, {}, 0};
    run.assistant = "done";
    run.assistant_output_kind = "final";
    run.assistant_output_start = 0;
    run.phase = "completed";
    run.outcome = "completed";
    run.next_activity_order = 9;
    run.file_change_observation = "complete";
    runs.push_back(run);
    outputs.push_back({"0123456789abcdef0123456789abcdef", "out/report.txt", 12,
                       std::string_view(kDigest), false});
    changes.push_back({"change-7-3-5", 5, "modified", "applied", "src/a.c", {}, 1, 2,
                       ArtifactWire{3, 5, std::string_view(kDigest), 10}, true, false});
    UiHistoryWire item;
    item.request_id = 4;
    item.run_id = 1;
    item.order = 2;
    item.kind = "permission";
    item.state = "allowed_once";
    item.agent_request_id = "req-1";
    ui.push_back(item);
    InputSubmissionWire queued;
    queued.submission = SubmissionWire{"anchored", 2, "op-2", {}, {}, 0};
    queued.input = RunInputWire{"text", "next", {}, {}, {}, {}, {}, {}, false};
    queued.state = "waiting";
    submissions.push_back(queued);
    attachments.push_back({"image", "png", "shot.png", 10, false, {}, {}, {}});

    TaskWire task;
    task.id = 7;
    task.recent_order = 1;
    task.completion_seen_run_id = 1;
    task.workspace_id = 1;
    task.workspace_epoch = 1;
    task.workspace_root = "/home/ada/project";
    task.title = "Fix the build";
    task.permission_profile = "approval_required";
    task.permission_interaction = "interactive";
    task.approval_revision = 1;
    task.binding_epoch = 1;
    task.execution_generation = 1;
    task.protocol = "anthropic_messages";
    task.model = "duvide-sonnet-4-6";
    task.next_run_generation = 4;
    task.checkpoint_anchor = "none";
    task.checkpoint_attempt = "none";
    task.presentation_format = 1;
    task.next_presentation_order = 3;
    tasks.push_back(task);

    state.default_permission_profile = "approval_required";
    state.default_approval_mode = "manual";
    state.next_workspace_id = 2;
    state.next_workspace_recent_order = 2;
    state.next_task_id = 8;
    state.next_task_recent_order = 2;
    link();
  }

  void link() {
    runs[0].outputs = outputs;
    runs[0].file_changes = persistence::List<persistence::FileChangeWire>(changes);
    tasks[0].runs = runs;
    tasks[0].ui_history = ui;
    tasks[0].input_submissions = submissions;
    state.workspaces = workspaces;
    state.tasks = tasks;
  }

  persistence::TaskWire& task() { return tasks[0]; }
  persistence::RunWire& run() { return runs[0]; }

  static constexpr const char* kDigest =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
};

}  // namespace history_testing
