// One turn of an agent run: the turn boundary, the turn's tool list and
// prompt, the pre-sampling checks, the model request and its stream, the
// reply commit, and whatever follows the reply (a tool round or a finish
// attempt). The run driver calls runTurn once per turn with the run's turn
// context; every counter that spans turns lives in the context's loop state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/loop/budget.hpp"
#include "engine/loop/candidate_gate.hpp"
#include "engine/loop/change_reminders.hpp"
#include "engine/loop/finish_tracker.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/host_input.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/loop/repair.hpp"
#include "engine/loop/reply_builder.hpp"
#include "engine/loop/request_records.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"
#include "engine/loop/stream_failure.hpp"
#include "engine/loop/turn_tools.hpp"
#include "engine/loop/streamed_tool_runs.hpp"
#include "engine/providers/provider.hpp"
#include "engine/run/telemetry.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::shell::jobs {
class JobManager;
}
namespace varnell::skills {
struct Catalog;
}

namespace varnell::agent {

struct TaskObligations;

// The active goal as the loop sees it: the wrap-up reminder byte and the
// usage charge (which may answer the goal's new record for run event 28).
struct GoalHooks {
  std::atomic<std::uint8_t>* wrapUpReminder = nullptr;
  std::function<const void*(std::uint64_t inputTokens, std::uint64_t outputTokens)> charge;
};

// The host's per-turn tool refresh.
using ToolsRefresh = std::function<ToolsRefreshResult(const CancelView&)>;

// The host's gate before every model request: (byte estimate, maximum output
// tokens) -> allow. The one-argument form is asked when the two-argument one
// is absent.
struct PreSamplingGate {
  std::function<bool(std::uint64_t byteEstimate, std::uint32_t maxOutputTokens)> check;
  std::function<bool()> checkSimple;
  bool present = false;
};

// Set by the session's model change: the previous model and two counts that
// ask for a compaction before the first request when the first is larger.
struct ModelSwitchRecord {
  std::string previousModel;
  std::uint32_t firstCount = 0;
  std::uint32_t secondCount = 0;
  bool present = false;
};

// What follows the reply: a tool round (the reply asked for tools) or a
// finish attempt (it did not). Each fills the turn result: finished with a
// stop, a continuation (finished false) or an error.
struct TurnState;
using TurnPhase = std::function<void(TurnState& turn, TurnResult& result)>;

// The finish gates that live in other files or need the services of other
// subsystems; an empty one is off (proceeds).
struct FinishHooks {
  std::function<FinishStep(TurnState&, TurnResult&)> learningPassEnd;
  std::function<FinishStep(TurnState&, TurnResult&)> testIntegrity;
  std::function<FinishStep(TurnState&, TurnResult&)> hostCheckAndVerifier;
  std::function<FinishStep(TurnState&, TurnResult&)> stopHooks;
  // After the answer is delivered (the test-integrity citation check).
  std::function<void(TurnState&)> afterDelivery;
  std::function<FinishStep(TurnState&, TurnResult&)> learningTurn;
};

// Harness plans: on when the run offers them to the model (its preparation
// opened the plan journal). The reader takes the assistant message just
// committed, keeps the plan it holds (or none) in the run's plan slot, and
// fails only for memory; without a reader no plan is ever held.
struct HarnessPlanHooks {
  bool on = false;
  std::function<std::expected<void, Error>(const conversation::Message& reply)> parse;
};

// The run's settings and the hooks of neighbouring subsystems, fixed for the
// run (the per-run record).
struct RunSettings {
  std::uint32_t maxTurns = 0;
  std::optional<double> costBudget;
  budget::ModelPrice prices = budget::kDefaultPrice;
  // The cancellation record; `cancelKey` is the flag model requests are
  // registered under (the same byte as cancel.flag).
  CancelView cancel;
  std::atomic<std::uint8_t>* cancelKey = nullptr;
  const std::atomic<std::uint8_t>* backgroundRequest = nullptr;
  HostInputQueue* hostInputs = nullptr;
  GoalHooks goal;
  shell::jobs::JobManager* jobs = nullptr;
  std::array<char, 24> jobOwner{};
  bool monitorEvents = false;
  gates::GateSettings gates;
  // Event routing: mode 0, 1 or 2 (any other value is a programming error);
  // the quiet flag; tool events to the run. See TurnContext::toolSink.
  std::uint8_t routingMode = 1;
  bool quiet = false;
  bool toolEventsToRun = true;
  ToolsRefresh refresh;
  std::function<bool(std::string_view toolName)> executionPolicy;
  bool dropDeferred = false;
  std::shared_ptr<const skills::Catalog> skills;
  // The tool-execution binding pair, handed unchanged to tool execution.
  std::array<std::uintptr_t, 2> binding{};
  std::optional<std::string> modelOverride;
  // The agent's mode byte (a child run may be given another one).
  std::uint8_t agentMode = 0;
  ModelSwitchRecord modelSwitch;
  std::uint64_t imageByteCap = 16777216;
  PreSamplingGate preSampling;
  CandidateGate candidateGate;
  // The run journal's recorder of physical model attempts: while present,
  // every attempt leaves a "started" and a "finished" record with it.
  telemetry::AttemptEffectSink providerAttempts;
  // The request ledger: a run with a protocol label appends one line per
  // finished request below its state directory.
  std::string stateDirectory;
  std::optional<std::string> protocolLabel;
  std::optional<std::string> leadingText;
  std::optional<std::string> trailingText;
  bool keepProceduralSkill = false;
  bool keepAuthoring = false;
  // The harness plan journal (append-only; not owned), -1 without one.
  int harnessJournalFd = -1;
  HarnessPlanHooks harnessPlan;
  StreamRetrySettings retry;
  bool teamActive = false;
  std::uint64_t compactionKeepMessages = 10;
  std::string systemPrompt;

