#include "app/history/projection.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <thread>

#include "app/history/run_input.hpp"
#include "engine/base/panic.hpp"

namespace persistence {
namespace {

template <std::size_t N>
using Names = std::array<std::string_view, N>;

constexpr Names<3> kCoverage = {"pending", "covered", "excluded"};
constexpr Names<4> kProtocol = {"openai_responses", "anthropic_messages",
                                "openai_chat_completions", "gemini_native"};
constexpr Names<9> kRunPhase = {"queued", "running", "waiting_ui", "stopping", "completed",
                                "stopped", "cancelled", "interrupted", "failed"};
constexpr Names<6> kRunOutcome = {"completed", "stopped", "cancelled", "interrupted", "failed",
                                  "dependency_contract_failure"};
constexpr Names<23> kRunCause = {
    "user_cancel", "approval_mode_change", "account_logout", "edit_and_rerun", "timeout",
    "session_close", "app_shutdown", "event_pipeline_failure", "event_payload_too_large",
    "queue_capacity_failure", "ui_pipeline_failure", "permission_required", "agent_failure",
    "provider_failure", "tool_failure", "image_input_unsupported", "stale_catalog",
    "skill_not_found", "invalid_skill_arguments", "skill_policy_violation", "skill_unavailable",
    "resource_limit", "dependency_contract_failure"};
constexpr Names<2> kOutputKind = {"final", "partial"};
constexpr Names<3> kObservation = {"collecting", "complete", "incomplete"};
constexpr Names<2> kProjectionFailure = {"consumer_rejected", "dependency_contract_failure"};
constexpr Names<5> kAdditionalState = {"pending", "adopted", "unadopted", "unknown", "transferred"};
constexpr Names<3> kToolState = {"running", "completed", "failed"};
constexpr Names<3> kLocatorKind = {"workspace_path", "absolute_path", "uri"};
constexpr Names<4> kChangeKind = {"created", "modified", "deleted", "moved"};
constexpr Names<9> kCompactPhase = {"queued", "compacting", "stopping", "compacted", "no_change",
                                    "degraded", "aborted", "interrupted", "failed"};
constexpr Names<7> kCompactCause = {"user_cancel", "account_logout", "session_close",
                                    "app_shutdown", "resource_limit", "agent_failure",
                                    "dependency_contract_failure"};
constexpr Names<5> kUiState = {"allowed_once", "allowed_always", "denied", "denied_session",
                               "cancelled"};
constexpr Names<3> kNamespace = {"builtin", "host", "mcp"};
constexpr Names<3> kDecision = {"deny", "ask", "allow"};
constexpr Names<10> kSource = {"core_safety", "active_skill", "explicit_deny", "session_deny",
                               "explicit_ask", "explicit_allow", "session_allow",
                               "builtin_classification", "mode_fallback", "callback"};
constexpr Names<4> kCallback = {"answered", "user_cancelled", "unavailable", "contract_failure"};
constexpr Names<2> kAnsweredBy = {"user", "reviewer"};
constexpr Names<5> kReviewOutcome = {"allow_once", "deny", "needs_user", "failed", "not_started"};
constexpr Names<10> kReviewCause = {"unavailable", "reviewer_concern", "rejection_limit",
                                    "context_incomplete", "timeout", "call_failed",
                                    "invalid_response", "capacity", "input_changed",
                                    "state_changed"};
constexpr Names<4> kSubmissionState = {"waiting", "failed", "cancelled", "interrupted"};
constexpr Names<4> kAnchor = {"none", "available", "blob_missing", "blob_mismatch"};
constexpr Names<8> kAttempt = {"none", "export_failed", "describe_failed", "cancelled",
                               "resource_limit", "io_failed", "outcome_unknown",
                               "dependency_contract"};
constexpr Names<3> kTerminalKind = {"run", "compact", "approval"};

template <std::size_t N, typename E>
std::string_view name(const Names<N>& names, E value) {
  auto index = static_cast<std::size_t>(value);
  if (index >= N) varnell::panic("an enumeration value outside its stored table");
  return names[index];
}

Text hex(Arena& arena, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::span<char> out = arena.buffer(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return {out.data(), out.size()};
}

template <typename T>
std::span<const char> prefix(const T& buffer, std::size_t length) {
  return {buffer.data(), std::min(length, buffer.size())};
}

Text textOf(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }

// Counts the items `present` accepts, allocates exactly that many wires and
// fills them in order.
template <typename W, typename Items, typename Present, typename Make>
List<W> collect(Arena& arena, const Items& items, Present&& present, Make&& make) {
  std::size_t count = 0;
  for (const auto& item : items) count += present(item) ? 1 : 0;
  std::span<W> out = arena.array<W>(count);
  std::size_t i = 0;
  for (const auto& item : items) {
    if (present(item)) out[i++] = make(item);
  }
  return out;
}

void waitPublished(const std::atomic<state::Publication>& marker, state::Publication& seen) {
  seen = marker.load(std::memory_order_acquire);
  while (seen == state::Publication::being_written) {
    std::this_thread::yield();
    seen = marker.load(std::memory_order_acquire);
  }
  if (seen != state::Publication::absent && seen != state::Publication::present) {
    varnell::panic("publication marker holds an unknown state");
  }
}

template <std::size_t N>
Text inlineText(const state::InlineText<N>& text) {
  if (text.length > N) varnell::panic("an inline text longer than its bound");
  return text.view();
}

template <std::size_t N>
OptText nonEmpty(const state::InlineText<N>& text) {
  Text t = inlineText(text);
  return t.empty() ? std::nullopt : OptText(t);
}

SubmissionWire submissionWire(const state::Submission& s) {
  if (s.operation_id.length > 64) varnell::panic("an operation id longer than 64 bytes");
  return projectSubmission(s);
}

RunInputWire input(Arena& arena, const state::RunInput& in) {
  auto wire = projectInput(arena, in);
  if (!wire) throw std::bad_alloc();
  return *wire;
}

FileRefWire fileRef(const state::FileRef& r) {
  FileRefWire w;
  w.presentation_state = r.anchor ? "anchored" : "legacy";
  if (r.anchor) {
    w.presentation_anchor = PresentationAnchorWire{r.anchor->after_output_count,
                                                   r.anchor->presentation_order};
  }
  w.generated_image = r.generated_image;
  if (r.generated_video) w.generated_video = true;
  w.id = r.id;
  w.title = r.title;
  w.display_path = r.display_path;
  w.kind = r.kind;
  w.locator_kind = name(kLocatorKind, r.locator_kind);
  w.locator = r.locator;
  if (r.range) {
    w.range = RangeWire{{r.range->first.line, r.range->first.column},
                        {r.range->second.line, r.range->second.column}};
  }
  return w;
}

ToolWire tool(Arena& arena, const state::Tool& t) {
  ToolWire w;
  w.id = t.id;
  w.order = t.order;
  w.name = t.name;
  w.input = t.input;
  w.progress = t.progress;
  w.content = t.content;
  w.state = name(kToolState, t.state);
  w.is_error = t.is_error;
  w.elapsed_ms = t.elapsed_ms;
  w.input_truncated = t.input_truncated;
  w.progress_truncated = t.progress_truncated;
  w.content_truncated = t.content_truncated;
  w.redacted = t.redacted;
  if (t.file_refs && std::any_of(t.file_refs->begin(), t.file_refs->end(),
                                 [](const state::FileRef& r) { return r.present; })) {
    w.file_refs = collect<FileRefWire>(
        arena, *t.file_refs, [](const state::FileRef& r) { return r.present; }, fileRef);
  }
  return w;
}

ModelErrorWire modelError(const state::RunModelError& e) {
  namespace me = session::model_error;
  const me::View v = e.error.view();
  ModelErrorWire w;
  if (e.source_present) w.source = me::sourceName(v.source);
  w.run_id = v.run_id;
  w.category = me::categoryName(v.category);
  w.code = v.code;
  w.type = v.type;
  w.message = v.message;
  w.http_status = e.http_status;
  w.request_id = v.request_id;
  w.retry = me::retryName(v.retry);
  w.retry_after_ms = v.retry_after_ms;
  w.attempts = v.attempts;
  w.truncated = v.truncated;
  w.host_redacted = e.host_redacted;
  w.host_truncated = e.host_truncated;
  return w;
}

RunWire run(Arena& arena, const state::RunRecord& r) {
  const state::ProjectionFacts facts = state::runProjectionFacts(r);
  RunWire w;
  w.id = r.id;
  w.generation = r.generation;
  w.execution_generation = r.execution_generation;
  w.next_activity_order = r.next_activity_order;
  w.coverage = name(kCoverage, r.coverage);
  w.conversation_position = r.conversation_position;
  w.superseded_by_run_id = r.superseded_by_run_id;
  w.elapsed_ms = r.elapsed_ms;
  w.submitted_at_unix_ms = r.submitted_at_unix_ms;
  w.finished_at_unix_ms = r.finished_at_unix_ms;
  w.assistant_output_start = r.assistant_output_start;
  w.execution_protocol = name(kProtocol, r.execution_protocol);
  w.execution_model = r.execution_model;
  w.permission_profile = r.full_access ? "full_access" : "approval_required";
  w.permission_interaction = r.noninteractive ? "noninteractive" : "interactive";
  w.input = input(arena, r.input);
  if (r.submission) w.submission = submissionWire(*r.submission);
  w.additional_inputs = collect<AdditionalInputWire>(
      arena, r.additional_inputs, [](const auto& slot) { return slot.has_value(); },
      [](const std::optional<state::AdditionalInput>& slot) {
        const state::AdditionalInput& a = *slot;
        AdditionalInputWire aw;
        aw.id = a.id;
        aw.after_output_count = a.after_output_count;
        aw.operation_id = inlineText(a.operation_id);
        aw.text = a.text;
        aw.redacted = a.redacted;
        aw.sequence = a.sequence;
        aw.adopted_turn = a.adopted_turn;
        aw.order = a.order;
        aw.state = name(kAdditionalState, a.state);
        aw.transferred_to_run_id = a.transferred_to_run_id;
        if (a.submission) aw.submission = submissionWire(*a.submission);
        return aw;
      });
  w.assistant = textOf(prefix(r.assistant, r.assistant_committed));
  w.assistant_redacted = r.assistant_redacted;
  w.commentary_ends = List<std::uint64_t>(r.commentary_ends.data(),
                                          std::min(r.commentary_committed, r.commentary_ends.size()));
  if (r.assistant_output_kind) w.assistant_output_kind = name(kOutputKind, *r.assistant_output_kind);
  w.usage = UsageWire{r.usage.input_tokens, r.usage.output_tokens, r.usage.cache_read_input_tokens,
                      r.usage.cache_creation_input_tokens};
  w.phase = name(kRunPhase, facts.phase);
  if (facts.terminal) {
    w.outcome = name(kRunOutcome, facts.outcome);
    if (facts.cause) w.cause = name(kRunCause, *facts.cause);
  }
  w.tools = collect<ToolWire>(
      arena, r.tools, [](const state::Tool& t) { return t.present; },
      [&](const state::Tool& t) { return tool(arena, t); });
  if (r.file_changes) {
    state::ObservationState observed = r.file_changes->state;
    if (observed == state::ObservationState::collecting && facts.terminal) {
      observed = state::ObservationState::incomplete;
    }
    w.file_change_observation = name(kObservation, observed);
    w.file_changes = collect<FileChangeWire>(
        arena, r.file_changes->changes, [](const state::FileChange& c) { return c.present; },
        [&](const state::FileChange& c) {
          FileChangeWire cw;
          cw.id = c.id;
          cw.order = c.order;
          cw.kind = name(kChangeKind, c.kind);
          cw.status = c.partial ? "partial" : "applied";
          cw.display_path = c.display_path;
          if (c.from_display_path) cw.from_display_path = *c.from_display_path;
          cw.before_bytes = c.before_bytes;
          cw.after_bytes = c.after_bytes;
          if (c.artifact) {
            cw.artifact = ArtifactWire{c.artifact->run_generation, c.artifact->change_order,
                                       hex(arena, c.artifact->digest), c.artifact->byte_size};
          }
          cw.diff_complete = c.diff_complete;
          cw.redacted = c.redacted;
          return cw;
        });
  }
  w.outputs = collect<OutputWire>(
      arena, r.outputs, [](const state::Output& o) { return o.present; },
      [&](const state::Output& o) {
        OutputWire ow;
        ow.id = hex(arena, o.id);
        ow.locator = o.redacted ? Text() : Text(o.locator);
        ow.size_bytes = o.size_bytes;
        ow.sha256 = hex(arena, o.sha256);
        ow.redacted = o.redacted;
        return ow;
      });
  w.updated_output_ids = collect<Text>(
      arena, r.updated_output_ids, [](const auto&) { return true; },
      [](const std::array<char, 32>& id) { return Text(id.data(), id.size()); });
  if (facts.terminal) {
    state::Publication seen;
    waitPublished(r.terminal_marker, seen);
    if (seen == state::Publication::present) {
      w.diagnostic = textOf(prefix(r.diagnostic, r.terminal.diagnostic_length));
      w.diagnostic_truncated = r.terminal.diagnostic_truncated;
      w.diagnostic_redacted = r.terminal.diagnostic_redacted;
      if (r.terminal.model_error) w.model_error = modelError(*r.terminal.model_error);
    }
  }
  if (r.event_projection_failure) {
    w.event_projection_failure = name(kProjectionFailure, *r.event_projection_failure);
  }
  return w;
}

CompactWire compact(const state::Compaction& c) {
  CompactWire w;
  w.id = c.id;
  w.coverage = name(kCoverage, c.coverage);
  w.after_run_id = c.after_run_id;
  if (!c.ended) {
    w.phase = c.stop_requested ? "stopping"
              : c.activity == state::CompactActivity::queued ? "queued"
                                                             : "compacting";
    return w;
  }
  state::Publication seen;
  waitPublished(c.outcome_marker, seen);
  if (seen != state::Publication::present) varnell::panic("an ended compaction without its outcome");
  const state::CompactOutcome& o = c.outcome;
  w.phase = name(kCompactPhase, static_cast<std::size_t>(o.kind) + 3);
  if (o.cause) w.cause = name(kCompactCause, *o.cause);
  w.before_context_tokens = o.before_context_tokens;
  w.after_context_tokens = o.after_context_tokens;
  w.usage = UsageWire{o.usage.input_tokens, o.usage.output_tokens, o.usage.cache_read_input_tokens,
                      o.usage.cache_creation_input_tokens};
  w.diagnostic = textOf(prefix(c.diagnostic, o.diagnostic_length));
  w.diagnostic_truncated = o.diagnostic_truncated;
  w.diagnostic_redacted = o.diagnostic_redacted;
  return w;
}

UiHistoryWire uiItem(const state::UiHistoryEntry& e) {
  UiHistoryWire w;
  w.request_id = e.request_id;
  w.run_id = e.run_id;
  w.order = e.order;
  w.kind = "permission";
  w.state = name(kUiState, e.state);
  w.detail = inlineText(e.detail);
  w.item_count = e.item_count;
  w.detail_truncated = e.detail_truncated;
  w.redacted = e.redacted;
  w.agent_request_id = inlineText(e.agent_request_id);
  if (e.permission) {
    const state::PermissionRequest& p = *e.permission;
    w.permission = PermissionWire{inlineText(p.request_id),
                                  inlineText(p.matched_rule_id),
                                  name(kNamespace, p.tool_namespace),
                                  inlineText(p.tool_name),
                                  inlineText(p.tool_binding),
                                  inlineText(p.canonical_arguments_digest),
                                  name(kDecision, p.decision),
                                  name(kSource, p.source),
                                  p.policy_generation,
                                  p.used_session_rule,
                                  p.callback_outcome ? OptText(name(kCallback, *p.callback_outcome))
                                                     : std::nullopt};
  }
  if (e.answered_by) w.answered_by = name(kAnsweredBy, *e.answered_by);
  w.review_reason = nonEmpty(e.review_reason);
  if (e.review) {
    w.review = ReviewWire{name(kReviewOutcome, e.review->outcome),
                          e.review->cause ? OptText(name(kReviewCause, *e.review->cause))
                                          : std::nullopt,
                          nonEmpty(e.review->reason)};
  }
  return w;
}

List<UiHistoryWire> uiHistory(Arena& arena, const state::UiHistoryRing& ring) {
  const std::size_t capacity = ring.entries.size();
  if (ring.count > capacity || (capacity != 0 && ring.head >= capacity)) {
    varnell::panic("approval history ring out of its bounds");
  }
  std::span<UiHistoryWire> out = arena.array<UiHistoryWire>(ring.count);
  const std::size_t start = ring.count == capacity ? ring.head : 0;
  for (std::size_t i = 0; i < ring.count; ++i) {
    const state::UiHistoryEntry& e = ring.entries[(start + i) % capacity];
    if (!e.present) varnell::panic("approval history entry missing inside the live range");
    out[i] = uiItem(e);
  }
  return out;
}

TaskWire task(Arena& arena, const runtime::Task& t, const CheckpointOverride& over) {
  TaskWire w;
  // Checkpoint selection comes first: its digest is the first allocation.
  const bool overridden = over.present && over.task_id == t.id;
  const checkpoint_record::Record* checkpoint =
      overridden ? over.checkpoint : (t.checkpoint ? &*t.checkpoint : nullptr);
  w.checkpoint_anchor = name(kAnchor, overridden ? over.anchor : t.checkpoint_anchor);
  w.checkpoint_attempt = name(kAttempt, overridden ? state::CheckpointAttempt::none
                                                   : t.checkpoint_attempt);
  if (checkpoint != nullptr) {
    const checkpoint_record::Record& c = *checkpoint;
    w.checkpoint = CheckpointWire{c.generation,      c.byte_size,
                                  hex(arena, c.digest), c.logical_session_id,
                                  c.last_run_id,     c.last_compact_id,
                                  c.model,           name(kTerminalKind, c.terminal_kind),
                                  c.terminal_id,     c.binding_epoch};
  }
  w.id = t.id;
  w.recent_order = t.recent_order;
  // A task that has seen no completed run holds 0, which names nothing.
  if (t.completion_seen_run_id != 0) w.completion_seen_run_id = t.completion_seen_run_id;
  w.project_id = t.project_id;
  if (t.handoff) {
    w.handoff = HandoffWire{
        t.handoff->account,
        collect<Text>(arena, t.handoff->ids, [](const auto&) { return true; },
                      [](const state::Text& id) { return Text(id); }),
        t.handoff->preferred};
  }
  w.creation_receipt = t.creation_receipt;
  w.workspace_id = t.workspace_id;
  w.workspace_epoch = t.workspace_epoch;
  w.workspace_root = t.workspace_root;
  w.title = t.title;
  w.title_redacted = t.title_redacted;
  w.archived = t.archived;
  w.permission_profile = t.full_access ? "full_access" : "approval_required";
  w.permission_interaction = t.noninteractive ? "noninteractive" : "interactive";
  w.permission_review_delegated = t.permission_review_delegated;
  w.approval_revision = t.approval_revision;
  w.binding_epoch = t.binding_epoch;
  w.execution_generation = t.execution_generation;
  w.protocol = name(kProtocol, t.protocol);
  w.model = t.model;
  if (t.model_intent) {
    w.model_intent = ModelIntentWire{t.model_intent->source_id, t.model_intent->model_id,
                                     t.model_intent->revision};
  }
  w.next_run_generation = t.next_run_generation;
  w.compact_boundary = t.compact_boundary;
  if (t.active_operation) {
    w.active_operation = ActiveOperationWire{
        t.active_operation->kind == runtime::ActiveOperation::Kind::run ? "run" : "compact",
        t.active_operation->id};
  }
  w.presentation_format = 1;
  w.next_presentation_order = t.next_presentation_order;
  w.runs = collect<RunWire>(
      arena, t.runs, [](const auto& slot) { return slot != nullptr; },
      [&](const std::unique_ptr<state::RunRecord>& slot) { return run(arena, *slot); });
  w.compacts = collect<CompactWire>(
      arena, t.compactions, [](const auto& slot) { return slot != nullptr; },
      [](const std::unique_ptr<state::Compaction>& slot) { return compact(*slot); });
  w.ui_history = uiHistory(arena, t.ui_history);
  auto kept = [&](const state::InputSubmission& s) {
    return !state::submissionHasExecution(t.runs, inlineText(s.submission.operation_id));
  };
  w.input_submissions = collect<InputSubmissionWire>(
      arena, t.input_submissions, kept, [&](const state::InputSubmission& s) {
        InputSubmissionWire sw;
        sw.submission = submissionWire(s.submission);
        sw.input = input(arena, s.input);
        sw.state = name(kSubmissionState, s.state);
        if (s.state == state::InputSubmissionState::failed && s.failure_reason &&
            static_cast<std::size_t>(*s.failure_reason) < state::kStoredSendInputReasons) {
          sw.failure_reason = static_cast<std::uint8_t>(*s.failure_reason);
        }
        sw.blocking_task_id = s.blocking_task_id;
        return sw;
      });
  return w;
}

}  // namespace

std::expected<TaskWire, Error> projectTask(Arena& arena, const runtime::Task& t,
                                           const CheckpointOverride& checkpointOverride) {
  const std::size_t mark = arena.mark();
  try {
    return task(arena, t, checkpointOverride);
  } catch (const std::bad_alloc&) {
    arena.rollback(mark);
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<List<TaskWire>, Error> projectTasks(Arena& arena,
                                                  std::span<const runtime::Task* const> tasks,
                                                  const CheckpointOverride& checkpointOverride) {
  const std::size_t mark = arena.mark();
  try {
    std::span<TaskWire> out = arena.array<TaskWire>(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto wire = projectTask(arena, *tasks[i], checkpointOverride);
      if (!wire) {
        arena.rollback(mark);
        return std::unexpected(wire.error());
      }
      out[i] = *wire;
    }
    return List<TaskWire>(out);
  } catch (const std::bad_alloc&) {
    arena.rollback(mark);
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace persistence
