// The product runtime's task state as the history reads and rebuilds it:
// runs, compactions, the approval history ring, input submissions and the
// enumerations they carry. Texts the runtime owns come from one memory
// resource, so a restore can build them through its caller's budget.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/session/model_error.hpp"

namespace state {

using Text = std::pmr::string;

enum class Coverage : std::uint8_t { pending, covered, excluded };
enum class Protocol : std::uint8_t {
  openai_responses,
  anthropic_messages,
  openai_chat_completions,
  gemini_native,
};
enum class RunPhase : std::uint8_t {
  queued,
  running,
  waiting_ui,
  stopping,
  completed,
  stopped,
  cancelled,
  interrupted,
  failed,
};
enum class RunOutcome : std::uint8_t {
  completed,
  stopped,
  cancelled,
  interrupted,
  failed,
  dependency_contract_failure,
};
enum class RunCause : std::uint8_t {
  user_cancel,
  approval_mode_change,
  account_logout,
  edit_and_rerun,
  timeout,
  session_close,
  app_shutdown,
  event_pipeline_failure,
  event_payload_too_large,
  queue_capacity_failure,
  ui_pipeline_failure,
  permission_required,
  agent_failure,
  provider_failure,
  tool_failure,
  image_input_unsupported,
  stale_catalog,
  skill_not_found,
  invalid_skill_arguments,
  skill_policy_violation,
  skill_unavailable,
  resource_limit,
  dependency_contract_failure,
};
enum class AssistantOutputKind : std::uint8_t { final, partial };
enum class ObservationState : std::uint8_t { collecting, complete, incomplete };
enum class EventProjectionFailure : std::uint8_t { consumer_rejected, dependency_contract_failure };
enum class AdditionalInputState : std::uint8_t { pending, adopted, unadopted, unknown, transferred };
enum class ToolState : std::uint8_t { running, completed, failed };
enum class LocatorKind : std::uint8_t { workspace_path, absolute_path, uri };
enum class FileChangeKind : std::uint8_t { created, modified, deleted, moved };
enum class CompactActivity : std::uint8_t { queued, compacting };
enum class CompactOutcomeKind : std::uint8_t {
  compacted,
  no_change,
  degraded,
  aborted,
  interrupted,
  failed,
};
enum class CompactCause : std::uint8_t {
  user_cancel,
  account_logout,
  session_close,
  app_shutdown,
  resource_limit,
  agent_failure,
  dependency_contract_failure,
};
enum class UiHistoryState : std::uint8_t {
  allowed_once,
  allowed_always,
  denied,
  denied_session,
  cancelled,
};
enum class ToolNamespace : std::uint8_t { builtin, host, mcp };
enum class PermissionDecision : std::uint8_t { deny, ask, allow };
enum class PermissionSource : std::uint8_t {
  core_safety,
  active_skill,
  explicit_deny,
  session_deny,
  explicit_ask,
  explicit_allow,
  session_allow,
  builtin_classification,
  mode_fallback,
  callback,
};
enum class CallbackOutcome : std::uint8_t { answered, user_cancelled, unavailable, contract_failure };
enum class AnsweredBy : std::uint8_t { user, reviewer };
enum class ReviewOutcome : std::uint8_t { allow_once, deny, needs_user, failed, not_started };
enum class ReviewCause : std::uint8_t {
  unavailable,
  reviewer_concern,
  rejection_limit,
  context_incomplete,
  timeout,
  call_failed,
  invalid_response,
  capacity,
  input_changed,
  state_changed,
};
enum class InputSubmissionState : std::uint8_t { waiting, failed, cancelled, interrupted };
enum class CheckpointAnchor : std::uint8_t { none, available, blob_missing, blob_mismatch };
enum class CheckpointAttempt : std::uint8_t {
  none,
  export_failed,
  describe_failed,
  cancelled,
  resource_limit,
  io_failed,
  outcome_unknown,
  dependency_contract,
};

// Why an input was refused or failed. The first 31 members are the reasons
// a failed input submission keeps in history, in their stored order; the
// rest are answered at once and never kept.
enum class SendInputReason : std::uint8_t {
  session_releasing,
  session_capacity,
  session_close_failed,
  binding_changed,
  binding_unavailable,
  models_catalog_failed,
  velnor_authorization_required,
  session_poisoned,
  checkpoint_unavailable,
  execution_rebind_required,
  task_unavailable,
  workspace_unavailable,
  workspace_changed,
  workspace_removing,
  catalog_loading,
  catalog_unavailable,
  stale_catalog,
  skill_not_found,
  skill_unavailable,
  invalid_skill_arguments,
  missing_instruction,
  unsupported_input,
  capacity_reached,
  shutting_down,
  invalid_input,
  resource_limit,
  checkpoint_budget_required,
  admission_failed,
  rewind_compacted,
  rewind_position_rejected,
  rewind_failed,
  models_catalog_loading,
  velnor_authorization_recovering,
  velnor_connection_unavailable,
  task_busy,
  unsupported_attachment,
  run_changed,
  run_not_ready,
  run_stopping,
  too_late,
  continuation_cancelled,
  approval_mode_change,
  edit_and_rerun,
  combined_input_too_large,
  checkpoint_failed,
  schedule_failed,
};
inline constexpr std::size_t kStoredSendInputReasons = 31;
inline constexpr std::size_t kSendInputReasons = 46;

// A record published by one thread and read by another: the reader takes
// the record only once the marker says present.
enum class Publication : std::uint8_t { absent = 0, being_written = 1, present = 2 };

// Inline text of at most N bytes.
template <std::size_t N>
struct InlineText {
  std::array<char, N> bytes{};
  std::size_t length = 0;