  // Compaction with a reason and the pending token estimate -> outcome 0..5
  // (0 compacted, 1 no change, 2 degraded, 3 cancelled, 4/5 failed).
  std::function<std::uint8_t(std::string_view reason, std::uint64_t tokenEstimate)> compact;
  // Context-window recovery after a context-window answer: true when the
  // request can be sent again.
  std::function<bool()> recoverContextWindow;
  // The verifier's decision when a leads round is cut: 1 sends `text` back to
  // the model as a continuation, 0 and 2 end the run with end_turn.
  std::function<std::pair<std::uint8_t, std::string>()> decideWithoutLeads;
  // The verifier's decision on the author's leads (the reply that ended a
  // leads round): 1 sends `text` back as a continuation, 2 ends the run with
  // end_turn, 0 lets the normal finish go on.
  std::function<std::pair<std::uint8_t, std::string>(std::string_view leads)> decideWithLeads;
  // Enumeration coverage: whether the host asks for it, the knowledge-graph
  // lexical facts of the run and the side decision that may judge the user's
  // request an enumeration.
  bool enumerationRequired = false;
  const kg_tools::LexicalState* lexicalState = nullptr;
  EnumerationJudge enumerationJudge;
  // The phases after the reply; absent phases end the run (see runTurn).
  TurnPhase toolRound;
  TurnPhase finishAttempt;  // replaces the finish sequence when set
  // The finish sequence's gates that need other subsystems (off when empty).
  FinishHooks finishHooks;
  // The run's task ledger and its task obligations, for the end-of-turn
  // nudges; absent when the run has none.
  const task_list::TaskRecords* taskLedger = nullptr;
  TaskObligations* taskObligations = nullptr;
  // Starting tool calls while the reply still streams.
  EarlyStartHooks earlyStart;
  // The environment (DUVIDE_CODE_MAX_RETRIES, QUILLMARKS_LEDGER_DIR); null
  // reads the process's.
  std::function<const char*(const char*)> environment;
};

// The per-run state every turn reads and writes back.
// How far a walk over a conversation got: its messages before `seen` need
// no second look while the conversation has only grown (no rewrite since).
struct GrowthMark {
  const conversation::Conversation* conversation = nullptr;
  std::uint64_t rewrites = 0;
  std::size_t seen = 0;

