// Run events: the engine's internal vocabulary for what happens during a run.
// Every phase of a run reports through the run's event sink; the session's
// event routing turns some kinds into host events and derives the run_state
// bookkeeping from others.
//
// Texts in a payload are borrowed from the emitter and valid only during the
// emit call; a sink copies what it keeps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnell::telemetry {
struct AttemptClassification;
}

namespace varnell::agent {

enum class RunEventKind : std::uint8_t {
  textChunk = 0,
  thinkingChunk = 1,
  streamOpened = 2,
  toolStart = 3,
  activityStatus = 4,
  toolProgress = 5,
  progress = 6,
  activityStatusCleared = 7,
  toolResult = 8,
  fileChanges = 9,
  usage = 10,
  scriptCallStart = 13,
  scriptCallEnd = 14,
  contextWarning = 15,
  autoCompact = 16,
  compactionRecord = 17,
  inputAdopted = 18,
  retryNotice = 19,
  toolError = 20,
  streamDone = 21,
  outputSegmentBegin = 22,
  outputSegmentEnd = 23,
  thinkingDiscarded = 24,
  runSuspended = 25,
  toolPhase = 26,
  promptManifest = 27,
  goalUpdated = 28,
  turnStart = 29,
  gateNotice = 30,
  requestFinished = 31,
  compactionDetail = 32,
  compactionStarted = 33,
  compactionFinished = 34,
  toolRoundDone = 35,
  toolLoop = 36,
  promptCacheBreak = 37,
  outputLimitContinuation = 38,
  callDecision = 39,
  stop = 40,
};

// Who a run is: its agent depth (0 for the session's own run), two identity
// words, the run's 12-character local request id and its auxiliary byte
// (set for the isolated verifier's runs). Travels with every event that names
// the run.
struct RunIdentity {
  std::uint64_t key = 0;
  std::uint32_t sequence = 0;
  std::uint8_t agentDepth = 0;
  std::array<char, 12> requestId{};
  std::uint8_t auxiliary = 0;

