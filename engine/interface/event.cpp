#include "engine/interface/event.hpp"

#include <array>
#include <charconv>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/interface/json.hpp"
#include "engine/interface/panic.hpp"

namespace varnell::event {
namespace {

template <class T, Kind K>
constexpr bool kAt = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), EventValue>, T>;

static_assert(std::variant_size_v<EventValue> == 21);
static_assert(kAt<TextChunk, Kind::text_chunk> && kAt<ThinkingChunk, Kind::thinking_chunk> &&
              kAt<OutputSegmentBegin, Kind::output_segment_begin> &&
              kAt<OutputSegmentEnd, Kind::output_segment_end> &&
              kAt<ThinkingDiscarded, Kind::thinking_discarded> && kAt<ToolStart, Kind::tool_start> &&
              kAt<ToolProgress, Kind::tool_progress> && kAt<Progress, Kind::progress> &&
              kAt<ToolResult, Kind::tool_result> && kAt<FileChanges, Kind::file_changes> &&
              kAt<Usage, Kind::usage> && kAt<ContextWarning, Kind::context_warning> &&
              kAt<AutoCompact, Kind::auto_compact> && kAt<RetryNotice, Kind::retry_notice> &&
              kAt<InputAdopted, Kind::input_adopted> && kAt<RunState, Kind::run_state> &&
              kAt<ModelError, Kind::model_error> &&
              kAt<PermissionProvenance, Kind::permission_provenance> &&
              kAt<PromptManifest, Kind::prompt_manifest> && kAt<GoalUpdated, Kind::goal_updated> &&
              kAt<StreamDone, Kind::stream_done>);

// The text of code `value` in a fixed set; a code outside the set is a
// broken invariant.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto code = static_cast<std::size_t>(value);
  if (code >= N) panic("event: enum value outside its fixed set");
  return names[code];
}

constexpr std::array<std::string_view, 21> kKindNames = {
    "text_chunk",       "thinking_chunk", "output_segment_begin", "output_segment_end",
    "thinking_discarded", "tool_start",   "tool_progress",        "progress",
    "tool_result",      "file_changes",   "usage",                "context_warning",
    "auto_compact",     "retry_notice",   "input_adopted",        "run_state",
    "model_error",      "permission_provenance", "prompt_manifest", "goal_updated",
    "stream_done",
};

// A compact JSON writer whose nesting is checked on every step: a member
// name only where an object expects one, a value only where one may stand,
// closes matching their opens, and exactly one top-level value. Any misuse
// stops the process.
class Writer {
 public:
  explicit Writer(text::Buffer& out) : out_(out) {}

  void beginObject() {
    beforeValue();
    out_.append('{');
    push(Frame{true, true, false});
  }
  void endObject() {
    const Frame& f = top();
    if (!f.object || f.keyWritten) panic("event: object closed out of place");
    --depth_;
    out_.append('}');
  }
  void beginArray() {
    beforeValue();
    out_.append('[');
    push(Frame{false, true, false});
  }
  void endArray() {
    if (top().object) panic("event: array closed out of place");
    --depth_;
    out_.append(']');
  }

  void key(std::string_view name) {
    Frame& f = top();
    if (!f.object || f.keyWritten) panic("event: member name out of place");
    if (!f.first) out_.append(',');
    f.first = false;
    f.keyWritten = true;
    json::appendQuoted(name, out_);
    out_.append(':');
  }

  // A text as a JSON string, or as the array of its byte values when it is
  // not valid UTF-8.
  void text(std::string_view value) {
    if (text::isValidUtf8(value)) {
      beforeValue();
      json::appendQuoted(value, out_);
      return;
    }
    beginArray();
    for (char c : value) unsignedNumber(static_cast<unsigned char>(c));
    endArray();
  }
  // A member of a fixed set: always plain ASCII.
  void word(std::string_view value) {
    beforeValue();
    json::appendQuoted(value, out_);
  }
  void unsignedNumber(std::uint64_t value) {
    beforeValue();
    appendNumber(value);
  }
  void signedNumber(std::int64_t value) {
    beforeValue();
    appendNumber(value);
  }
  void boolean(bool value) {
    beforeValue();
    out_.appendSlice(value ? std::string_view("true") : std::string_view("false"));
  }
  void null() {
    beforeValue();
    out_.appendSlice("null");
  }