  bool holds(const conversation::Conversation& c, std::uint64_t nowRewrites,
             std::size_t size) const noexcept {
    return conversation == &c && rewrites == nowRewrites && seen <= size;
  }
  void set(const conversation::Conversation& c, std::uint64_t nowRewrites, std::size_t size) noexcept {
    conversation = &c;
    rewrites = nowRewrites;
    seen = size;
  }
};

// What a run's requests keep from one to the next, so that each costs what
// the conversation added since the one before rather than its length.
struct RequestCarry {
  // The repaired message list of the latest request.
  conversation::RequestList list;
  // The latest request, written once into buffers it keeps (made at the
  // first request of a provider that prepares its requests).
  std::shared_ptr<provider::PreparedRequest> prepared;
  // The delivery marks: set for the messages seen; whether any of them is a
  // tool result holding an image (whose mark a later request may change).
  GrowthMark delivery;
  bool deliveryImages = false;
  // Image bytes of the live messages seen (image blocks and tool results
  // holding images; the image cap's count), and of their image blocks only.
  GrowthMark imageCap;
  std::uint64_t imageCapBytes = 0;
  GrowthMark imageBlocks;
  std::uint64_t imageBlockBytes = 0;
  // The latest message holding the user's request among those seen.
  GrowthMark userRequest;
  std::optional<std::size_t> userRequestIndex;
};

struct LoopState {
  std::vector<tools::ToolDefinition> tools;  // the run's tool list
  std::uint32_t toolCalls = 0;
  // Tool results that were unrecoverable system errors (saturating); the
  // round end stops the run at 3.
  std::uint32_t unrecoverableToolErrors = 0;
  std::uint8_t runStreamRetries = 0;
  std::uint8_t sharedNudges = 0;  // at most 13
  bool outputContinuation = false;
  // Finish attempts (output_continuation.hpp, end_of_turn.hpp): the current
  // chain of output-limit continuations (0 after a reply that was not cut
  // off and after a normal round end) and their run total, the required-first
  // reminders sent, and the wake-ups after background-job waits.
  std::uint32_t outputContinuations = 0;
  std::uint32_t outputContinuationsTotal = 0;
  std::uint8_t requiredFirstReminders = 0;
  std::uint32_t jobWaitWakeups = 0;
  double cost = 0;
  std::uint32_t learningAllowance = 0;
  std::uint32_t verifierAllowance = 0;
  std::uint32_t lexicalAllowance = 0;
  // The gates' per-run states (learning pass, progress and delivery cadence
  // records among them).
  gates::RunGateStates gates;
  bool learningPassCut = false;
  // A verifier-leads round: pending while the verifier waits for the
  // model's evidence leads, with the turns it has taken.
  bool leadsRoundPending = false;
  std::uint32_t leadsRoundTurns = 0;
  PromptCacheTracker cacheTracker;
  std::uint32_t streamAttempts = 0;  // attempts of the run, for the gate's key
  std::uint64_t inputTokens = 0;     // summed over the run
  std::uint64_t outputTokens = 0;
  // What each request keeps for the next (turn_request.cpp).
  RequestCarry carry;
};

// The run as every turn sees it; built once by the run driver.
struct TurnContext {
  conversation::Conversation* conversation = nullptr;
  provider::ProviderInterface provider;
  RunEventSink sink;
  // Where a round's tool events go under routing mode 0 when they are not
  // for the run's sink (without an emit they are dropped).
  RunEventSink toolSink;
  RunIds ids{};
  RunIdentity identity;
  RunSettings* settings = nullptr;
  LoopState* state = nullptr;
  FinishTracker* tracker = nullptr;
};

// The working state of one turn, handed to the phases after the reply.
struct TurnState {
  explicit TurnState(TurnContext& turnContext) : context(turnContext) {}

  TurnContext& context;
  std::uint32_t index = 0;  // 0-based
  std::uint32_t number = 1;
  bool restricted = false;  // the boundary ended early (learning pass, leads round)
  std::vector<tools::ToolDefinition> requestTools;
  std::vector<tools::ToolDefinition> usableTools;
  std::string prompt;  // the turn's system prompt
  std::string requestId;  // the response identity of the last request
  std::uint8_t responseStopReason = 0;  // 3: output limit reached
  bool progressByte = false;  // the reply had no visible text
  // The reply is a call the loop issued from a harness plan, not the model's.
  bool plannedCall = false;
  std::string assistantText;  // the committed reply's text
  // Tool calls started while the reply streamed; the tool round adopts
  // their results.
  StreamedToolRuns* streamedRuns = nullptr;
  RequiredFirstRoute route;
};

// Runs turn `index` (0-based) of the run.
void runTurn(TurnResult& result, TurnContext& context, std::uint32_t index);

// The run driver's loop: turns 1, 2, ... while the turn index is below the
// turn limit (max turns plus the three extra-turn allowances, saturating);
// a cancellation before a turn ends the run ("aborted before turn <n>"), the
// limit ends it with max_turns. Returns the outcome (error set on an error
// exit).
RunOutcome driveTurns(TurnContext& context);

}  // namespace varnell::agent
