#include "app/history/candidate.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace persistence {

const std::array<std::string_view, 31> kStoredFailureReasons = {
    "session_releasing", "session_capacity", "session_close_failed", "binding_changed",
    "binding_unavailable", "models_catalog_failed", "velnor_authorization_required",
    "session_poisoned", "checkpoint_unavailable", "execution_rebind_required",
    "task_unavailable", "workspace_unavailable", "workspace_changed", "workspace_removing",
    "catalog_loading", "catalog_unavailable", "stale_catalog", "skill_not_found",
    "skill_unavailable", "invalid_skill_arguments", "missing_instruction", "unsupported_input",
    "capacity_reached", "shutting_down", "invalid_input", "resource_limit",
    "checkpoint_budget_required", "admission_failed", "rewind_compacted",
    "rewind_position_rejected", "rewind_failed"};

std::optional<std::uint8_t> failureReasonCode(std::string_view text) noexcept {
  auto it = std::find(kStoredFailureReasons.begin(), kStoredFailureReasons.end(), text);
  if (it == kStoredFailureReasons.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kStoredFailureReasons.begin());
}

// ---- Arena ----------------------------------------------------------------

Arena::Arena(Arena&& other) noexcept
    : upstream_(other.upstream_), wipe_(other.wipe_), blocks_(std::move(other.blocks_)) {
  other.blocks_.clear();
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    rollback(0);
    upstream_ = other.upstream_;
    wipe_ = other.wipe_;
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

Arena::~Arena() { rollback(0); }

void Arena::throwOverflow() { throw std::bad_alloc(); }

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  // Room first, so that recording the block cannot fail once it is had.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(16, 2 * blocks_.size()));
  void* pointer = upstream_->allocate(bytes, align);
  blocks_.push_back({pointer, bytes, align});
  return pointer;
}

