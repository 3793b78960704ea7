// The task history candidate: every record the history database should
// hold, as plain views. Texts and lists point into memory someone else owns:
// the runtime's task records while a projection is in use, an Arena for an
// owned copy or a loaded history. Every record here is trivially
// destructible, so an arena can hold arrays of them without running
// destructors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/session/model_error.hpp"

namespace persistence {

enum class Error : std::uint8_t { Invalid, TaskStoreCorrupt, ProjectionCapacity, OutOfMemory };

using Text = std::string_view;
using OptText = std::optional<std::string_view>;
template <typename T>
using List = std::span<const T>;

struct TaskFailure {
  std::uint64_t task_id = 0;
  std::uint64_t recent_order = 0;
  Text reason;
};

struct RetainedRecord {
  std::uint64_t id = 0;
  std::uint64_t recent_order = 0;
  Text payload;
  bool task = false;  // kind "task" when set, "workspace" otherwise
};

struct ReadOnlyPayload {
  std::uint64_t id = 0;
  std::uint64_t recent_order = 0;
  Text payload;
};

struct WorkspaceWire {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  Text kind;
  Text canonical_root;
  Text display_name;
  std::uint64_t recent_order = 0;
  bool visible = false;
  bool project_entry = false;
};

struct HandoffWire {
  Text account;
  List<Text> ids;
  bool preferred = false;
};

struct ModelIntentWire {
  Text source_id;
  Text model_id;
  std::uint64_t revision = 0;
};

struct CheckpointWire {
  std::uint64_t generation = 0;
  std::uint64_t byte_size = 0;
  Text digest;
  Text logical_session_id;
  std::uint64_t last_run_id = 0;
  std::uint64_t last_compact_id = 0;
  Text model;
  Text terminal_kind;
  std::uint64_t terminal_id = 0;
  std::uint64_t binding_epoch = 0;
};

struct ActiveOperationWire {
  Text kind;
  std::uint64_t id = 0;
};

struct UsageWire {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
};

struct OutputWire {
  Text id;
  Text locator;
  std::uint64_t size_bytes = 0;
  Text sha256;
  bool redacted = false;
};

struct ModelErrorWire {
  OptText source;
  std::uint64_t run_id = 0;
  Text category;
  OptText code;
  OptText type;
  Text message;
  std::optional<std::uint16_t> http_status;
  OptText request_id;
  Text retry;
  std::optional<std::uint64_t> retry_after_ms;
  std::uint32_t attempts = 0;
  bool truncated = false;
  bool host_redacted = false;
  bool host_truncated = false;

