// Engine events: the records a run reports to the host while it is in
// progress, and their compact JSON form.
//
// An event is one of 21 kinds. Its JSON is one object with exactly one
// member, named by the kind; the value is a string (text_chunk,
// thinking_chunk) or an object whose members are written in a fixed order.
// No whitespace is written. Optional members are always written and hold
// null when absent. Texts are JSON strings with the standard escapes and
// non-ASCII characters left as UTF-8; a text that is not valid UTF-8 is
// written as an array of its byte values instead. Numbers are decimal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"

namespace varnell::event {

// ------------------------------------------------------------ fixed sets
//
// Each set's enumerators are in the order of their codes; name() gives the
// text written to JSON. A value outside the set stops the process.

// output_segment_end "disposition".
enum class SegmentDisposition : std::uint8_t {
  commentary = 0,
  final = 1,
  continued = 2,
  partial = 3,
  discarded = 4,
};

// A locator's kind picks its one member: "workspace_path" (relative to the
// workspace), "absolute_path" or "uri".
enum class LocatorKind : std::uint8_t {
  workspace_path = 0,
  absolute_path = 1,
  uri = 2,
};

// A file change's "kind".
enum class ChangeKind : std::uint8_t {
  created = 0,
  modified = 1,
  deleted = 2,
  moved = 3,
};

// A file change's "status".
enum class ChangeStatus : std::uint8_t {
  applied = 0,
  no_change = 1,
  failed = 2,
  rejected = 3,
  partial = 4,
};

// run_state "phase". completed, failed, aborted and poisoned are final.
enum class RunPhase : std::uint8_t {
  starting = 0,
  generating = 1,
  executing_tools = 2,
  waiting_ui = 3,
  retrying = 4,
  compacting = 5,
  finalizing = 6,
  completed = 7,
  failed = 8,
  aborted = 9,
  poisoned = 10,
};

// model_error "category".
enum class ErrorCategory : std::uint8_t {
  authentication = 0,
  permission = 1,
  payment_required = 2,
  not_found = 3,
  invalid_request = 4,
  context_window = 5,
  rate_limited = 6,
  overloaded = 7,
  server_error = 8,
  timeout = 9,
  connection = 10,
  stream_interrupted = 11,
  output_limit = 12,
  unknown = 13,
};

// Who found the context window exceeded.
enum class WindowOrigin : std::uint8_t {
  local = 0,
  provider = 1,
};

// What compaction could do about an exceeded window.
enum class CompactionOutcome : std::uint8_t {
  no_history = 0,
  insufficient = 1,
  not_evaluated = 2,
};

// What the provider's stated token limit counts.
enum class ServerLimitKind : std::uint8_t {
  input = 0,
  total = 1,
  unspecified = 2,
};

// model_error "retry".
enum class RetryClass : std::uint8_t {
  retryable = 0,
  not_retryable = 1,
  unknown = 2,
};

// permission_provenance "decision".
enum class PermissionDecision : std::uint8_t {
  deny = 0,
  ask = 1,
  allow = 2,
};

// permission_provenance "source".
enum class PermissionSource : std::uint8_t {
  core_safety = 0,
  active_skill = 1,
  explicit_deny = 2,
  session_deny = 3,
  explicit_ask = 4,
  explicit_allow = 5,
  session_allow = 6,
  builtin_classification = 7,
  mode_fallback = 8,
  callback = 9,
};

// The tool record's "namespace".
enum class ToolNamespace : std::uint8_t {
  builtin = 0,
  host = 1,
  mcp = 2,
};

// permission_provenance "callback_outcome".
enum class CallbackOutcome : std::uint8_t {
  answered = 0,
  user_cancelled = 1,
  unavailable = 2,
  contract_failure = 3,
};

// permission_provenance "response".
enum class PermissionResponse : std::uint8_t {
  deny_once = 0,
  deny_session = 1,
  allow_once = 2,
  allow_session = 3,
};

// A prompt manifest section's "origin".
enum class SectionOrigin : std::uint8_t {
  kernel = 0,
  host = 1,
};

// A prompt manifest section's "class".
enum class SectionClass : std::uint8_t {
  locked = 0,
  replaceable = 1,
  removable = 2,
  generated = 3,
};

// goal_updated "status".
enum class GoalStatus : std::uint8_t {
  active = 0,
  paused = 1,
  blocked = 2,
  usage_limited = 3,
  budget_limited = 4,
  complete = 5,
};

std::string_view name(SegmentDisposition value) noexcept;
std::string_view name(LocatorKind value) noexcept;
std::string_view name(ChangeKind value) noexcept;
std::string_view name(ChangeStatus value) noexcept;
std::string_view name(RunPhase value) noexcept;
std::string_view name(ErrorCategory value) noexcept;
std::string_view name(WindowOrigin value) noexcept;
std::string_view name(CompactionOutcome value) noexcept;
std::string_view name(ServerLimitKind value) noexcept;
std::string_view name(RetryClass value) noexcept;
std::string_view name(PermissionDecision value) noexcept;
std::string_view name(PermissionSource value) noexcept;
std::string_view name(ToolNamespace value) noexcept;
std::string_view name(CallbackOutcome value) noexcept;
std::string_view name(PermissionResponse value) noexcept;
std::string_view name(SectionOrigin value) noexcept;
std::string_view name(SectionClass value) noexcept;
std::string_view name(GoalStatus value) noexcept;

// ------------------------------------------------------------ parts
//
// Every member has a default, so records can be built with designated
// initializers naming only what they set.

// {"workspace_path": ...}, {"absolute_path": ...} or {"uri": ...}.
struct Locator {
  LocatorKind kind = LocatorKind::workspace_path;
  std::string value{};
};

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Range {
  Position start{};
  Position end{};
};

// One element of tool_result "file_refs".
struct FileRef {
  Locator locator{};
  std::string title{};
  std::string kind{};
  std::optional<Range> range{};
};

// One element of file_changes "changes".
struct Change {
  Locator locator{};
  std::optional<Locator> fromLocator{};  // the old place of a moved file
  ChangeKind kind = ChangeKind::modified;
  ChangeStatus status = ChangeStatus::applied;
  std::string tool{};
  std::string toolUseId{};
  std::uint8_t agentDepth = 0;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  std::optional<std::string> unifiedDiff{};
  bool diffComplete = false;
};

// One element of run_state "in_flight_tools".
struct InFlightTool {
  std::string toolCallId{};
  std::string name{};
};

// One element of prompt_manifest "sections".
struct ManifestSection {
  std::string id{};
  std::int64_t order = 0;
  SectionOrigin origin = SectionOrigin::kernel;
  SectionClass sectionClass = SectionClass::locked;  // "class"
  std::string sha256{};
};

// model_error "context_window" "server_limit".
struct ServerLimit {
  std::uint64_t tokens = 0;
  ServerLimitKind kind = ServerLimitKind::unspecified;
};

// model_error "context_window".
struct ContextWindow {
  WindowOrigin origin = WindowOrigin::local;
  std::uint64_t estimatedInputTokens = 0;
  std::uint64_t blockingLimit = 0;
  CompactionOutcome compaction = CompactionOutcome::not_evaluated;
  std::optional<ServerLimit> serverLimit{};
};

// permission_provenance "tool".
struct ToolRecord {
  ToolNamespace toolNamespace = ToolNamespace::builtin;  // "namespace"
  std::string name{};
  std::string binding{};
};

// ------------------------------------------------------------ kinds

enum class Kind : std::uint8_t {
  text_chunk = 0,
  thinking_chunk = 1,
  output_segment_begin = 2,
  output_segment_end = 3,
  thinking_discarded = 4,
  tool_start = 5,
  tool_progress = 6,
  progress = 7,
  tool_result = 8,
  file_changes = 9,
  usage = 10,
  context_warning = 11,
  auto_compact = 12,
  retry_notice = 13,
  input_adopted = 14,
  run_state = 15,
  model_error = 16,
  permission_provenance = 17,
  prompt_manifest = 18,
  goal_updated = 19,
  stream_done = 20,
};

// The member name of the kind ("text_chunk", ...).
std::string_view name(Kind value) noexcept;

struct TextChunk {
  std::string text{};
};

struct ThinkingChunk {
  std::string text{};
};

struct OutputSegmentBegin {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
};

struct OutputSegmentEnd {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  SegmentDisposition disposition = SegmentDisposition::commentary;
  std::uint64_t bytes = 0;
};

struct ThinkingDiscarded {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  std::uint64_t bytes = 0;
};

struct ToolStart {
  std::string id{};
  std::string name{};
  std::string input{};
};

struct ToolProgress {
  std::string id{};
  std::string text{};
};

struct Progress {
  std::uint32_t turn = 0;
  std::string toolName{};
  std::string toolInput{};
  std::uint32_t toolCalls = 0;
};

struct ToolResult {
  std::string id{};
  std::string name{};
  std::string input{};
  std::string content{};
  bool isError = false;
  std::uint64_t elapsedMs = 0;
  std::optional<std::vector<FileRef>> fileRefs{};
};

struct FileChanges {
  std::string id{};
  std::string name{};
  std::vector<Change> changes{};
  bool overflow = false;  // changes were left out of the list
  bool lost = false;      // some changes could not be recorded
};

struct Usage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};