  static InlineText of(std::string_view text) {
    InlineText out;
    out.length = text.size() < N ? text.size() : N;
    for (std::size_t i = 0; i < out.length; ++i) out.bytes[i] = text[i];
    return out;
  }
  // A recorded length beyond N is a broken invariant of the caller's.
  std::string_view view() const noexcept { return {bytes.data(), length}; }
};

// ---- Run inputs -----------------------------------------------------------

enum class ImageFormat : std::uint8_t { png, jpeg, webp };

struct SkillSelection {
  Text skill_id;
  Text catalog_revision;
  Text invocation_name;
  Text display_name;
};

struct MediaIdentity {
  std::uint32_t thumbnail_size_bytes = 0;
  std::uint32_t thumbnail_width = 0;
  std::uint32_t thumbnail_height = 0;
  std::array<char, 32> original_name{};
  std::array<char, 32> thumbnail_name{};
};

struct Attachment {
  std::uint64_t reference = 0;  // the runtime's attachment; 0 is none (never stored)
  Text display_name;
  std::uint64_t size_bytes = 0;
  bool is_file = false;
  std::optional<ImageFormat> format;
  bool redacted = false;
  bool referenced = false;
  std::optional<MediaIdentity> media;
  std::optional<std::array<char, 32>> accepted_original;
};

struct TextInput {
  Text text;
  bool redacted = false;
};
struct SkillInput {
  SkillSelection skill;
  std::pmr::vector<Text> argument_values;
  bool redacted = false;
};
struct MultimodalInput {
  std::optional<Text> text;
  std::pmr::vector<Attachment> attachments;
  std::optional<SkillSelection> skill;
  bool redacted = false;
};
using RunInput = std::variant<TextInput, SkillInput, MultimodalInput>;

struct Submission {
  std::optional<std::uint64_t> presentation_order;  // present exactly when anchored
  std::optional<std::int64_t> received_at_unix_ms;
  std::optional<std::uint64_t> anchor_run_id;
  std::uint32_t after_output_count = 0;
  InlineText<64> operation_id;
};

// ---- Runs -----------------------------------------------------------------

struct AdditionalInput {
  std::uint64_t id = 0;
  std::uint32_t after_output_count = 0;
  InlineText<64> operation_id;
  Text text;
  bool redacted = false;
  std::optional<std::uint32_t> sequence;
  std::optional<std::uint32_t> adopted_turn;
  std::optional<std::uint64_t> order;
  AdditionalInputState state = AdditionalInputState::pending;
  std::optional<std::uint64_t> transferred_to_run_id;
  std::optional<Submission> submission;
};

struct TextPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
struct PresentationAnchor {
  std::uint32_t after_output_count = 0;
  std::uint64_t presentation_order = 0;
};
struct FileRef {
  bool present = false;
  std::optional<PresentationAnchor> anchor;
  bool generated_image = false;
  bool generated_video = false;
  Text id, title, display_path, kind;
  LocatorKind locator_kind = LocatorKind::workspace_path;
  Text locator;
  std::optional<std::pair<TextPosition, TextPosition>> range;
};

struct Tool {
  bool present = false;
  Text id;
  std::uint64_t order = 0;
  Text name, input, progress, content;
  ToolState state = ToolState::running;
  bool is_error = false;
  std::uint64_t elapsed_ms = 0;
  bool input_truncated = false, progress_truncated = false, content_truncated = false;
  bool redacted = false;
  std::optional<std::vector<FileRef>> file_refs;
};

struct FileArtifact {
  std::uint64_t run_generation = 0;
  std::uint64_t change_order = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t byte_size = 0;
};
struct FileChange {
  bool present = false;
  Text id;
  std::uint64_t order = 0;
  FileChangeKind kind = FileChangeKind::modified;
  bool partial = false;
  Text display_path;
  std::optional<Text> from_display_path;
  std::uint64_t before_bytes = 0, after_bytes = 0;
  std::optional<FileArtifact> artifact;
  bool diff_complete = false;
  bool redacted = false;
};
struct FileChangeObservation {
  ObservationState state = ObservationState::collecting;
  std::vector<FileChange> changes;
};

struct Output {
  bool present = false;
  std::array<std::uint8_t, 16> id{};
  Text locator;
  std::uint64_t size_bytes = 0;
  std::array<std::uint8_t, 32> sha256{};
  bool redacted = false;
};

// A model error as a run keeps it: the session's record and the flags the
// history carries beside it.
struct RunModelError {
  session::model_error::ModelError error;
  std::optional<std::uint16_t> http_status;
  bool source_present = true;
  bool host_redacted = false;
  bool host_truncated = false;
};

struct RunTerminal {
  RunOutcome outcome = RunOutcome::completed;
  std::optional<RunCause> cause;
  std::size_t diagnostic_length = 0;
  bool diagnostic_truncated = false;
  bool diagnostic_redacted = false;
  std::optional<RunModelError> model_error;
};

struct Usage {
  std::uint64_t input_tokens = 0, output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0, cache_creation_input_tokens = 0;
};

struct RunRecord {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::uint64_t execution_generation = 0;
  std::uint64_t next_activity_order = 1;
  Coverage coverage = Coverage::pending;
  std::optional<std::uint64_t> conversation_position;
  std::optional<std::uint64_t> superseded_by_run_id;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::int64_t> submitted_at_unix_ms;
  std::optional<std::int64_t> finished_at_unix_ms;
  Protocol execution_protocol = Protocol::anthropic_messages;
  Text execution_model;
  bool full_access = false;
  bool noninteractive = false;
  RunInput input;
  std::optional<Submission> submission;
  std::vector<std::optional<AdditionalInput>> additional_inputs;
  std::pmr::vector<char> assistant;
  std::size_t assistant_committed = 0;
  bool assistant_redacted = false;
  std::vector<std::uint64_t> commentary_ends;
  std::size_t commentary_committed = 0;
  std::optional<AssistantOutputKind> assistant_output_kind;
  std::optional<std::uint64_t> assistant_output_start;
  Usage usage;
  std::vector<Tool> tools;
  std::optional<FileChangeObservation> file_changes;
  std::array<Output, 8> outputs;
  std::vector<std::array<char, 32>> updated_output_ids;
  std::vector<char> diagnostic;
  std::atomic<Publication> terminal_marker{Publication::absent};
  RunTerminal terminal;
  std::optional<EventProjectionFailure> event_projection_failure;
  RunPhase phase = RunPhase::queued;
};

// What the history reads of a run: its phase, whether it is terminal and,
// for a terminal run, its outcome and cause (from the terminal record once
// it is published, waiting while it is being written). A run whose event
// projection failed on a dependency contract is failed with that outcome.
struct ProjectionFacts {
  RunPhase phase = RunPhase::queued;
  bool terminal = false;
  RunOutcome outcome = RunOutcome::completed;
  std::optional<RunCause> cause;
};
ProjectionFacts runProjectionFacts(const RunRecord& run) noexcept;

// ---- Compactions, approval history, input submissions ---------------------

struct CompactOutcome {
  CompactOutcomeKind kind = CompactOutcomeKind::compacted;
  std::optional<CompactCause> cause;
  std::uint64_t before_context_tokens = 0, after_context_tokens = 0;
  Usage usage;
  std::size_t diagnostic_length = 0;
  bool diagnostic_truncated = false, diagnostic_redacted = false;
};
struct Compaction {
  std::uint64_t id = 0;
  Coverage coverage = Coverage::pending;
  std::uint64_t after_run_id = 0;
  CompactActivity activity = CompactActivity::queued;
  bool stop_requested = false;
  bool ended = false;
  std::atomic<Publication> outcome_marker{Publication::absent};
  CompactOutcome outcome;
  std::vector<char> diagnostic;
};

struct PermissionRequest {
  InlineText<128> request_id, matched_rule_id, tool_name, tool_binding, canonical_arguments_digest;
  ToolNamespace tool_namespace = ToolNamespace::builtin;
  PermissionDecision decision = PermissionDecision::ask;
  PermissionSource source = PermissionSource::mode_fallback;
  std::uint64_t policy_generation = 0;
  bool used_session_rule = false;
  std::optional<CallbackOutcome> callback_outcome;
};
struct Review {
  ReviewOutcome outcome = ReviewOutcome::allow_once;
  std::optional<ReviewCause> cause;
  InlineText<512> reason;
};
struct UiHistoryEntry {
  bool present = false;
  std::uint64_t request_id = 0, run_id = 0, order = 0;
  UiHistoryState state = UiHistoryState::allowed_once;
  InlineText<512> detail;
  std::uint32_t item_count = 0;
  bool detail_truncated = false, redacted = false;
  InlineText<128> agent_request_id;
  std::optional<PermissionRequest> permission;
  std::optional<AnsweredBy> answered_by;
  InlineText<512> review_reason;
  std::optional<Review> review;
};
struct UiHistoryRing {
  std::vector<UiHistoryEntry> entries;  // the capacity
  std::size_t count = 0;
  std::size_t head = 0;  // the oldest entry when the ring is full
};

struct InputSubmission {
  Submission submission;
  RunInput input;
  InputSubmissionState state = InputSubmissionState::waiting;
  std::optional<SendInputReason> failure_reason;
  std::optional<std::uint64_t> rewind_position;
  std::optional<std::uint64_t> blocking_task_id;
};

// True when a present run carries the operation id as its own submission or
// as one of its present additional inputs.
bool submissionHasExecution(std::span<const std::unique_ptr<RunRecord>> runs,
                            std::string_view operation_id) noexcept;

// ---- Task-level records ---------------------------------------------------

enum class Error : std::uint8_t { InvalidModelIntent, OutOfMemory };

struct ModelIntent {
  Text source_id;
  Text model_id;
  std::uint64_t revision = 0;

  // Revision other than 0, a source id of 1 to 144 bytes and a model id of 1
  // to 256 bytes, both UTF-8 without bytes below 0x20 and without 0x7F.
  static bool valid(std::string_view source_id, std::string_view model_id,
                    std::uint64_t revision) noexcept;
  static std::expected<ModelIntent, Error> init(std::string_view source_id,
                                                std::string_view model_id, std::uint64_t revision);
};

struct HandoffLink {
  Text account;
  std::vector<Text> ids;
  bool preferred = false;
};

}  // namespace state