  // The session's model error record, through its constructor; an unknown
  // category, retry or source word is InvalidModelError too. An absent
  // source is the custom provider.
  std::expected<session::model_error::ModelError, session::model_error::Error> toRecord() const;
};

struct MediaWire {
  Text original_name;
  Text thumbnail_name;
  std::uint32_t thumbnail_size_bytes = 0;
  std::uint32_t thumbnail_width = 0;
  std::uint32_t thumbnail_height = 0;
};

struct AttachmentWire {
  Text kind;
  OptText format;
  Text display_name;
  std::uint64_t size_bytes = 0;
  bool redacted = false;
  std::optional<MediaWire> media;
  std::optional<bool> referenced;
  OptText original_name;
};

struct RunInputWire {
  Text kind;
  OptText text;
  OptText skill_id;
  OptText catalog_revision;
  OptText invocation_name;
  OptText display_name;
  std::optional<List<Text>> argument_values;
  std::optional<List<AttachmentWire>> attachments;
  bool redacted = false;
};

struct SubmissionWire {
  OptText presentation_state;
  std::optional<std::uint64_t> presentation_order;
  Text operation_id;
  std::optional<std::int64_t> received_at_unix_ms;
  std::optional<std::uint64_t> anchor_run_id;
  std::uint32_t after_output_count = 0;
};

struct AdditionalInputWire {
  std::uint64_t id = 0;
  std::uint32_t after_output_count = 0;
  Text operation_id;
  Text text;
  bool redacted = false;
  std::optional<std::uint32_t> sequence;
  std::optional<std::uint32_t> adopted_turn;
  std::optional<std::uint64_t> order;
  Text state;
  std::optional<std::uint64_t> transferred_to_run_id;
  std::optional<SubmissionWire> submission;
};

struct PresentationAnchorWire {
  std::uint32_t after_output_count = 0;
  std::uint64_t presentation_order = 0;
};

struct TextPositionWire {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct RangeWire {
  TextPositionWire start;
  TextPositionWire end;
};

struct FileRefWire {
  OptText presentation_state;
  std::optional<PresentationAnchorWire> presentation_anchor;
  bool generated_image = false;
  std::optional<bool> generated_video;
  Text id;
  Text title;
  Text display_path;
  Text kind;
  Text locator_kind;
  Text locator;
  std::optional<RangeWire> range;
};

struct ToolWire {
  Text id;
  std::uint64_t order = 0;
  Text name;
  Text input;
  Text progress;
  Text content;
  Text state;
  bool is_error = false;
  std::uint64_t elapsed_ms = 0;
  bool input_truncated = false;
  bool progress_truncated = false;
  bool content_truncated = false;
  bool redacted = false;
  std::optional<List<FileRefWire>> file_refs;
};

struct ArtifactWire {
  std::uint64_t run_generation = 0;
  std::uint64_t change_order = 0;
  Text digest;
  std::uint64_t byte_size = 0;
};

struct FileChangeWire {
  Text id;
  std::uint64_t order = 0;
  Text kind;
  Text status;
  Text display_path;
  OptText from_display_path;
  std::uint64_t before_bytes = 0;
  std::uint64_t after_bytes = 0;
  std::optional<ArtifactWire> artifact;
  bool diff_complete = false;
  bool redacted = false;
};

struct RunWire {
  std::uint64_t id = 0;
  Text coverage;
  std::optional<std::uint64_t> conversation_position;
  std::optional<std::uint64_t> superseded_by_run_id;
  std::uint64_t generation = 0;
  std::uint64_t execution_generation = 0;
  Text execution_protocol;
  Text execution_model;
  Text permission_profile;
  Text permission_interaction;
  RunInputWire input;
  std::optional<SubmissionWire> submission;
  List<AdditionalInputWire> additional_inputs;
  Text assistant;
  bool assistant_redacted = false;
  List<std::uint64_t> commentary_ends;
  OptText assistant_output_kind;
  std::optional<std::uint64_t> assistant_output_start;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::int64_t> submitted_at_unix_ms;
  std::optional<std::int64_t> finished_at_unix_ms;
  Text phase;
  OptText outcome;
  OptText cause;
  UsageWire usage;
  List<ToolWire> tools;
  OptText file_change_observation;
  std::optional<List<FileChangeWire>> file_changes;
  List<OutputWire> outputs;
  List<Text> updated_output_ids;
  std::uint64_t next_activity_order = 0;
  Text diagnostic;
  bool diagnostic_truncated = false;
  bool diagnostic_redacted = false;
  std::optional<ModelErrorWire> model_error;
  OptText event_projection_failure;
};

struct CompactWire {
  std::uint64_t id = 0;
  Text coverage;
  std::uint64_t after_run_id = 0;
  Text phase;
  OptText cause;
  std::uint64_t before_context_tokens = 0;
  std::uint64_t after_context_tokens = 0;
  UsageWire usage;
  Text diagnostic;
  bool diagnostic_truncated = false;
  bool diagnostic_redacted = false;
};

struct PermissionWire {
  Text request_id;
  Text matched_rule_id;
  Text tool_namespace;
  Text tool_name;
  Text tool_binding;
  Text canonical_arguments_digest;
  Text decision;
  Text source;
  std::uint64_t policy_generation = 0;
  bool used_session_rule = false;
  OptText callback_outcome;
};

struct ReviewWire {
  Text outcome;
  OptText cause;
  OptText reason;
};

struct UiHistoryWire {
  std::uint64_t request_id = 0;
  std::uint64_t run_id = 0;
  std::uint64_t order = 0;
  Text kind;
  Text state;
  Text detail;
  std::uint32_t item_count = 0;
  bool detail_truncated = false;
  bool redacted = false;
  Text agent_request_id;
  std::optional<PermissionWire> permission;
  OptText answered_by;
  OptText review_reason;
  std::optional<ReviewWire> review;
};

struct InputSubmissionWire {
  SubmissionWire submission;
  RunInputWire input;
  Text state;
  std::optional<std::uint64_t> rewind_to_position;
  std::optional<std::uint8_t> failure_reason;  // index into kStoredFailureReasons
  std::optional<std::uint64_t> blocking_task_id;
};

// The stored failure reasons of input submissions, by code.
extern const std::array<std::string_view, 31> kStoredFailureReasons;
std::optional<std::uint8_t> failureReasonCode(std::string_view text) noexcept;

struct TaskWire {
  std::uint64_t id = 0;
  std::uint64_t recent_order = 0;
  std::optional<std::uint64_t> completion_seen_run_id;
  std::optional<std::uint64_t> project_id;
  std::optional<HandoffWire> handoff;
  std::optional<std::array<std::uint8_t, 32>> creation_receipt;
  std::uint64_t workspace_id = 0;
  std::uint64_t workspace_epoch = 0;
  Text workspace_root;
  Text title;
  bool title_redacted = false;
  bool archived = false;
  Text permission_profile;
  Text permission_interaction;
  bool permission_review_delegated = false;
  std::uint64_t approval_revision = 0;
  std::uint64_t binding_epoch = 0;
  std::uint64_t execution_generation = 0;
  Text protocol;
  Text model;
  std::optional<ModelIntentWire> model_intent;
  std::uint64_t next_run_generation = 0;
  std::uint64_t compact_boundary = 0;
  Text checkpoint_anchor;
  Text checkpoint_attempt;
  std::optional<ActiveOperationWire> active_operation;
  std::optional<CheckpointWire> checkpoint;
  std::optional<std::uint8_t> presentation_format;
  std::optional<std::uint64_t> next_presentation_order;
  List<UiHistoryWire> ui_history;
  List<CompactWire> compacts;
  List<RunWire> runs;
  List<InputSubmissionWire> input_submissions;
};

struct TaskStateWire {
  Text default_permission_profile;
  OptText default_approval_mode;
  std::uint64_t next_workspace_id = 0;
  std::uint64_t next_workspace_recent_order = 0;
  std::uint64_t next_task_id = 0;
  std::uint64_t next_task_recent_order = 0;
  List<WorkspaceWire> workspaces;
  List<TaskWire> tasks;
  List<TaskFailure> failures;
  List<ReadOnlyPayload> read_only_payloads;
  List<RetainedRecord> retained;
};

// Owns the buffers of candidate records. Every request goes to the upstream
// resource on its own, so each text sits in a buffer of exactly its length;
// on destruction every buffer is returned, overwritten with 0x00 bytes first
// when the arena was made to wipe. Allocation failures are std::bad_alloc
// (also for a size that overflows); the public functions of this module turn
// them into OutOfMemory.
class Arena {
 public:
  explicit Arena(std::pmr::memory_resource* upstream = std::pmr::get_default_resource(),
                 bool wipe = false) noexcept
      : upstream_(upstream), wipe_(wipe) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  ~Arena();