struct ContextWarning {
  std::uint64_t currentTokens = 0;
  std::uint64_t warningThreshold = 0;
  std::uint64_t autoCompactThreshold = 0;
  std::uint64_t blockingLimit = 0;
  std::string level{};
};

struct AutoCompact {
  std::uint32_t dropped = 0;
  std::uint32_t kept = 0;
  std::uint64_t beforeTokens = 0;
  std::uint64_t afterTokens = 0;
  std::string cause{};
};

struct RetryNotice {
  std::uint32_t attempt = 0;
  std::uint32_t max = 0;
  std::uint64_t delayMs = 0;
};

struct InputAdopted {
  std::uint64_t inputId = 0;
  std::uint32_t sequence = 0;
  std::uint32_t turn = 0;
};

struct RunState {
  std::uint64_t runId = 0;
  std::uint64_t transitionSeq = 0;
  RunPhase phase = RunPhase::starting;
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
  std::vector<InFlightTool> inFlightTools{};
};

struct ModelError {
  std::uint64_t runId = 0;
  ErrorCategory category = ErrorCategory::unknown;
  std::optional<ContextWindow> contextWindow{};
  std::optional<std::string> code{};  // the provider's error code
  std::optional<std::string> type{};  // the provider's error type
  std::string message{};
  std::optional<std::uint16_t> httpStatus{};
  std::optional<std::string> requestId{};
  RetryClass retry = RetryClass::unknown;
  std::optional<std::uint64_t> retryAfterMs{};
  std::uint32_t attempts = 0;
  // Code, type, request id or message was cut to fit (the producer cuts;
  // this record only carries the flag).
  bool truncated = false;
};

