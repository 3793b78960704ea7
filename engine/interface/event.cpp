#include "engine/interface/event.hpp"

#include <array>
#include <charconv>
#include <concepts>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/base/json.hpp"
#include "engine/base/panic.hpp"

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

  // One object member: its name, then its value as value() writes it.
  template <class T>
  void member(std::string_view memberName, const T& v) {
    key(memberName);
    value(v);
  }

  void value(std::string_view v) { text(v); }
  void value(bool v) { boolean(v); }
  template <std::unsigned_integral N>
  void value(N v) {
    unsignedNumber(v);
  }
  template <std::signed_integral N>
  void value(N v) {
    signedNumber(v);
  }
  // A member of a fixed set, by its name.
  template <class E>
    requires std::is_enum_v<E>
  void value(E v) {
    word(name(v));
  }
  // An absent value is null.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  template <class T>
  void value(const std::vector<T>& items) {
    beginArray();
    for (const T& item : items) value(item);
    endArray();
  }
  // The records nested in events.
  void value(const Locator& locator);
  void value(const Position& position);
  void value(const Range& range);
  void value(const FileRef& ref);
  void value(const Change& change);
  void value(const InFlightTool& tool);
  void value(const ManifestSection& section);
  void value(const ServerLimit& limit);
  void value(const ContextWindow& window);
  void value(const ToolRecord& tool);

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

void Writer::value(const Locator& locator) {
  beginObject();
  member(name(locator.kind), locator.value);
  endObject();
}

void Writer::value(const Position& position) {
  beginObject();
  member("line", position.line);
  member("column", position.column);
  endObject();
}

void Writer::value(const Range& range) {
  beginObject();
  member("start", range.start);
  member("end", range.end);
  endObject();
}

void Writer::value(const FileRef& ref) {
  beginObject();
  member("locator", ref.locator);
  member("title", ref.title);
  member("kind", ref.kind);
  member("range", ref.range);
  endObject();
}

void Writer::value(const Change& change) {
  beginObject();
  member("locator", change.locator);
  member("from_locator", change.fromLocator);
  member("kind", change.kind);
  member("status", change.status);
  member("tool", change.tool);
  member("tool_use_id", change.toolUseId);
  member("agent_depth", change.agentDepth);
  member("before_bytes", change.beforeBytes);
  member("after_bytes", change.afterBytes);
  member("unified_diff", change.unifiedDiff);
  member("diff_complete", change.diffComplete);
  endObject();
}

void Writer::value(const InFlightTool& tool) {
  beginObject();
  member("tool_call_id", tool.toolCallId);
  member("name", tool.name);
  endObject();
}

void Writer::value(const ManifestSection& section) {
  beginObject();
  member("id", section.id);
  member("order", section.order);
  member("origin", section.origin);
  member("class", section.sectionClass);
  member("sha256", section.sha256);
  endObject();
}

void Writer::value(const ServerLimit& limit) {
  beginObject();
  member("tokens", limit.tokens);
  member("kind", limit.kind);
  endObject();
}

void Writer::value(const ContextWindow& window) {
  beginObject();
  member("origin", window.origin);
  member("estimated_input_tokens", window.estimatedInputTokens);
  member("blocking_limit", window.blockingLimit);
  member("compaction", window.compaction);
  member("server_limit", window.serverLimit);
  endObject();
}

void Writer::value(const ToolRecord& tool) {
  beginObject();
  member("namespace", tool.toolNamespace);
  member("name", tool.name);
  member("binding", tool.binding);
  endObject();
}

// ------------------------------------------------------------ kinds
//
// text_chunk and thinking_chunk are a bare string; every other kind is an
// object whose members stand in the order written here.

void body(Writer& w, const TextChunk& e) { w.value(e.text); }

void body(Writer& w, const ThinkingChunk& e) { w.value(e.text); }

void body(Writer& w, const OutputSegmentBegin& e) {
  w.beginObject();
  w.member("index", e.index);
  w.member("turn", e.turn);
  w.member("group", e.group);
  w.endObject();
}

void body(Writer& w, const OutputSegmentEnd& e) {
  w.beginObject();
  w.member("index", e.index);
  w.member("turn", e.turn);
  w.member("group", e.group);
  w.member("disposition", e.disposition);
  w.member("bytes", e.bytes);
  w.endObject();
}

void body(Writer& w, const ThinkingDiscarded& e) {
  w.beginObject();
  w.member("index", e.index);
  w.member("turn", e.turn);
  w.member("group", e.group);
  w.member("bytes", e.bytes);
  w.endObject();
}

void body(Writer& w, const ToolStart& e) {
  w.beginObject();
  w.member("id", e.id);
  w.member("name", e.name);
  w.member("input", e.input);
  w.endObject();
}