  // The text is complete: nothing left open, one value written.
  void finish() const {
    if (depth_ != 0 || !rootWritten_) panic("event: JSON text left incomplete");
  }

 private:
  struct Frame {
    bool object;
    bool first;       // nothing written inside yet
    bool keyWritten;  // object: a member name waits for its value
  };
  static constexpr std::size_t kMaxDepth = 8;

  Frame& top() {
    if (depth_ == 0) panic("event: close or member name outside any container");
    return stack_[depth_ - 1];
  }
  void push(Frame frame) {
    if (depth_ == kMaxDepth) panic("event: JSON nested too deeply");
    stack_[depth_++] = frame;
  }
  void beforeValue() {
    if (depth_ == 0) {
      if (rootWritten_) panic("event: second top-level value");
      rootWritten_ = true;
      return;
    }
    Frame& f = stack_[depth_ - 1];
    if (f.object) {
      if (!f.keyWritten) panic("event: object value without a member name");
      f.keyWritten = false;
    } else {
      if (!f.first) out_.append(',');
      f.first = false;
    }
  }
  template <class N>
  void appendNumber(N value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.appendSlice(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }

  text::Buffer& out_;
  std::array<Frame, kMaxDepth> stack_{};
  std::size_t depth_ = 0;
  bool rootWritten_ = false;
};

// ------------------------------------------------------------ parts

void write(Writer& w, const Locator& locator) {
  w.beginObject();
  w.key(name(locator.kind));
  w.text(locator.value);
  w.endObject();
}

void write(Writer& w, const Position& position) {
  w.beginObject();
  w.key("line");
  w.unsignedNumber(position.line);
  w.key("column");
  w.unsignedNumber(position.column);
  w.endObject();
}

void write(Writer& w, const Range& range) {
  w.beginObject();
  w.key("start");
  write(w, range.start);
  w.key("end");
  write(w, range.end);
  w.endObject();
}

void write(Writer& w, const FileRef& ref) {
  w.beginObject();
  w.key("locator");
  write(w, ref.locator);
  w.key("title");
  w.text(ref.title);
  w.key("kind");
  w.text(ref.kind);
  w.key("range");
  if (ref.range) {
    write(w, *ref.range);
  } else {
    w.null();
  }
  w.endObject();
}

void write(Writer& w, const Change& change) {
  w.beginObject();
  w.key("locator");
  write(w, change.locator);
  w.key("from_locator");
  if (change.fromLocator) {
    write(w, *change.fromLocator);
  } else {
    w.null();
  }
  w.key("kind");
  w.word(name(change.kind));
  w.key("status");
  w.word(name(change.status));
  w.key("tool");
  w.text(change.tool);
  w.key("tool_use_id");
  w.text(change.toolUseId);
  w.key("agent_depth");
  w.unsignedNumber(change.agentDepth);
  w.key("before_bytes");
  w.unsignedNumber(change.beforeBytes);
  w.key("after_bytes");
  w.unsignedNumber(change.afterBytes);
  w.key("unified_diff");
  if (change.unifiedDiff) {
    w.text(*change.unifiedDiff);
  } else {
    w.null();
  }
  w.key("diff_complete");
  w.boolean(change.diffComplete);
  w.endObject();
}

void write(Writer& w, const InFlightTool& tool) {
  w.beginObject();
  w.key("tool_call_id");
  w.text(tool.toolCallId);
  w.key("name");
  w.text(tool.name);
  w.endObject();
}

void write(Writer& w, const ManifestSection& section) {
  w.beginObject();
  w.key("id");
  w.text(section.id);
  w.key("order");
  w.signedNumber(section.order);
  w.key("origin");
  w.word(name(section.origin));
  w.key("class");
  w.word(name(section.sectionClass));
  w.key("sha256");
  w.text(section.sha256);
  w.endObject();
}

void write(Writer& w, const ServerLimit& limit) {
  w.beginObject();
  w.key("tokens");
  w.unsignedNumber(limit.tokens);
  w.key("kind");
  w.word(name(limit.kind));
  w.endObject();
}

void write(Writer& w, const ContextWindow& window) {
  w.beginObject();
  w.key("origin");
  w.word(name(window.origin));
  w.key("estimated_input_tokens");
  w.unsignedNumber(window.estimatedInputTokens);
  w.key("blocking_limit");
  w.unsignedNumber(window.blockingLimit);
  w.key("compaction");
  w.word(name(window.compaction));
  w.key("server_limit");
  if (window.serverLimit) {
    write(w, *window.serverLimit);
  } else {
    w.null();
  }
  w.endObject();
}

void write(Writer& w, const ToolRecord& tool) {
  w.beginObject();
  w.key("namespace");
  w.word(name(tool.toolNamespace));
  w.key("name");
  w.text(tool.name);
  w.key("binding");
  w.text(tool.binding);
  w.endObject();
}

template <class T>
void writeList(Writer& w, const std::vector<T>& items) {
  w.beginArray();
  for (const T& item : items) write(w, item);
  w.endArray();
}

void optionalText(Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.text(*value);
  } else {
    w.null();
  }
}