Text Arena::text(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::span<char> out = buffer(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return {out.data(), out.size()};
}

std::span<char> Arena::buffer(std::size_t length) {
  if (length == 0) return {};
  return {static_cast<char*>(allocate(length, 1)), length};
}

void Arena::rollback(std::size_t mark) noexcept {
  while (blocks_.size() > mark) {
    Block block = blocks_.back();
    blocks_.pop_back();
    if (wipe_) OPENSSL_cleanse(block.pointer, block.bytes);
    upstream_->deallocate(block.pointer, block.bytes, block.align);
  }
}

// ---- Deep copies ----------------------------------------------------------

namespace {

template <typename T, typename F>
List<T> copyList(Arena& arena, List<T> source, F&& element) {
  std::span<T> out = arena.array<T>(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) out[i] = element(source[i]);
  return out;
}

List<Text> copyTexts(Arena& arena, List<Text> source) {
  return copyList(arena, source, [&](Text t) { return arena.text(t); });
}

template <typename T>
List<T> copyPlain(Arena& arena, List<T> source) {
  return copyList(arena, source, [](const T& t) { return t; });
}

AttachmentWire copyAttachment(Arena& arena, const AttachmentWire& a) {
  AttachmentWire out = a;
  out.kind = arena.text(a.kind);
  out.format = arena.text(a.format);
  out.display_name = arena.text(a.display_name);
  if (a.media) {
    out.media->original_name = arena.text(a.media->original_name);
    out.media->thumbnail_name = arena.text(a.media->thumbnail_name);
  }
  out.original_name = arena.text(a.original_name);
  return out;
}

ModelErrorWire copyModelError(Arena& arena, const ModelErrorWire& e) {
  ModelErrorWire out = e;
  out.source = arena.text(e.source);
  out.category = arena.text(e.category);
  out.code = arena.text(e.code);
  out.type = arena.text(e.type);
  out.message = arena.text(e.message);
  out.request_id = arena.text(e.request_id);
  out.retry = arena.text(e.retry);
  return out;
}

AdditionalInputWire copyAdditional(Arena& arena, const AdditionalInputWire& a) {
  AdditionalInputWire out = a;
  out.operation_id = arena.text(a.operation_id);
  out.text = arena.text(a.text);
  out.state = arena.text(a.state);
  if (a.submission) out.submission = copySubmission(arena, *a.submission);
  return out;
}

FileRefWire copyFileRef(Arena& arena, const FileRefWire& r) {
  FileRefWire out = r;
  out.presentation_state = arena.text(r.presentation_state);
  out.id = arena.text(r.id);
  out.title = arena.text(r.title);
  out.display_path = arena.text(r.display_path);
  out.kind = arena.text(r.kind);
  out.locator_kind = arena.text(r.locator_kind);
  out.locator = arena.text(r.locator);
  return out;
}

ToolWire copyTool(Arena& arena, const ToolWire& t) {
  ToolWire out = t;
  out.id = arena.text(t.id);
  out.name = arena.text(t.name);
  out.input = arena.text(t.input);
  out.progress = arena.text(t.progress);
  out.content = arena.text(t.content);
  out.state = arena.text(t.state);
  if (t.file_refs) {
    out.file_refs = copyList(arena, *t.file_refs, [&](const FileRefWire& r) {
      return copyFileRef(arena, r);
    });
  }
  return out;
}

FileChangeWire copyFileChange(Arena& arena, const FileChangeWire& c) {
  FileChangeWire out = c;
  out.id = arena.text(c.id);
  out.kind = arena.text(c.kind);
  out.status = arena.text(c.status);
  out.display_path = arena.text(c.display_path);
  out.from_display_path = arena.text(c.from_display_path);
  if (c.artifact) out.artifact->digest = arena.text(c.artifact->digest);
  return out;
}

RunWire copyRun(Arena& arena, const RunWire& r) {
  RunWire out = r;
  out.coverage = arena.text(r.coverage);
  out.execution_protocol = arena.text(r.execution_protocol);
  out.execution_model = arena.text(r.execution_model);
  out.permission_profile = arena.text(r.permission_profile);
  out.permission_interaction = arena.text(r.permission_interaction);
  out.input = copyRunInput(arena, r.input);
  if (r.submission) out.submission = copySubmission(arena, *r.submission);
  out.additional_inputs = copyList(arena, r.additional_inputs, [&](const AdditionalInputWire& a) {
    return copyAdditional(arena, a);
  });
  out.assistant = arena.text(r.assistant);
  out.commentary_ends = copyPlain(arena, r.commentary_ends);
  out.assistant_output_kind = arena.text(r.assistant_output_kind);
  out.phase = arena.text(r.phase);
  out.outcome = arena.text(r.outcome);
  out.cause = arena.text(r.cause);
  out.tools = copyList(arena, r.tools, [&](const ToolWire& t) { return copyTool(arena, t); });
  out.file_change_observation = arena.text(r.file_change_observation);
  if (r.file_changes) {
    out.file_changes = copyList(arena, *r.file_changes, [&](const FileChangeWire& c) {
      return copyFileChange(arena, c);
    });
  }
  out.outputs = copyList(arena, r.outputs, [&](const OutputWire& o) {
    OutputWire copy = o;
    copy.id = arena.text(o.id);
    copy.locator = arena.text(o.locator);
    copy.sha256 = arena.text(o.sha256);
    return copy;
  });
  out.updated_output_ids = copyTexts(arena, r.updated_output_ids);
  out.diagnostic = arena.text(r.diagnostic);
  if (r.model_error) out.model_error = copyModelError(arena, *r.model_error);
  out.event_projection_failure = arena.text(r.event_projection_failure);
  return out;
}

CompactWire copyCompact(Arena& arena, const CompactWire& c) {
  CompactWire out = c;
  out.coverage = arena.text(c.coverage);
  out.phase = arena.text(c.phase);
  out.cause = arena.text(c.cause);
  out.diagnostic = arena.text(c.diagnostic);
  return out;
}

UiHistoryWire copyUiHistory(Arena& arena, const UiHistoryWire& u) {
  UiHistoryWire out = u;
  out.kind = arena.text(u.kind);
  out.state = arena.text(u.state);
  out.detail = arena.text(u.detail);
  out.agent_request_id = arena.text(u.agent_request_id);
  if (u.permission) {
    PermissionWire& p = *out.permission;
    p.request_id = arena.text(u.permission->request_id);
    p.matched_rule_id = arena.text(u.permission->matched_rule_id);
    p.tool_namespace = arena.text(u.permission->tool_namespace);
    p.tool_name = arena.text(u.permission->tool_name);
    p.tool_binding = arena.text(u.permission->tool_binding);
    p.canonical_arguments_digest = arena.text(u.permission->canonical_arguments_digest);
    p.decision = arena.text(u.permission->decision);
    p.source = arena.text(u.permission->source);
    p.callback_outcome = arena.text(u.permission->callback_outcome);
  }
  out.answered_by = arena.text(u.answered_by);
  out.review_reason = arena.text(u.review_reason);
  if (u.review) {
    out.review->outcome = arena.text(u.review->outcome);
    out.review->cause = arena.text(u.review->cause);
    out.review->reason = arena.text(u.review->reason);
  }
  return out;
}

}  // namespace

RunInputWire copyRunInput(Arena& arena, const RunInputWire& in) {
  RunInputWire out = in;
  out.kind = arena.text(in.kind);
  out.text = arena.text(in.text);
  out.skill_id = arena.text(in.skill_id);
  out.catalog_revision = arena.text(in.catalog_revision);
  out.invocation_name = arena.text(in.invocation_name);
  out.display_name = arena.text(in.display_name);
  if (in.argument_values) out.argument_values = copyTexts(arena, *in.argument_values);
  if (in.attachments) {
    out.attachments = copyList(arena, *in.attachments, [&](const AttachmentWire& a) {
      return copyAttachment(arena, a);
    });
  }
  return out;
}

SubmissionWire copySubmission(Arena& arena, const SubmissionWire& s) {
  SubmissionWire out = s;
  out.presentation_state = arena.text(s.presentation_state);
  out.operation_id = arena.text(s.operation_id);
  return out;
}

TaskWire copyTask(Arena& arena, const TaskWire& t) {
  TaskWire out = t;
  if (t.handoff) {
    out.handoff->account = arena.text(t.handoff->account);
    out.handoff->ids = copyTexts(arena, t.handoff->ids);
  }
  out.workspace_root = arena.text(t.workspace_root);
  out.title = arena.text(t.title);
  out.permission_profile = arena.text(t.permission_profile);
  out.permission_interaction = arena.text(t.permission_interaction);
  out.protocol = arena.text(t.protocol);
  out.model = arena.text(t.model);
  if (t.model_intent) {
    out.model_intent->source_id = arena.text(t.model_intent->source_id);
    out.model_intent->model_id = arena.text(t.model_intent->model_id);
  }
  out.checkpoint_anchor = arena.text(t.checkpoint_anchor);
  out.checkpoint_attempt = arena.text(t.checkpoint_attempt);
  if (t.active_operation) out.active_operation->kind = arena.text(t.active_operation->kind);
  if (t.checkpoint) {
    CheckpointWire& c = *out.checkpoint;
    c.digest = arena.text(t.checkpoint->digest);
    c.logical_session_id = arena.text(t.checkpoint->logical_session_id);
    c.model = arena.text(t.checkpoint->model);
    c.terminal_kind = arena.text(t.checkpoint->terminal_kind);
  }
  out.ui_history = copyList(arena, t.ui_history, [&](const UiHistoryWire& u) {
    return copyUiHistory(arena, u);
  });
  out.compacts = copyList(arena, t.compacts, [&](const CompactWire& c) {
    return copyCompact(arena, c);
  });
  out.runs = copyList(arena, t.runs, [&](const RunWire& r) { return copyRun(arena, r); });
  out.input_submissions =
      copyList(arena, t.input_submissions, [&](const InputSubmissionWire& s) {
        InputSubmissionWire copy = s;
        copy.submission = copySubmission(arena, s.submission);
        copy.input = copyRunInput(arena, s.input);
        copy.state = arena.text(s.state);
        return copy;
      });
  return out;
}

std::expected<OwnedCandidate, Error> OwnedCandidate::copy(const TaskStateWire& source,
                                                          std::pmr::memory_resource* upstream) {
  try {
    OwnedCandidate owned{Arena(upstream, true)};
    Arena& arena = owned.arena_;
    TaskStateWire& out = owned.candidate_;
    out = source;
    out.default_permission_profile = arena.text(source.default_permission_profile);
    out.default_approval_mode = arena.text(source.default_approval_mode);
    out.workspaces = copyList(arena, source.workspaces, [&](const WorkspaceWire& w) {
      WorkspaceWire copy = w;
      copy.kind = arena.text(w.kind);
      copy.canonical_root = arena.text(w.canonical_root);
      copy.display_name = arena.text(w.display_name);
      return copy;
    });
    out.tasks = copyList(arena, source.tasks, [&](const TaskWire& t) { return copyTask(arena, t); });
    out.failures = copyList(arena, source.failures, [&](const TaskFailure& f) {
      return TaskFailure{f.task_id, f.recent_order, arena.text(f.reason)};
    });
    out.read_only_payloads = copyList(arena, source.read_only_payloads, [&](const ReadOnlyPayload& p) {
      return ReadOnlyPayload{p.id, p.recent_order, arena.text(p.payload)};
    });
    out.retained = copyList(arena, source.retained, [&](const RetainedRecord& r) {
      return RetainedRecord{r.id, r.recent_order, arena.text(r.payload), r.task};
    });
    return owned;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- Health ---------------------------------------------------------------

std::string_view healthName(Health health) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "unavailable", "ready", "degraded", "read_failed", "corrupt", "write_failed",
      "outcome_unknown"};
  return kNames[static_cast<std::size_t>(health) % kNames.size()];
}

bool allowsWrite(Health health, std::uint8_t writeClass) noexcept {
  if (writeClass > 3) return false;
  switch (health) {
    case Health::ready:
    case Health::degraded: return true;
    case Health::write_failed: return writeClass != 0;
    case Health::outcome_unknown: return writeClass == 2;
    default: return false;
  }
}

}  // namespace persistence

namespace persistence {

std::expected<session::model_error::ModelError, session::model_error::Error>
ModelErrorWire::toRecord() const {
  namespace me = session::model_error;
  auto categoryValue = me::parseCategory(category);
  auto retryValue = me::parseRetry(retry);
  std::optional<me::Source> sourceValue = me::Source::custom_provider;
  if (source) sourceValue = me::parseSource(*source);
  if (!categoryValue || !retryValue || !sourceValue) {
    return std::unexpected(me::Error::InvalidModelError);
  }
  me::Description d;
  d.run_id = run_id;
  d.category = *categoryValue;
  d.code = code;
  d.type = type;
  d.message = message;
  d.request_id = request_id;
  d.retry = *retryValue;
  d.retry_after_ms = retry_after_ms;
  d.attempts = attempts;
  d.truncated = truncated;
  d.source = *sourceValue;
  return me::ModelError::init(d);
}

}  // namespace persistence
