// The runtime's record of one task, with the members the task history reads
// and restore fills; everything else about a task belongs to the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/files/checkpoint_record.hpp"
#include "app/runtime/state.hpp"

namespace runtime {

struct ActiveOperation {
  enum class Kind : std::uint8_t { run, compaction };
  Kind kind = Kind::run;
  std::uint64_t id = 0;
};

struct Task {
  std::uint64_t id = 0;
  std::uint64_t recent_order = 0;
  std::uint64_t completion_seen_run_id = 0;  // 0: no completed run seen
  std::optional<std::uint64_t> project_id;
  std::optional<state::HandoffLink> handoff;
  std::optional<std::array<std::uint8_t, 32>> creation_receipt;
  std::uint64_t workspace_id = 0;
  std::uint64_t workspace_epoch = 0;
  state::Text workspace_root;
  state::Text title;
  bool title_redacted = false;
  bool archived = false;
  bool full_access = false;
  bool noninteractive = false;
  bool permission_review_delegated = false;
  std::uint64_t approval_revision = 1;
  std::uint64_t binding_epoch = 0;
  std::uint64_t execution_generation = 0;
  state::Protocol protocol = state::Protocol::anthropic_messages;
  state::Text model;
  std::optional<state::ModelIntent> model_intent;
  std::uint64_t next_run_generation = 1;
  std::uint64_t compact_boundary = 0;
  std::uint8_t presentation_format = 1;
  std::uint64_t next_presentation_order = 1;
  std::optional<ActiveOperation> active_operation;
  std::optional<checkpoint_record::Record> checkpoint;
  state::CheckpointAnchor checkpoint_anchor = state::CheckpointAnchor::none;
  state::CheckpointAttempt checkpoint_attempt = state::CheckpointAttempt::none;
  // Slots: an empty pointer is an absent slot.
  std::vector<std::unique_ptr<state::RunRecord>> runs;
  std::vector<std::unique_ptr<state::Compaction>> compactions;
  state::UiHistoryRing ui_history;
  std::vector<state::InputSubmission> input_submissions;
};

}  // namespace runtime