struct PermissionProvenance {
  PermissionDecision decision = PermissionDecision::deny;
  PermissionSource source = PermissionSource::core_safety;
  std::optional<std::string> matchedRuleId{};
  std::string sessionId{};
  std::uint64_t runId = 0;
  std::string toolCallId{};
  std::optional<std::string> requestId{};
  ToolRecord tool{};
  std::string canonicalArgumentsDigest{};
  std::uint64_t policyGeneration = 0;
  bool usedSessionRule = false;
  std::optional<CallbackOutcome> callbackOutcome{};
  std::optional<PermissionResponse> response{};
};

struct PromptManifest {
  std::string sha256{};
  std::vector<ManifestSection> sections{};
};

struct GoalUpdated {
  std::string id{};
  std::string objective{};
  GoalStatus status = GoalStatus::active;
  std::optional<std::uint64_t> tokenBudget{};
  std::uint64_t tokensUsed = 0;
  std::uint64_t timeUsedMs = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t updatedAtMs = 0;
};

struct StreamDone {};

// The alternatives are in the order of Kind, so the index is the kind code.
using EventValue =
    std::variant<TextChunk, ThinkingChunk, OutputSegmentBegin, OutputSegmentEnd, ThinkingDiscarded,
                 ToolStart, ToolProgress, Progress, ToolResult, FileChanges, Usage, ContextWarning,
                 AutoCompact, RetryNotice, InputAdopted, RunState, ModelError, PermissionProvenance,
                 PromptManifest, GoalUpdated, StreamDone>;

struct CoreEvent {
  EventValue value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

// Appends the event's JSON to the buffer. An allocation failure throws
// std::bad_alloc; the buffer may then hold part of the text.
void writeJson(const CoreEvent& event, text::Buffer& out);

// The event's JSON text, or OutOfMemory.
std::expected<std::string, Error> toJson(const CoreEvent& event);

// The event's JSON text as a copy that is valid UTF-8 (any invalid sequence
// would become U+FFFD), or OutOfMemory.
std::expected<std::string, Error> toOwnedJson(const CoreEvent& event);

}  // namespace varnell::event