template <class N>
void optionalUnsigned(Writer& w, const std::optional<N>& value) {
  if (value) {
    w.unsignedNumber(*value);
  } else {
    w.null();
  }
}

template <class E>
void optionalWord(Writer& w, const std::optional<E>& value) {
  if (value) {
    w.word(name(*value));
  } else {
    w.null();
  }
}

// ------------------------------------------------------------ kinds

void body(Writer& w, const TextChunk& e) { w.text(e.text); }

void body(Writer& w, const ThinkingChunk& e) { w.text(e.text); }

void body(Writer& w, const OutputSegmentBegin& e) {
  w.beginObject();
  w.key("index");
  w.unsignedNumber(e.index);
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.key("group");
  w.unsignedNumber(e.group);
  w.endObject();
}

void body(Writer& w, const OutputSegmentEnd& e) {
  w.beginObject();
  w.key("index");
  w.unsignedNumber(e.index);
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.key("group");
  w.unsignedNumber(e.group);
  w.key("disposition");
  w.word(name(e.disposition));
  w.key("bytes");
  w.unsignedNumber(e.bytes);
  w.endObject();
}

void body(Writer& w, const ThinkingDiscarded& e) {
  w.beginObject();
  w.key("index");
  w.unsignedNumber(e.index);
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.key("group");
  w.unsignedNumber(e.group);
  w.key("bytes");
  w.unsignedNumber(e.bytes);
  w.endObject();
}

void body(Writer& w, const ToolStart& e) {
  w.beginObject();
  w.key("id");
  w.text(e.id);
  w.key("name");
  w.text(e.name);
  w.key("input");
  w.text(e.input);
  w.endObject();
}

void body(Writer& w, const ToolProgress& e) {
  w.beginObject();
  w.key("id");
  w.text(e.id);
  w.key("text");
  w.text(e.text);
  w.endObject();
}

void body(Writer& w, const Progress& e) {
  w.beginObject();
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.key("tool_name");
  w.text(e.toolName);
  w.key("tool_input");
  w.text(e.toolInput);
  w.key("tool_calls");
  w.unsignedNumber(e.toolCalls);
  w.endObject();
}

void body(Writer& w, const ToolResult& e) {
  w.beginObject();
  w.key("id");
  w.text(e.id);
  w.key("name");
  w.text(e.name);
  w.key("input");
  w.text(e.input);
  w.key("content");
  w.text(e.content);
  w.key("is_error");
  w.boolean(e.isError);
  w.key("elapsed_ms");
  w.unsignedNumber(e.elapsedMs);
  w.key("file_refs");
  if (e.fileRefs) {
    writeList(w, *e.fileRefs);
  } else {
    w.null();
  }
  w.endObject();
}

void body(Writer& w, const FileChanges& e) {
  w.beginObject();
  w.key("id");
  w.text(e.id);
  w.key("name");
  w.text(e.name);
  w.key("changes");
  writeList(w, e.changes);
  w.key("overflow");
  w.boolean(e.overflow);
  w.key("lost");
  w.boolean(e.lost);
  w.endObject();
}

void body(Writer& w, const Usage& e) {
  w.beginObject();
  w.key("input_tokens");
  w.unsignedNumber(e.inputTokens);
  w.key("output_tokens");
  w.unsignedNumber(e.outputTokens);
  w.key("cache_read_input_tokens");
  w.unsignedNumber(e.cacheReadInputTokens);
  w.key("cache_creation_input_tokens");
  w.unsignedNumber(e.cacheCreationInputTokens);
  w.endObject();
}