  std::string_view requestIdText() const noexcept { return {requestId.data(), requestId.size()}; }
};

// The 24-character run id handed to every emit and poll of the sink.
using RunIds = std::array<char, 24>;

namespace events {

struct Text {
  std::string_view text;
};
struct Empty {};
struct ToolStart {
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view argumentsJson;
};
struct ToolProgress {
  std::string_view toolUseId;
  std::string_view text;
};
struct Progress {
  std::string_view toolName;
  std::string_view argumentsJson;
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
};
struct ToolResult {
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view argumentsJson;
  std::string_view content;
  std::uint64_t elapsedMs = 0;
  std::string_view fileReferences;  // JSON array text, empty for none
  bool isError = false;
};
struct Usage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
};
struct ContextWarning {
  std::uint64_t currentTokens = 0;
  std::uint64_t warningThreshold = 0;
  std::uint64_t autoCompactThreshold = 0;
  std::uint64_t blockingLimit = 0;
  std::string_view level;
};
struct AutoCompact {
  std::string_view cause;
  std::uint64_t tokensBefore = 0;
  std::uint64_t tokensAfter = 0;
  std::uint32_t dropped = 0;
  std::uint32_t kept = 0;
};
struct InputAdopted {
  std::uint64_t inputId = 0;
  std::uint32_t sequence = 0;
  std::uint32_t turn = 0;
};
struct RetryNotice {
  std::uint64_t delayMs = 0;
  std::uint32_t attempt = 0;
  std::uint32_t maxAttempts = 0;
};
// Kind 20: a tool error counted toward the unrecoverable-error limit, or an
// environment fault counted toward its own limit.
struct ToolError {
  std::string_view toolName;
  std::string_view code;  // the result's "code" as written
  std::string_view detail;
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
};
struct OutputSegmentBegin {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
};
struct OutputSegmentEnd {
  std::uint64_t bytes = 0;
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  std::uint8_t disposition = 0;  // 0 commentary .. 4 discarded
};
struct ThinkingDiscarded {
  std::uint64_t bytes = 0;
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
};
struct RunSuspended {
  std::string_view toolUseId;
  std::string_view payload;
};
struct TurnStart {
  std::uint32_t turn = 0;
  RunIdentity identity;
};
// Kind 30: sent before every nudge and at every run end.
struct GateNotice {
  std::uint32_t turn = 0;
  std::uint32_t value = 0;  // the run's tool-call count
  RunIdentity identity;
};
struct RequestFinished {
  std::uint64_t elapsedMs = 0;
  std::string_view outcome;  // api_error, context_window_exceeded, durable_capacity_deferred, ...
  std::uint32_t turn = 0;
  std::uint32_t retries = 0;
  RunIdentity identity;
  // The requests the provider sent for this model request, each named by
  // its cause (first, transient_retry, ...); null when none were classified.
  const telemetry::AttemptClassification* attempts = nullptr;
};
struct ToolRoundDone {
  std::uint64_t durationMs = 0;
  std::uint32_t turn = 0;
  std::uint32_t calls = 0;
  RunIdentity identity;
};
// Kind 36: the unrecoverable tool-error (or environment fault) count that
// stopped the run.
struct ToolLoop {
  std::uint32_t count = 0;
  RunIdentity identity;
};
struct PromptCacheBreak {
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  RunIdentity identity;
};
struct OutputLimitContinuation {
  std::uint32_t count = 0;
  std::uint32_t maximum = 3;
  RunIdentity identity;
};
struct CallDecision {
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view decision;
  std::string_view reason;
  std::uint8_t agentDepth = 0;
  std::uint8_t flag = 0;
};
struct Stop {
  std::string_view reason;
  std::uint32_t turn = 0;
  std::uint32_t toolCalls = 0;
  RunIdentity identity;
};
// Payloads owned by other subsystems (script calls, compaction records,
// prompt manifest, goal, file changes): a pointer to their own record.
struct Record {
  const void* record = nullptr;
};

}  // namespace events

using RunEventPayload =
    std::variant<events::Empty, events::Text, events::ToolStart, events::ToolProgress,
                 events::Progress, events::ToolResult, events::Usage, events::ContextWarning,
                 events::AutoCompact, events::InputAdopted, events::RetryNotice, events::ToolError,
                 events::OutputSegmentBegin, events::OutputSegmentEnd, events::ThinkingDiscarded,
                 events::RunSuspended, events::TurnStart, events::GateNotice,
                 events::RequestFinished, events::ToolRoundDone, events::ToolLoop,
                 events::PromptCacheBreak, events::OutputLimitContinuation, events::CallDecision,
                 events::Stop, events::Record>;

struct RunEvent {
  RunEventKind kind = RunEventKind::streamOpened;
  RunEventPayload payload;

  template <typename Payload>
  const Payload& as() const {
    return std::get<Payload>(payload);
  }
};

// What the sink's poll answers: nothing, a queued user message, or an
// interrupt with its abort cause.
struct PollResult {
  enum class Kind : std::uint8_t { nothing = 0, message = 1, interrupt = 2 };
  Kind kind = Kind::nothing;
  std::string message;
  std::uint8_t cause = 0;
};

// The run's event sink. Both operations may be null: an absent emit drops
// events, an absent poll answers nothing.
struct RunEventSink {
  void* context = nullptr;
  void (*emit)(void* context, const RunIds& ids, const RunEvent& event) = nullptr;
  PollResult (*poll)(void* context, const RunIds& ids) = nullptr;

  void send(const RunIds& ids, const RunEvent& event) const {
    if (emit != nullptr) emit(context, ids, event);
  }
  PollResult pollHost(const RunIds& ids) const {
    return poll != nullptr ? poll(context, ids) : PollResult{};
  }
};

// A sink that ignores every event and never has input: child runs without a
// parent sink get it, so their events have no effect at all.
RunEventSink ignoringSink() noexcept;

}  // namespace varnell::agent