  void* allocate(std::size_t bytes, std::size_t align);
  // A copy of the text; an empty text is copied without an allocation.
  Text text(std::string_view bytes);
  OptText text(OptText bytes) { return bytes ? OptText(text(*bytes)) : std::nullopt; }
  // An uninitialised text buffer of exactly `length` bytes.
  std::span<char> buffer(std::size_t length);
  // `count` value-initialised records; no allocation for 0.
  template <typename T>
  std::span<T> array(std::size_t count) {
    if (count == 0) return {};
    if (count > SIZE_MAX / sizeof(T)) throwOverflow();
    T* items = static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
    for (std::size_t i = 0; i < count; ++i) new (items + i) T();
    return {items, count};
  }

  // Everything allocated after `mark` is returned (wiped when wiping).
  std::size_t mark() const noexcept { return blocks_.size(); }
  void rollback(std::size_t mark) noexcept;
  std::pmr::memory_resource* upstream() const noexcept { return upstream_; }

 private:
  struct Block {
    void* pointer;
    std::size_t bytes;
    std::size_t align;
  };
  [[noreturn]] static void throwOverflow();

  std::pmr::memory_resource* upstream_;
  bool wipe_;
  std::vector<Block> blocks_;
};

// Deep copies into an arena, one per record kind that the capture copies.
RunInputWire copyRunInput(Arena& arena, const RunInputWire& input);
SubmissionWire copySubmission(Arena& arena, const SubmissionWire& submission);
TaskWire copyTask(Arena& arena, const TaskWire& task);

// The fields the product runtime's approval jobs fill after the capture.
struct ApprovalBookkeeping {
  std::optional<std::uint64_t> credential_generation;
  std::uint64_t attempts = 0;
  std::array<std::uint8_t, 32> witness_digest{};
};

// One copy of a candidate that owns every buffer it reaches. Releasing it
// overwrites every byte it held with 0x00 before the memory goes back.
class OwnedCandidate {
 public:
  // Copies the whole candidate over `upstream`; OutOfMemory on any failed
  // allocation, with the partial copy released.
  static std::expected<OwnedCandidate, Error> copy(const TaskStateWire& candidate,
                                                   std::pmr::memory_resource* upstream);

  const TaskStateWire& candidate() const noexcept { return candidate_; }
  ApprovalBookkeeping bookkeeping;

 private:
  explicit OwnedCandidate(Arena arena) noexcept : arena_(std::move(arena)) {}
  Arena arena_;
  TaskStateWire candidate_;
};

// The history's health as the product runtime tracks it.
enum class Health : std::uint8_t {
  unavailable = 0,
  ready = 1,
  degraded = 2,
  read_failed = 3,
  corrupt = 4,
  write_failed = 5,
  outcome_unknown = 6,
};
std::string_view healthName(Health health) noexcept;
// Whether a history write of the given class (0 to 3) may be attempted.
bool allowsWrite(Health health, std::uint8_t writeClass) noexcept;

}  // namespace persistence