void body(Writer& w, const ContextWarning& e) {
  w.beginObject();
  w.key("current_tokens");
  w.unsignedNumber(e.currentTokens);
  w.key("warning_threshold");
  w.unsignedNumber(e.warningThreshold);
  w.key("auto_compact_threshold");
  w.unsignedNumber(e.autoCompactThreshold);
  w.key("blocking_limit");
  w.unsignedNumber(e.blockingLimit);
  w.key("level");
  w.text(e.level);
  w.endObject();
}

void body(Writer& w, const AutoCompact& e) {
  w.beginObject();
  w.key("dropped");
  w.unsignedNumber(e.dropped);
  w.key("kept");
  w.unsignedNumber(e.kept);
  w.key("before_tokens");
  w.unsignedNumber(e.beforeTokens);
  w.key("after_tokens");
  w.unsignedNumber(e.afterTokens);
  w.key("cause");
  w.text(e.cause);
  w.endObject();
}

void body(Writer& w, const RetryNotice& e) {
  w.beginObject();
  w.key("attempt");
  w.unsignedNumber(e.attempt);
  w.key("max");
  w.unsignedNumber(e.max);
  w.key("delay_ms");
  w.unsignedNumber(e.delayMs);
  w.endObject();
}

void body(Writer& w, const InputAdopted& e) {
  w.beginObject();
  w.key("input_id");
  w.unsignedNumber(e.inputId);
  w.key("sequence");
  w.unsignedNumber(e.sequence);
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.endObject();
}

void body(Writer& w, const RunState& e) {
  w.beginObject();
  w.key("run_id");
  w.unsignedNumber(e.runId);
  w.key("transition_seq");
  w.unsignedNumber(e.transitionSeq);
  w.key("phase");
  w.word(name(e.phase));
  w.key("turn");
  w.unsignedNumber(e.turn);
  w.key("tool_calls");
  w.unsignedNumber(e.toolCalls);
  w.key("in_flight_tools");
  writeList(w, e.inFlightTools);
  w.endObject();
}

void body(Writer& w, const ModelError& e) {
  w.beginObject();
  w.key("run_id");
  w.unsignedNumber(e.runId);
  w.key("category");
  w.word(name(e.category));
  w.key("context_window");
  if (e.contextWindow) {
    write(w, *e.contextWindow);
  } else {
    w.null();
  }
  w.key("code");
  optionalText(w, e.code);
  w.key("type");
  optionalText(w, e.type);
  w.key("message");
  w.text(e.message);
  w.key("http_status");
  optionalUnsigned(w, e.httpStatus);
  w.key("request_id");
  optionalText(w, e.requestId);
  w.key("retry");
  w.word(name(e.retry));
  w.key("retry_after_ms");
  optionalUnsigned(w, e.retryAfterMs);
  w.key("attempts");
  w.unsignedNumber(e.attempts);
  w.key("truncated");
  w.boolean(e.truncated);
  w.endObject();
}

void body(Writer& w, const PermissionProvenance& e) {
  w.beginObject();
  w.key("decision");
  w.word(name(e.decision));
  w.key("source");
  w.word(name(e.source));
  w.key("matched_rule_id");
  optionalText(w, e.matchedRuleId);
  w.key("session_id");
  w.text(e.sessionId);
  w.key("run_id");
  w.unsignedNumber(e.runId);
  w.key("tool_call_id");
  w.text(e.toolCallId);
  w.key("request_id");
  optionalText(w, e.requestId);
  w.key("tool");
  write(w, e.tool);
  w.key("canonical_arguments_digest");
  w.text(e.canonicalArgumentsDigest);
  w.key("policy_generation");
  w.unsignedNumber(e.policyGeneration);
  w.key("used_session_rule");
  w.boolean(e.usedSessionRule);
  w.key("callback_outcome");
  optionalWord(w, e.callbackOutcome);
  w.key("response");
  optionalWord(w, e.response);
  w.endObject();
}

void body(Writer& w, const PromptManifest& e) {
  w.beginObject();
  w.key("sha256");
  w.text(e.sha256);
  w.key("sections");
  writeList(w, e.sections);
  w.endObject();
}

void body(Writer& w, const GoalUpdated& e) {
  w.beginObject();
  w.key("id");
  w.text(e.id);
  w.key("objective");
  w.text(e.objective);
  w.key("status");
  w.word(name(e.status));
  w.key("token_budget");
  optionalUnsigned(w, e.tokenBudget);
  w.key("tokens_used");
  w.unsignedNumber(e.tokensUsed);
  w.key("time_used_ms");
  w.unsignedNumber(e.timeUsedMs);
  w.key("created_at_ms");
  w.signedNumber(e.createdAtMs);
  w.key("updated_at_ms");
  w.signedNumber(e.updatedAtMs);
  w.endObject();
}

