#include "app/history/validation.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "app/files/deliver_file.hpp"
#include "app/runtime/state.hpp"
#include "engine/base/text.hpp"

namespace persistence {
namespace {

constexpr std::uint64_t kMaxTime = 8640000000000000;

using Check = std::expected<void, Error>;

Check fail() { return std::unexpected(Error::Invalid); }

bool utf8(std::string_view text) noexcept { return varnell::text::isValidUtf8(text); }

// Between lo and hi bytes of UTF-8.
bool sized(std::string_view text, std::uint64_t lo, std::uint64_t hi) noexcept {
  return text.size() >= lo && text.size() <= hi && utf8(text);
}

bool printableAscii(std::string_view text, std::size_t lo, std::size_t hi) noexcept {
  if (text.size() < lo || text.size() > hi) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

bool lowerHex(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validTime(std::optional<std::int64_t> time) noexcept {
  return !time || (*time >= 1 && static_cast<std::uint64_t>(*time) <= kMaxTime);
}

// A reason text: 1 to 512 bytes of UTF-8, not only blanks, no control bytes.
bool reasonText(std::string_view text) noexcept {
  if (!sized(text, 1, 512)) return false;
  bool blank = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c != ' ') blank = false;
  }
  return !blank;
}

bool validSubmission(const SubmissionWire& s) noexcept {
  return printableAscii(s.operation_id, 1, 64) && validTime(s.received_at_unix_ms) &&
         (!s.anchor_run_id || *s.anchor_run_id != 0);
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Error> decodeHex(std::string_view hex) noexcept {
  if (!lowerHex(hex, N * 2)) return std::unexpected(Error::Invalid);
  std::array<std::uint8_t, N> out{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool nonZeroOutputId(std::string_view hex) noexcept {
  auto id = outputIdentity16(hex);
  return id && !allZero(*id);
}

const RunWire* findRun(List<RunWire> runs, std::uint64_t id) noexcept {
  for (const RunWire& run : runs) {
    if (run.id == id) return &run;
  }
  return nullptr;
}

constexpr std::array<std::string_view, 4> kProtocols = {
    "openai_responses", "anthropic_messages", "openai_chat_completions", "gemini_native"};
constexpr std::array<std::string_view, 3> kCoverage = {"pending", "covered", "excluded"};
constexpr std::array<std::string_view, 4> kActiveRunPhases = {"queued", "running",
                                                                      "waiting_ui", "stopping"};
constexpr std::array<std::string_view, 23> kRunCauses = {
    "user_cancel", "approval_mode_change", "account_logout", "edit_and_rerun", "timeout",
    "session_close", "app_shutdown", "event_pipeline_failure", "event_payload_too_large",
    "queue_capacity_failure", "ui_pipeline_failure", "permission_required", "agent_failure",
    "provider_failure", "tool_failure", "image_input_unsupported", "dependency_contract_failure",
    "stale_catalog", "skill_not_found", "invalid_skill_arguments", "skill_policy_violation",
    "skill_unavailable", "resource_limit"};
constexpr std::array<std::string_view, 7> kCompactCauses = {
    "user_cancel", "account_logout", "session_close", "app_shutdown", "resource_limit",
    "agent_failure", "dependency_contract_failure"};

Check validateAdditionalInputs(const TaskWire& task, const RunWire& run,
                               const HistoryLimits& limits) {
  std::uint64_t previousId = 0;
  std::optional<std::uint32_t> previousSequence;
  for (const AdditionalInputWire& a : run.additional_inputs) {
    if (a.after_output_count > limits.max_output_segments + 1) return fail();
    if (a.id <= previousId) return fail();
    previousId = a.id;
    if (!printableAscii(a.operation_id, 1, 64)) return fail();
    if (!sized(a.text, 0, limits.max_text_bytes)) return fail();
    if (!oneOf(a.state, {"pending", "adopted", "unadopted", "unknown", "transferred"})) {
      return fail();
    }
    bool transferred = a.state == "transferred";
    if (a.transferred_to_run_id.has_value() != transferred) return fail();
    if (transferred) {
      if (*a.transferred_to_run_id <= run.id || run.outcome != OptText("completed") ||
          findRun(task.runs, *a.transferred_to_run_id) == nullptr) {
        return fail();
      }
    }
    if (a.sequence) {
      if ((previousSequence && *a.sequence <= *previousSequence) || *a.sequence > 64) return fail();
      previousSequence = a.sequence;
    } else if (a.state == "adopted" || a.state == "unadopted" || transferred) {
      return fail();
    }
    if (a.adopted_turn.has_value() != a.order.has_value()) return fail();
    if (a.adopted_turn) {
      if (*a.adopted_turn == 0 || *a.order == 0 || *a.order >= run.next_activity_order ||
          a.state != "adopted") {
        return fail();
      }
    }
  }
  return {};
}

bool validRange(const RangeWire& r) noexcept {
  if (r.start.line == 0 || r.start.column == 0 || r.end.line == 0 || r.end.column == 0) {
    return false;
  }
  return r.end.line > r.start.line || (r.end.line == r.start.line && r.end.column >= r.start.column);
}

Check validateTool(const ToolWire& t, const HistoryLimits& limits) {
  if (!sized(t.id, 1, limits.max_field_bytes) || t.order == 0 ||
      !sized(t.name, 1, limits.max_field_bytes) || !sized(t.input, 0, limits.max_field_bytes) ||
      !sized(t.progress, 0, limits.max_field_bytes) ||
      !sized(t.content, 0, limits.max_field_bytes) ||
      !oneOf(t.state, {"running", "completed", "failed"}) || t.is_error != (t.state == "failed")) {
    return fail();
  }
  if (!t.file_refs) return {};
  if (t.file_refs->size() > limits.max_file_refs) return fail();
  for (const FileRefWire& r : *t.file_refs) {
    std::uint64_t max = limits.max_file_ref_bytes;
    if (!sized(r.id, 1, max) || !sized(r.title, 0, max) || !sized(r.display_path, 0, max) ||
        !sized(r.kind, 0, max) || !sized(r.locator, 1, max) ||
        !oneOf(r.locator_kind, {"workspace_path", "absolute_path", "uri"}) ||
        (r.range && !validRange(*r.range))) {
      return fail();
    }
  }
  return {};
}

Check validateFileChanges(const TaskWire& task, const RunWire& run, const HistoryLimits& limits) {
  if (run.file_change_observation.has_value() != run.file_changes.has_value()) return fail();
  if (!run.file_changes) return {};
  if (!oneOf(*run.file_change_observation, {"collecting", "complete", "incomplete"}) ||
      run.file_changes->size() > limits.max_file_changes) {
    return fail();
  }
  List<FileChangeWire> changes = *run.file_changes;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const FileChangeWire& c = changes[i];
    if (!validFileChangeId(c.id, task.id, run.generation, c.order) || c.order == 0 ||
        c.order >= run.next_activity_order ||
        !oneOf(c.kind, {"created", "modified", "deleted", "moved"}) ||
        !oneOf(c.status, {"applied", "partial"}) ||
        !sized(c.display_path, 1, limits.max_display_path_bytes) ||
        c.from_display_path.has_value() != (c.kind == "moved") ||
        (c.from_display_path && !sized(*c.from_display_path, 1, limits.max_display_path_bytes))) {
      return fail();
    }
    if (c.artifact) {
      const ArtifactWire& a = *c.artifact;
      if (a.run_generation != run.generation || a.change_order != c.order || a.byte_size == 0 ||
          a.byte_size > limits.max_artifact_bytes || !lowerHex(a.digest, 64)) {
        return fail();
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (changes[j].id == c.id || changes[j].order == c.order) return fail();
    }
  }
  return {};
}

// Table R: one run, checked against the task and the runs before it.
Check validateRun(const TaskWire& task, std::size_t index, const HistoryLimits& limits) {
  const RunWire& run = task.runs[index];
  if (run.submission && !validSubmission(*run.submission)) return fail();
  for (const AdditionalInputWire& a : run.additional_inputs) {
    if (a.submission && !validSubmission(*a.submission)) return fail();
  }
  if (run.generation == 0 || run.execution_generation == 0 || run.id == 0) return fail();
  if (!oneOf(run.coverage, kCoverage) || !oneOf(run.execution_protocol, kProtocols)) return fail();
  if (!sized(run.execution_model, 1, limits.max_model_bytes)) return fail();
  if (!validPermissionProfile(run.permission_profile) ||
      !validPermissionInteraction(run.permission_interaction) ||
      run.permission_interaction != task.permission_interaction) {
    return fail();
  }
  bool terminal = terminalRunPhase(run.phase);
  if ((!terminal || run.execution_generation == task.execution_generation) &&
      run.execution_protocol != task.protocol) {
    return fail();
  }
  if (!sized(run.assistant, 0, limits.max_assistant_bytes) ||
      !sized(run.diagnostic, 0, limits.max_diagnostic_bytes) || run.next_activity_order == 0 ||
      run.additional_inputs.size() > 64) {
    return fail();
  }
  if (run.model_error && (!terminal || !run.model_error->toRecord())) return fail();
  if (auto ok = validateAdditionalInputs(task, run, limits); !ok) return ok;
  if (run.assistant_output_kind.has_value() != run.assistant_output_start.has_value()) {
    return fail();
  }
  if (!validTime(run.submitted_at_unix_ms)) return fail();
  if (run.finished_at_unix_ms && (!validTime(run.finished_at_unix_ms) || !terminal)) return fail();
  if (run.elapsed_ms && !terminal) return fail();
  if (run.assistant_output_kind && !oneOf(*run.assistant_output_kind, {"final", "partial"})) {
    return fail();
  }
  if (run.assistant_output_start &&
      (*run.assistant_output_start > run.assistant.size() ||
       !utf8(run.assistant.substr(0, *run.assistant_output_start)))) {
    return fail();
  }
  if (run.commentary_ends.size() > limits.max_output_segments ||
      !validCommentaryEnds(run.assistant, run.commentary_ends,
                           run.assistant_output_start.value_or(run.assistant.size()))) {
    return fail();
  }
  if (run.event_projection_failure &&
      !oneOf(*run.event_projection_failure, {"consumer_rejected", "dependency_contract_failure"})) {
    return fail();
  }
  for (std::size_t j = 0; j < index; ++j) {
    const RunWire& earlier = task.runs[j];
    if (earlier.id == run.id || earlier.generation == run.generation) return fail();
    if (earlier.execution_generation == run.execution_generation &&
        earlier.execution_protocol != run.execution_protocol) {
      return fail();
    }
  }
  if (auto ok = validateRunInput(run.input, limits); !ok) return ok;
  for (const ToolWire& tool : run.tools) {
    if (auto ok = validateTool(tool, limits); !ok) return ok;
  }
  if (auto ok = validateOutputs(run.outputs); !ok) return ok;
  if (auto ok = validateUpdatedOutputIds(run.updated_output_ids); !ok) return ok;
  if (auto ok = validateFileChanges(task, run, limits); !ok) return ok;
  if (terminal) {
    if (!validRunTerminalState(run.phase, run.outcome) ||
        run.file_change_observation == OptText("collecting") ||
        (run.cause && !oneOf(*run.cause, kRunCauses))) {
      return fail();
    }
  } else if (!oneOf(run.phase, kActiveRunPhases) || run.outcome || run.cause ||
             run.coverage != "pending" || run.file_change_observation == OptText("complete")) {
    return fail();
  }
  return {};
}

// Table K: one compaction.
Check validateCompact(const TaskWire& task, std::size_t index, const HistoryLimits& limits) {
  const CompactWire& c = task.compacts[index];
  if (c.id == 0 || c.after_run_id == 0 || !oneOf(c.coverage, kCoverage) ||
      !sized(c.diagnostic, 0, limits.max_diagnostic_bytes)) {
    return fail();
  }
  for (std::size_t j = 0; j < index; ++j) {
    if (task.compacts[j].id == c.id) return fail();
  }
  const RunWire* after = findRun(task.runs, c.after_run_id);
  if (after == nullptr || !terminalRunPhase(after->phase)) return fail();
  if (terminalCompactPhase(c.phase)) {
    if (c.phase == "aborted" ? !c.cause : c.cause.has_value() != (c.phase == "failed")) {
      return fail();
    }
    if (c.cause && !oneOf(*c.cause, kCompactCauses)) return fail();
  } else if (!oneOf(c.phase, {"queued", "compacting", "stopping"}) || c.cause ||
             c.coverage != "pending") {
    return fail();
  }
  return {};
}

// Table U: one approval history item.
Check validateUiItem(const TaskWire& task, std::size_t index) {
  const UiHistoryWire& u = task.ui_history[index];
  if (u.request_id == 0 || u.run_id == 0 || u.order == 0 || u.kind != "permission" ||
      !oneOf(u.state, {"allowed_once", "allowed_always", "denied", "denied_session", "cancelled"}) ||
      !sized(u.detail, 0, 512) || findRun(task.runs, u.run_id) == nullptr ||
      !sized(u.agent_request_id, 0, 128)) {
    return fail();
  }
  if (auto ok = validateReviewAudit(u, task.runs); !ok) return ok;
  if (u.permission) {
    const PermissionWire& p = *u.permission;
    if (p.request_id != u.agent_request_id || !sized(p.request_id, 1, 128) ||
        !sized(p.matched_rule_id, 0, 128) || !sized(p.tool_namespace, 1, 32) ||
        !sized(p.tool_name, 1, 128) || !sized(p.tool_binding, 1, 128) ||
        !sized(p.canonical_arguments_digest, 0, 128) || !sized(p.decision, 1, 16) ||
        !sized(p.source, 1, 64) || !oneOf(p.tool_namespace, {"builtin", "host", "mcp"}) ||
        !oneOf(p.decision, {"allow", "ask", "deny"}) ||
        !oneOf(p.source, {"core_safety", "active_skill", "explicit_deny", "session_deny",
                          "explicit_ask", "explicit_allow", "session_allow",
                          "builtin_classification", "mode_fallback", "callback"}) ||
        (p.callback_outcome && !oneOf(*p.callback_outcome, {"answered", "user_cancelled",
                                                             "unavailable", "contract_failure"}))) {
      return fail();
    }
  }
  for (std::size_t j = 0; j < index; ++j) {
    const UiHistoryWire& e = task.ui_history[j];
    if (e.request_id == u.request_id || (e.run_id == u.run_id && e.order == u.order)) return fail();
  }
  return {};
}

Check validateInputSubmissions(const TaskWire& task, const HistoryLimits& limits) {
  if (task.input_submissions.size() > limits.max_input_submissions) return fail();
  for (std::size_t i = 0; i < task.input_submissions.size(); ++i) {
    const InputSubmissionWire& s = task.input_submissions[i];
    if (!validSubmission(s.submission) ||
        s.submission.after_output_count > limits.max_output_segments + 1) {
      return fail();
    }
    if (!oneOf(s.state, {"waiting", "failed", "cancelled", "interrupted"})) return fail();
    if (s.failure_reason && (s.state != "failed" || *s.failure_reason >= kStoredFailureReasons.size())) {
      return fail();
    }
    bool closeFailed = s.failure_reason && kStoredFailureReasons[*s.failure_reason] == "session_close_failed";
    if (s.blocking_task_id.has_value() != closeFailed ||
        (s.blocking_task_id && *s.blocking_task_id == 0)) {
      return fail();
    }
    if (auto ok = validateRunInput(s.input, limits); !ok) return ok;
    for (std::size_t j = 0; j < i; ++j) {
      if (task.input_submissions[j].submission.operation_id == s.submission.operation_id) {
        return fail();
      }
    }
  }
  return {};
}

Check validateActiveOperation(const TaskWire& task) {
  std::optional<std::pair<std::string_view, std::uint64_t>> active;
  std::size_t count = 0;
  for (const RunWire& run : task.runs) {
    if (!terminalRunPhase(run.phase)) {
      ++count;
      active = {"run", run.id};
    }
  }
  for (const CompactWire& c : task.compacts) {
    if (!terminalCompactPhase(c.phase)) {
      ++count;
      active = {"compact", c.id};
    }
  }
  if (count > 1 || task.active_operation.has_value() != (count == 1)) return fail();
  if (!task.active_operation) return {};
  if (task.archived || task.active_operation->id == 0 ||
      !oneOf(task.active_operation->kind, {"run", "compact"}) ||
      task.active_operation->kind != active->first || task.active_operation->id != active->second) {
    return fail();
  }
  return {};
}

}  // namespace

// ---- Predicates -----------------------------------------------------------

bool oneOf(std::string_view text, std::initializer_list<std::string_view> members) noexcept {
  return std::find(members.begin(), members.end(), text) != members.end();
}

bool oneOf(std::string_view text, std::span<const std::string_view> members) noexcept {
  return std::find(members.begin(), members.end(), text) != members.end();
}

bool validPermissionProfile(std::string_view text) noexcept {
  return oneOf(text, {"approval_required", "full_access"});
}

bool validPermissionInteraction(std::string_view text) noexcept {
  return oneOf(text, {"interactive", "noninteractive"});
}

std::optional<std::uint8_t> parseEnum(std::string_view phase) noexcept {
  static constexpr std::array<std::string_view, 9> kPhases = {
      "queued", "running", "waiting_ui", "stopping", "completed",
      "stopped", "cancelled", "interrupted", "failed"};
  auto it = std::find(kPhases.begin(), kPhases.end(), phase);
  if (it == kPhases.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kPhases.begin());
}

bool terminalRunPhase(std::string_view phase) noexcept {
  auto value = parseEnum(phase);
  return value && *value >= 4;
}

bool persistedTerminalRunPhase(std::string_view phase) noexcept { return terminalRunPhase(phase); }

bool terminalCompactPhase(std::string_view phase) noexcept {
  return oneOf(phase, {"compacted", "no_change", "degraded", "aborted", "interrupted", "failed"});
}

bool validRunTerminalState(std::string_view phase, OptText outcome) noexcept {
  if (!outcome) return false;
  if (phase == "failed") return *outcome == "failed" || *outcome == "dependency_contract_failure";
  return *outcome == phase && oneOf(phase, {"completed", "stopped", "cancelled", "interrupted"});
}

bool validCommentaryEnds(std::string_view text, List<std::uint64_t> ends,
                         std::uint64_t endPoint) noexcept {
  std::uint64_t previous = 0;
  for (std::uint64_t end : ends) {
    if (end < previous || end > text.size()) return false;
    if (!utf8(text.substr(previous, end - previous))) return false;
    previous = end;
  }
  return previous == endPoint;
}

bool validFileChangeId(std::string_view id, std::uint64_t taskId, std::uint64_t runGeneration,
                       std::uint64_t order) {
  std::string expected = "change-";
  varnell::text::appendDecimal(expected, taskId);
  expected += '-';
  varnell::text::appendDecimal(expected, runGeneration);
  expected += '-';
  varnell::text::appendDecimal(expected, order);
  return id == expected;
}

std::expected<std::array<std::uint8_t, 16>, Error> outputIdentity16(std::string_view hex) noexcept {
  return decodeHex<16>(hex);
}

std::expected<std::array<std::uint8_t, 32>, Error> outputIdentity32(std::string_view hex) noexcept {
  return decodeHex<32>(hex);
}

// ---- D, E, F --------------------------------------------------------------

std::expected<void, Error> validateRunInput(const RunInputWire& in, const HistoryLimits& limits) {
  auto skillFields = [&] {
    return in.skill_id && in.catalog_revision && in.invocation_name && in.display_name &&
           sized(*in.skill_id, 1, limits.max_field_bytes) &&
           sized(*in.catalog_revision, 1, limits.max_field_bytes) &&
           sized(*in.invocation_name, 1, limits.max_field_bytes) &&
           sized(*in.display_name, 1, limits.max_field_bytes);
  };
  bool noSkill = !in.skill_id && !in.catalog_revision && !in.invocation_name && !in.display_name;
  if (in.kind == "text") {
    if (in.attachments || in.argument_values || !noSkill || !in.text ||
        !sized(*in.text, 1, limits.max_text_bytes)) {
      return fail();
    }
    return {};
  }
  if (in.kind == "skill") {
    if (in.attachments || in.text || !skillFields() || !in.argument_values ||
        in.argument_values->size() > 64) {
      return fail();
    }
    for (Text value : *in.argument_values) {
      if (!sized(value, 0, limits.max_text_bytes)) return fail();
    }
    return {};
  }
  if (in.kind == "multimodal") {
    if (in.argument_values || !(noSkill || skillFields())) return fail();
    if (in.text && !sized(*in.text, 1, limits.max_text_bytes)) return fail();
    if (!in.attachments || in.attachments->empty() || in.attachments->size() > limits.max_attachments) {
      return fail();
    }
    for (const AttachmentWire& a : *in.attachments) {
      if (!sized(a.display_name, 1, limits.max_field_bytes) || a.size_bytes == 0) return fail();
      bool image = a.kind == "image" && a.format && oneOf(*a.format, {"png", "jpeg", "webp"});
      bool file = a.kind == "file" && !a.format;
      if (!image && !file) return fail();
    }
    return {};
  }
  return fail();
}

std::expected<void, Error> validateOutputs(List<OutputWire> outputs) {
  if (outputs.size() > 8) return fail();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const OutputWire& o = outputs[i];
    auto id = outputIdentity16(o.id);
    auto digest = outputIdentity32(o.sha256);
    if (!id || allZero(*id) || !digest) return fail();
    if (o.redacted) {
      if (!o.locator.empty()) return fail();
    } else if (!deliver_file::Receipt::init(*id, o.locator, o.size_bytes, *digest)) {
      return fail();
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (outputs[j].id == o.id) return fail();
    }
  }
  return {};
}

std::expected<void, Error> validateUpdatedOutputIds(List<Text> ids) {
  for (Text id : ids) {
    if (!nonZeroOutputId(id)) return fail();
  }
  return {};
}

std::expected<void, Error> validateReviewAudit(const UiHistoryWire& item, List<RunWire> runs) {
  bool reviewer = item.answered_by == OptText("reviewer");
  if (item.review) {
    const ReviewWire& r = *item.review;
    if (!oneOf(r.outcome, {"allow_once", "deny", "needs_user", "failed", "not_started"})) return fail();
    if (r.cause && !oneOf(*r.cause, {"timeout", "capacity", "unavailable", "call_failed",
                                     "input_changed", "state_changed", "rejection_limit",
                                     "reviewer_concern", "invalid_response",
                                     "context_incomplete"})) {
      return fail();
    }
    bool wantsReason = r.outcome != "failed" && r.outcome != "not_started";
    if (r.reason.has_value() != wantsReason || (r.reason && !reasonText(*r.reason))) return fail();
    if (reviewer) {
      std::string_view expected = item.state == "denied" ? "deny" : "allow_once";
      if (r.outcome != expected || !item.review_reason || !r.reason ||
          *item.review_reason != *r.reason) {
        return fail();
      }
    }
  }
  if (!item.answered_by) return item.review_reason ? fail() : Check{};
  if (*item.answered_by == "user") {
    if (item.state.empty() || item.state == "cancelled" || item.review_reason) return fail();
    return {};
  }
  if (reviewer) {
    const RunWire* run = findRun(runs, item.run_id);
    if ((item.state != "allowed_once" && item.state != "denied") || run == nullptr ||
        run->permission_profile != "approval_required" ||
        run->permission_interaction != "interactive" || !item.review_reason ||
        !reasonText(*item.review_reason)) {
      return fail();
    }
    return {};
  }
  return fail();
}

// ---- C: presentation ------------------------------------------------------

std::expected<void, Error> validatePresentationItem(const TaskWire& task, OptText state,
                                                    std::optional<std::uint64_t> order,
                                                    std::uint32_t afterOutputCount,
                                                    const HistoryLimits& limits,
                                                    PresentationOrders& used) {
  if (afterOutputCount > limits.max_output_segments + 1) return fail();
  if (!task.presentation_format) return state || order ? fail() : Check{};
  if (!state) return fail();
  if (*state == "legacy") return order ? fail() : Check{};
  if (*state != "anchored" || !order || *order == 0 || !task.next_presentation_order ||
      *order >= *task.next_presentation_order) {
    return fail();
  }
  try {
    if (!used.insert(*order).second) return fail();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::expected<void, Error> validatePresentation(const TaskWire& task, const HistoryLimits& limits) {
  if (!task.presentation_format) {
    if (task.next_presentation_order) return fail();
  } else if (*task.presentation_format != 1 || !task.next_presentation_order ||
             *task.next_presentation_order == 0) {
    return fail();
  }
  PresentationOrders used;
  auto item = [&](const SubmissionWire& s) {
    return validatePresentationItem(task, s.presentation_state, s.presentation_order,
                                    s.after_output_count, limits, used);
  };
  for (const InputSubmissionWire& s : task.input_submissions) {
    if (auto ok = item(s.submission); !ok) return ok;
  }
  for (const RunWire& run : task.runs) {
    if (run.submission) {
      if (auto ok = item(*run.submission); !ok) return ok;
    }
    for (const AdditionalInputWire& a : run.additional_inputs) {
      if (a.submission) {
        if (auto ok = item(*a.submission); !ok) return ok;
      }
    }
  }
  for (const RunWire& run : task.runs) {
    bool videoSeen = false;
    std::size_t images = 0;
    for (const ToolWire& tool : run.tools) {
      if (!tool.file_refs) continue;
      for (const FileRefWire& r : *tool.file_refs) {
        if (r.presentation_state == OptText("generated_video")) return fail();
        bool video = r.generated_video == true;
        if (!r.generated_image && !video) {
          if (r.presentation_anchor) return fail();
          continue;
        }
        std::optional<std::uint64_t> order;
        std::uint32_t after = 0;
        if (r.presentation_anchor) {
          order = r.presentation_anchor->presentation_order;
          after = r.presentation_anchor->after_output_count;
        }
        if (video) {
          if (r.generated_image || videoSeen || !r.presentation_anchor ||
              r.locator_kind != "workspace_path" || r.locator.size() < 4 ||
              !r.locator.ends_with(".mp4")) {
            return fail();
          }
          videoSeen = true;
        } else if (++images > 4) {
          return fail();
        }
        if (auto ok = validatePresentationItem(task, r.presentation_state, order, after, limits, used);
            !ok) {
          return ok;
        }
      }
    }
  }
  return {};
}

// ---- B: one task ----------------------------------------------------------

std::expected<void, Error> validateTask(const TaskWire& task, const HistoryLimits& limits) {
  if (task.handoff) {
    const HandoffWire& h = *task.handoff;
    if (!lowerHex(h.account, 64) || h.ids.empty() || h.ids.size() > 256) return fail();
    for (std::size_t i = 0; i < h.ids.size(); ++i) {
      if (!printableAscii(h.ids[i], 1, 128) || h.ids[i] == "." || h.ids[i] == "..") return fail();
      for (std::size_t j = 0; j < i; ++j) {
        if (h.ids[j] == h.ids[i]) return fail();
      }
    }
  }
  if (auto ok = validatePresentation(task, limits); !ok) return ok;
  if (auto ok = validateInputSubmissions(task, limits); !ok) return ok;
  if (task.approval_revision == 0) return fail();
  if (task.model_intent && !state::ModelIntent::valid(task.model_intent->source_id,
                                                      task.model_intent->model_id,
                                                      task.model_intent->revision)) {
    return fail();
  }
  if (task.permission_review_delegated &&
      (task.permission_profile != "approval_required" ||
       task.permission_interaction != "interactive")) {
    return fail();
  }
  for (std::size_t i = 0; i < task.runs.size(); ++i) {
    if (auto ok = validateRun(task, i, limits); !ok) return ok;
  }
  if (task.completion_seen_run_id) {
    const RunWire* seen = findRun(task.runs, *task.completion_seen_run_id);
    if (seen == nullptr || !terminalRunPhase(seen->phase) || seen->outcome != OptText("completed")) {
      return fail();
    }
  }
  for (const RunWire& run : task.runs) {
    if (task.next_run_generation < run.generation) return fail();
  }
  for (std::size_t i = 0; i < task.compacts.size(); ++i) {
    if (auto ok = validateCompact(task, i, limits); !ok) return ok;
  }
  if (auto ok = validateActiveOperation(task); !ok) return ok;
  for (std::size_t i = 0; i < task.ui_history.size(); ++i) {
    if (auto ok = validateUiItem(task, i); !ok) return ok;
  }
  for (const RunWire& run : task.runs) {
    for (const ToolWire& tool : run.tools) {
      if (tool.order >= run.next_activity_order) return fail();
    }
  }
  for (const UiHistoryWire& u : task.ui_history) {
    const RunWire* run = findRun(task.runs, u.run_id);
    if (run == nullptr || u.order >= run->next_activity_order) return fail();
  }
  return {};
}

// ---- A: the whole candidate -----------------------------------------------

ValidationResult validateCandidate(const TaskStateWire& c, const HistoryLimits& limits) {
  using Kind = ValidationResult::Kind;
  for (const TaskWire& task : c.tasks) {
    if (!validateTask(task, limits)) return {Kind::task, task.id};
  }
  const ValidationResult rejected{Kind::state, 0};
  if (c.default_approval_mode) {
    if (!oneOf(*c.default_approval_mode, {"manual", "auto_review", "full_access"})) return rejected;
    std::string_view profile =
        *c.default_approval_mode == "full_access" ? "full_access" : "approval_required";
    if (c.default_permission_profile != profile) return rejected;
  }
  if (!validPermissionProfile(c.default_permission_profile)) return rejected;
  if (c.next_workspace_id == 0 || c.next_workspace_recent_order == 0 || c.next_task_id == 0 ||
      c.next_task_recent_order == 0) {
    return rejected;
  }
  if (c.workspaces.size() > limits.max_workspaces || c.tasks.size() > limits.max_tasks) {
    return rejected;
  }
  for (std::size_t i = 0; i < c.workspaces.size(); ++i) {
    const WorkspaceWire& w = c.workspaces[i];
    if (w.id == 0 || w.epoch == 0 || !oneOf(w.kind, {"manual", "automatic"}) ||
        (w.kind == "manual" && w.recent_order == 0) ||
        !sized(w.canonical_root, 1, limits.max_path_bytes) || !w.canonical_root.starts_with('/') ||
        !sized(w.display_name, 1, limits.max_path_bytes) ||
        (w.project_entry && (!w.visible || w.kind != "manual"))) {
      return rejected;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (c.workspaces[j].id == w.id || c.workspaces[j].canonical_root == w.canonical_root) {
        return rejected;
      }
    }
    if (c.next_workspace_id <= w.id || c.next_workspace_recent_order <= w.recent_order) {
      return rejected;
    }
  }
  auto findWorkspace = [&](std::uint64_t id) -> const WorkspaceWire* {
    for (const WorkspaceWire& w : c.workspaces) {
      if (w.id == id) return &w;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < c.tasks.size(); ++i) {
    const TaskWire& t = c.tasks[i];
    if (t.id == 0 || t.recent_order == 0 || t.workspace_id == 0 || t.workspace_epoch == 0 ||
        !sized(t.workspace_root, 1, limits.max_path_bytes) ||
        !sized(t.title, 0, limits.max_title_bytes) ||
        !validPermissionProfile(t.permission_profile) ||
        !validPermissionInteraction(t.permission_interaction) || t.binding_epoch == 0 ||
        t.execution_generation == 0 || !oneOf(t.protocol, kProtocols) ||
        !sized(t.model, 1, limits.max_model_bytes) || t.runs.size() > limits.max_runs ||
        t.compacts.size() > limits.max_compacts || t.ui_history.size() > limits.max_ui_history) {
      return rejected;
    }
    const WorkspaceWire* w = findWorkspace(t.workspace_id);
    if (w == nullptr || w->epoch < t.workspace_epoch || w->canonical_root != t.workspace_root) {
      return rejected;
    }
    if (t.project_id) {
      const WorkspaceWire* project = findWorkspace(*t.project_id);
      if (project == nullptr || project->kind != "manual") return rejected;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (c.tasks[j].id == t.id) return rejected;
    }
    if (c.next_task_id <= t.id || c.next_task_recent_order <= t.recent_order) return rejected;
  }
  for (const WorkspaceWire& w : c.workspaces) {
    if (w.kind != "automatic") continue;
    if (w.visible || w.recent_order != 0 || w.project_entry) return rejected;
    std::size_t users = 0;
    for (const TaskWire& t : c.tasks) users += t.workspace_id == w.id ? 1 : 0;
    if (users != 1) return rejected;
  }
  return {};
}

}  // namespace persistence