void body(Writer& w, const ToolProgress& e) {
  w.beginObject();
  w.member("id", e.id);
  w.member("text", e.text);
  w.endObject();
}

void body(Writer& w, const Progress& e) {
  w.beginObject();
  w.member("turn", e.turn);
  w.member("tool_name", e.toolName);
  w.member("tool_input", e.toolInput);
  w.member("tool_calls", e.toolCalls);
  w.endObject();
}

void body(Writer& w, const ToolResult& e) {
  w.beginObject();
  w.member("id", e.id);
  w.member("name", e.name);
  w.member("input", e.input);
  w.member("content", e.content);
  w.member("is_error", e.isError);
  w.member("elapsed_ms", e.elapsedMs);
  w.member("file_refs", e.fileRefs);
  w.endObject();
}

void body(Writer& w, const FileChanges& e) {
  w.beginObject();
  w.member("id", e.id);
  w.member("name", e.name);
  w.member("changes", e.changes);
  w.member("overflow", e.overflow);
  w.member("lost", e.lost);
  w.endObject();
}

void body(Writer& w, const Usage& e) {
  w.beginObject();
  w.member("input_tokens", e.inputTokens);
  w.member("output_tokens", e.outputTokens);
  w.member("cache_read_input_tokens", e.cacheReadInputTokens);
  w.member("cache_creation_input_tokens", e.cacheCreationInputTokens);
  w.endObject();
}

void body(Writer& w, const ContextWarning& e) {
  w.beginObject();
  w.member("current_tokens", e.currentTokens);
  w.member("warning_threshold", e.warningThreshold);
  w.member("auto_compact_threshold", e.autoCompactThreshold);
  w.member("blocking_limit", e.blockingLimit);
  w.member("level", e.level);
  w.endObject();
}

void body(Writer& w, const AutoCompact& e) {
  w.beginObject();
  w.member("dropped", e.dropped);
  w.member("kept", e.kept);
  w.member("before_tokens", e.beforeTokens);
  w.member("after_tokens", e.afterTokens);
  w.member("cause", e.cause);
  w.endObject();
}

void body(Writer& w, const RetryNotice& e) {
  w.beginObject();
  w.member("attempt", e.attempt);
  w.member("max", e.max);
  w.member("delay_ms", e.delayMs);
  w.endObject();
}

void body(Writer& w, const InputAdopted& e) {
  w.beginObject();
  w.member("input_id", e.inputId);
  w.member("sequence", e.sequence);
  w.member("turn", e.turn);
  w.endObject();
}

void body(Writer& w, const RunState& e) {
  w.beginObject();
  w.member("run_id", e.runId);
  w.member("transition_seq", e.transitionSeq);
  w.member("phase", e.phase);
  w.member("turn", e.turn);
  w.member("tool_calls", e.toolCalls);
  w.member("in_flight_tools", e.inFlightTools);
  w.endObject();
}

void body(Writer& w, const ModelError& e) {
  w.beginObject();
  w.member("run_id", e.runId);
  w.member("category", e.category);
  w.member("context_window", e.contextWindow);
  w.member("code", e.code);
  w.member("type", e.type);
  w.member("message", e.message);
  w.member("http_status", e.httpStatus);
  w.member("request_id", e.requestId);
  w.member("retry", e.retry);
  w.member("retry_after_ms", e.retryAfterMs);
  w.member("attempts", e.attempts);
  w.member("truncated", e.truncated);
  w.endObject();
}

void body(Writer& w, const PermissionProvenance& e) {
  w.beginObject();
  w.member("decision", e.decision);
  w.member("source", e.source);
  w.member("matched_rule_id", e.matchedRuleId);
  w.member("session_id", e.sessionId);
  w.member("run_id", e.runId);
  w.member("tool_call_id", e.toolCallId);
  w.member("request_id", e.requestId);
  w.member("tool", e.tool);
  w.member("canonical_arguments_digest", e.canonicalArgumentsDigest);
  w.member("policy_generation", e.policyGeneration);
  w.member("used_session_rule", e.usedSessionRule);
  w.member("callback_outcome", e.callbackOutcome);
  w.member("response", e.response);
  w.endObject();
}

void body(Writer& w, const PromptManifest& e) {
  w.beginObject();
  w.member("sha256", e.sha256);
  w.member("sections", e.sections);
  w.endObject();
}

void body(Writer& w, const GoalUpdated& e) {
  w.beginObject();
  w.member("id", e.id);
  w.member("objective", e.objective);
  w.member("status", e.status);
  w.member("token_budget", e.tokenBudget);
  w.member("tokens_used", e.tokensUsed);
  w.member("time_used_ms", e.timeUsedMs);
  w.member("created_at_ms", e.createdAtMs);
  w.member("updated_at_ms", e.updatedAtMs);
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