void body(Writer& w, const StreamDone&) {
  w.beginObject();
  w.endObject();
}

}  // namespace

// ------------------------------------------------------------ names

std::string_view name(SegmentDisposition value) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"commentary", "final", "continued",
                                                             "partial", "discarded"};
  return pick(kNames, value);
}

std::string_view name(LocatorKind value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"workspace_path", "absolute_path",
                                                             "uri"};
  return pick(kNames, value);
}

std::string_view name(ChangeKind value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"created", "modified", "deleted",
                                                             "moved"};
  return pick(kNames, value);
}

std::string_view name(ChangeStatus value) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"applied", "no_change", "failed",
                                                             "rejected", "partial"};
  return pick(kNames, value);
}

std::string_view name(RunPhase value) noexcept {
  static constexpr std::array<std::string_view, 11> kNames = {
      "starting",   "generating", "executing_tools", "waiting_ui", "retrying", "compacting",
      "finalizing", "completed",  "failed",          "aborted",    "poisoned"};
  return pick(kNames, value);
}

std::string_view name(ErrorCategory value) noexcept {
  static constexpr std::array<std::string_view, 14> kNames = {
      "authentication", "permission", "payment_required", "not_found",
      "invalid_request", "context_window", "rate_limited", "overloaded",
      "server_error", "timeout", "connection", "stream_interrupted",
      "output_limit", "unknown"};
  return pick(kNames, value);
}

std::string_view name(WindowOrigin value) noexcept {
  static constexpr std::array<std::string_view, 2> kNames = {"local", "provider"};
  return pick(kNames, value);
}

std::string_view name(CompactionOutcome value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"no_history", "insufficient",
                                                             "not_evaluated"};
  return pick(kNames, value);
}

std::string_view name(ServerLimitKind value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"input", "total", "unspecified"};
  return pick(kNames, value);
}

std::string_view name(RetryClass value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"retryable", "not_retryable",
                                                             "unknown"};
  return pick(kNames, value);
}

std::string_view name(PermissionDecision value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"deny", "ask", "allow"};
  return pick(kNames, value);
}

std::string_view name(PermissionSource value) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "core_safety",    "active_skill",  "explicit_deny",          "session_deny",
      "explicit_ask",   "explicit_allow", "session_allow", "builtin_classification",
      "mode_fallback",  "callback"};
  return pick(kNames, value);
}

std::string_view name(ToolNamespace value) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"builtin", "host", "mcp"};
  return pick(kNames, value);
}

std::string_view name(CallbackOutcome value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"answered", "user_cancelled",
                                                             "unavailable", "contract_failure"};
  return pick(kNames, value);
}

std::string_view name(PermissionResponse value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"deny_once", "deny_session",
                                                             "allow_once", "allow_session"};
  return pick(kNames, value);
}

std::string_view name(SectionOrigin value) noexcept {
  static constexpr std::array<std::string_view, 2> kNames = {"kernel", "host"};
  return pick(kNames, value);
}

std::string_view name(SectionClass value) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"locked", "replaceable", "removable",
                                                             "generated"};
  return pick(kNames, value);
}

std::string_view name(GoalStatus value) noexcept {
  static constexpr std::array<std::string_view, 6> kNames = {
      "active", "paused", "blocked", "usage_limited", "budget_limited", "complete"};
  return pick(kNames, value);
}

std::string_view name(Kind value) noexcept { return pick(kKindNames, value); }

// ------------------------------------------------------------ serialisation

void writeJson(const CoreEvent& event, text::Buffer& out) {
  if (event.value.valueless_by_exception()) panic("event: serialising an event without a value");
  Writer w(out);
  w.beginObject();
  w.key(name(event.kind()));
  std::visit([&w](const auto& value) { body(w, value); }, event.value);
  w.endObject();
  w.finish();
}

std::expected<std::string, Error> toJson(const CoreEvent& event) {
  try {
    text::Buffer out;
    writeJson(event, out);
    return out.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> toOwnedJson(const CoreEvent& event) {
  auto json = toJson(event);
  if (!json) return json;
  return text::dupeUtf8Lossy(*json);
}

}  // namespace varnell::event
