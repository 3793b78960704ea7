// The engine session inside a session handle: one conversation of the agent
// with its model, tools, run state and event delivery.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/interface/event.hpp"
#include "engine/base/secret.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/files/snapshots.hpp"
#include "engine/interface/varnell.h"
#include "engine/loop/host_input.hpp"
#include "engine/loop/run_event.hpp"
#include "engine/prompt/prompt_profile.hpp"
#include "engine/run/goal_clock.hpp"
#include "engine/teams/goal.hpp"

#include "engine/providers/provider.hpp"
#include "engine/providers/provider_factory.hpp"

namespace varnell::abi {
struct SessionParams;
}
namespace varnell::shell::jobs {
class JobManager;
}
namespace varnell::lsp {
class Manager;
}
namespace varnell::team {
struct SessionTeamContext;
}

namespace varnell::session {

// The session's run state, kept under the session state mutex.
enum class RunState : std::uint8_t {
  idle = 0,
  running = 1,
  abortRequested = 2,
  compacting = 3,
  compacted = 4,
  maintenance = 5,
  inspected = 6,
  closed = 7,
  tornDown = 8,
};

// Why a run was cancelled; the first cause wins.
enum class CancelCause : std::uint8_t {
  not_aborted = 0,
  user_ctrl_c = 1,
  timeout = 2,
  max_turns = 3,
  api_error = 4,
  user_interrupt = 5,
  host_failure = 6,
  evaluation_budget = 7,
};

struct CancelRecord {
  // Bit 0 set once the run is cancelled; also the key under which the run's
  // model requests are registered for cancellation.
  std::atomic<std::uint8_t> flag{0};
  std::atomic<std::uint8_t> cause{0};

  bool cancelled() const noexcept { return (flag.load() & 1) != 0; }

  // Sets the cause from 0 (only the first wins) and raises the flag.
  void cancel(CancelCause why) noexcept;
  void clear() noexcept;
};

class Session;

// The run event sink of one run of a session: events go to the session's
// routing under the run's id.
struct RunEventRoute {
  Session* session = nullptr;
  std::uint64_t runId = 0;

  agent::RunEventSink sink() noexcept;
};

// Read access to an idle session; returns the session to idle when it goes.
class IdleView {
 public:
  explicit IdleView(Session& session) noexcept : session_(&session) {}
  IdleView(IdleView&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
  IdleView& operator=(IdleView&&) = delete;
  IdleView(const IdleView&) = delete;
  ~IdleView();

  const Session& session() const noexcept { return *session_; }

 private:
  Session* session_;
};

// The host's callbacks, copied at session creation.
struct Callbacks {
  void* context = nullptr;
  VarnellOnEventFn onEvent = nullptr;
  VarnellOnUiRequestFn onUiRequest = nullptr;
  VarnellReleaseUiResponseFn releaseUiResponse = nullptr;
};

// One input the host handed to the running run.
struct SubmittedInput {
  std::uint64_t inputId = 0;
  std::string text;
  std::uint64_t token = 0;
};

// The session's submission queue: opened when a run begins, closed and
// drained when it ends.
class SubmitQueue : public agent::HostInputQueue {
 public:
  enum class State : std::uint8_t { notAccepting = 0, open = 1, failed = 2 };
  static constexpr std::size_t kMaxInputs = 64;
  static constexpr std::size_t kMaxBytes = 16777216;

  // The run's payload reservations: `reserve` admits one text against the
  // run's resources and answers its token (0 holds nothing); an adopted
  // input's token goes to `commit`, one never adopted to `release`. Each may
  // be empty.
  struct Reservations {
    std::function<std::expected<std::uint64_t, Error>(std::string_view text)> reserve;
    std::function<void(std::uint64_t token)> commit;
    std::function<void(std::uint64_t token)> release;
  };

  // Opens the queue for a run with its reservations, which stay installed
  // until the queue is closed.
  void open(std::uint64_t runId, Reservations reservations);
  // Steps c to g of submitting; the caller holds the session state mutex.
  std::expected<std::uint32_t, Error> submit(std::uint64_t inputId, std::string_view text);
  // The next input not yet adopted while the queue is open (or failed).
  std::optional<Input> next() override;
  // The input at `position` is in the conversation: its reservation is
  // committed and it counts as adopted. The queue must still hold it.
  void adopted(std::uint32_t position) override;
  // Closes the queue, releases what was never adopted and uninstalls the
  // reservations; returns the count released.
  std::size_t closeAndDrain();

  std::uint64_t runId();
  State state();
  std::uint32_t submittedCount();
  std::uint32_t adoptedCount();

 private:
  std::mutex mutex_;
  std::uint64_t runId_ = 0;
  State state_ = State::notAccepting;
  std::vector<SubmittedInput> items_;
  std::vector<std::uint64_t> ids_;  // every id queued in this run
  std::uint32_t count_ = 0;
  std::uint32_t adopted_ = 0;
  std::uint64_t bytes_ = 0;
  Reservations reservations_;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- identity, callbacks, model -------------------------------------
  // The 24-character session id, unique among the runtime's open sessions.
  const std::string& identity() const noexcept { return identity_; }
  void setIdentity(std::string id) { identity_ = std::move(id); }
  // The session's place in its agent team; null outside a team.
  void setTeamContext(std::unique_ptr<team::SessionTeamContext> context);
  // The session's background jobs: made with the session's tool set, shut
  // down when the session goes (null: none); its running jobs keep the
  // session busy.
  shell::jobs::JobManager* jobManager() const noexcept { return jobs_.get(); }
  void setJobManager(std::unique_ptr<shell::jobs::JobManager> jobs);
  team::SessionTeamContext* teamContext() noexcept { return team_.get(); }
  std::unique_ptr<team::SessionTeamContext> takeTeamContext() noexcept;
  void setHandle(VarnellSessionHandle* handle) noexcept { handle_ = handle; }
  void setCallbacks(const Callbacks& callbacks) noexcept { callbacks_ = callbacks; }
  const Callbacks& callbacks() const noexcept { return callbacks_; }
  // What the host configured at creation.
  void setParams(std::shared_ptr<const abi::SessionParams> params) { params_ = std::move(params); }
  const abi::SessionParams& params() const noexcept { return *params_; }
  // The permission mode (internal value) the session was configured with; 0
  // before it is configured.
  std::uint8_t permissionMode() const noexcept;
  conversation::Conversation& conversation() noexcept { return conversation_; }
  const conversation::Conversation& conversation() const noexcept { return conversation_; }

  // Puts a run's plain-text input into the conversation: each text becomes a
  // user message of one text block, in order, except that a lead text and the
  // first text share the first message (two text blocks, lead first). No
  // texts append nothing, even with a lead text; empty texts are appended as
  // empty blocks. Every message goes in whole under the conversation's mutex.
  // The only failure is OutOfMemory: messages appended before it stay, a
  // message that could not be appended leaves nothing behind.
  std::expected<void, Error> appendUserMessages(std::optional<std::string_view> lead,
                                                std::span<const std::string_view> texts);

  void setProvider(std::unique_ptr<provider::Provider> provider, const provider::ProviderConfig& route);
  std::unique_ptr<provider::Provider> swapProvider(std::unique_ptr<provider::Provider> provider,
                                                   std::string model);
  provider::ProviderInterface providerInterface();
  std::string model();
  // The config new providers are built from (kind, credential source,
  // protocol, base URL, settings), with the current model.
  provider::ProviderConfig providerRoute();

  // ---- file tools ------------------------------------------------------------
  // The session's read tracker and edit snapshots, shared by all its runs.
  files::ReadTracker& readTracker() noexcept { return readTracker_; }
  files::snapshots::EditSnapshots& editSnapshots() noexcept { return editSnapshots_; }
  // The session's language servers, made on first use under the session's
  // workspace root; they stop answering once the session closes and are shut
  // down with it. Null when the manager cannot be made.
  lsp::Manager* languageServers();

  // ---- host prompt profile -------------------------------------------------
  // Replaced only while the run state is maintenance, so no run is reading
  // it; every run's prompt builder reads it when the run starts.
  const prompt::Profile& promptProfile() const noexcept { return promptProfile_; }
  void setPromptProfile(prompt::Profile profile) noexcept { promptProfile_ = std::move(profile); }
  // The profile encoded as the checkpoint section "R18PRMT"; empty without
  // entries.
  const std::string& promptProfileSection() const noexcept { return promptProfileSection_; }
  void setPromptProfileSection(std::string bytes) noexcept { promptProfileSection_ = std::move(bytes); }

  // ---- credential --------------------------------------------------------
  // The credential cell: the provider reads it for every request.
  void setCredential(Secret credential);
  // The cell itself, as the renewable credential source of the session's
  // providers; replaceCredential changes its token.
  std::shared_ptr<model_http::SharedCredential> credentialCell() const noexcept { return credential_; }
  // Replaces the credential: InvalidSessionState once closed or torn down,
  // EmptyCredential, CredentialTooLong, InvalidCredentialByte. Answers the new
  // generation; the old bytes are wiped.
  std::expected<std::uint64_t, Error> replaceCredential(std::string_view bytes);
  std::uint64_t credentialGeneration();
  bool credentialEquals(std::string_view bytes);

  // ---- run state ---------------------------------------------------------
  // Under the state mutex: refused with SessionBusy while an operation is
  // pending, the run state is 1 to 6 or a background job is running, and with
  // InvalidSessionState when closed or torn down; otherwise the run state
  // becomes inspected until the view goes.
  std::expected<IdleView, Error> acquireIdleView();
  // The same, except that a background job still running does not make the
  // session busy (a measurement reads nothing a job changes).
  std::expected<IdleView, Error> tryAcquireIdleView();
  RunState runState();
  void setRunState(RunState state);
  void setPendingOperation(bool pending);
  void setRunningJobCounter(std::function<std::size_t()> counter);
  std::uint64_t lastRunId();
  std::uint64_t currentRunId();
  // A restored session's last run and last finished compaction, before any
  // run of its own.
  void restoreOperationIds(std::uint64_t lastRunId, std::uint64_t lastCompactId);

  // Begins a run: SessionBusy, InvalidSessionState or StaleRun, else the run
  // is current, the cancellation record cleared and the queue opened with the
  // run's payload reservations.
  std::expected<void, Error> beginRun(std::uint64_t runId, SubmitQueue::Reservations reservations);
  // Installs the current run's system prompt: InvalidSessionState when the
  // run is no longer current, already installed or not running. Answers
  // whether the prompt changed (a prompt whose digest equals the installed
  // one is kept as it is); the session keeps its own copy.
  std::expected<bool, Error> installPrompt(std::uint64_t runId, const std::array<std::uint8_t, 32>& digest,
                                           std::string_view text);
  // The installed prompt's text (empty before the first run).
  std::string installedPrompt();

  // How a run ended.
  struct RunEnd {
    bool terminationRequested = false;  // the host asked the run to stop
    bool hostGone = false;
  };
  // Ends the current run normally: idle, or closed when the host is gone;
  // the queue closed and drained. Nothing when runId is not current.
  RunEnd endRun(std::uint64_t runId);
  // Closes the current run as failed: the session is closed whatever the
  // host-gone flag says; the queue closed and drained. Answers the flag.
  bool closeRunAsFailed(std::uint64_t runId);

  CancelRecord& cancelRecord() noexcept { return cancel_; }
  SubmitQueue& submitQueue() noexcept { return queue_; }

  // Host-facing operations that do not take the facade guard.
  std::expected<std::uint32_t, Error> submitInput(std::uint64_t runId, std::uint64_t inputId,
                                                  std::string_view text);
  // 0 or the status of the refusal (4, 5 or 6).
  std::uint32_t abortRun(std::uint64_t runId, std::uint32_t reason);

  // Host callbacks in flight (cancellation, model and tool adapters).
  void beginHostCallback();
  void endHostCallback();
  void waitForHostCallbacks();

  // Marks the host gone once and aborts the current run (host failure).
  void markHostDisconnected();
  bool hostGone();

  // ---- events -------------------------------------------------------------
  // Resets the run_state bookkeeping for a new run (phase starting).
  void resetRunStateBookkeeping(std::uint64_t runId);
  // Emits a run_state event from the bookkeeping; false on a delivery failure.
  bool emitEvent(std::uint64_t runId);
  // The final phase of a run: sent once, only for the event run id.
  bool emitRunState(std::uint64_t runId, event::RunPhase phase);
  // Routes one run event: the run_state bookkeeping (a new run id starts it
  // afresh), then the host-facing event when the kind has one. False when a
  // delivery failed (the failure is recorded).
  bool routeRunEvent(std::uint64_t runId, const agent::RunEvent& event);
  // The model_error of a finished run.
  bool emitModelError(std::uint64_t runId);
  // Delivers one event to the host; false (and the failure recorded) when it
  // cannot be serialised or the host rejects it.
  bool deliver(std::uint64_t runId, const event::CoreEvent& event);
  void captureModelError(event::ModelError error);
  void clearCapturedModelError();
  // The delivery failure status (0 none, else the first failure's status).
  std::uint32_t deliveryFailure() const noexcept { return deliveryFailure_.load(); }
  void recordDeliveryFailure(std::uint32_t status) noexcept;
  event::RunPhase phase();

  // ---- durable checkpoint budget -----------------------------------------
  struct BudgetStatus {
    std::uint32_t state = 0;  // 0 ok, 1 input did not fit, 2 exhausted, 3 overflowed
    std::uint64_t requiredBytes = 0;
    std::uint64_t measuredUsage = 0;
  };
  BudgetStatus budgetStatus();
  void setBudgetStatus(const BudgetStatus& status);
  // The session's checkpoint budget configuration (nine words).
  std::array<std::uint64_t, 9> budgetWords() const noexcept { return budgetWords_; }
  void setBudgetWords(const std::array<std::uint64_t, 9>& words) noexcept { budgetWords_ = words; }
  // Whether a run's durable budget record is active (one at a time).
  bool tryActivateBudget();
  void deactivateBudget();

  // ---- goal ------------------------------------------------------------------
  // The session's goal slot; changed only by the goal operations.
  goal::Goal& goal() noexcept { return goal_; }
  const goal::Goal& goal() const noexcept { return goal_; }
  // The clock over the goal slot that every run of the session holds while
  // it lasts (overlapping runs count once).
  goal::ActiveTimeClock& goalClock() noexcept { return goalClock_; }

  // ---- compaction bookkeeping (guarded by the state mutex) -----------------
  struct CompactionState {
    std::uint64_t currentId = 0;
    std::uint64_t highestAcceptedId = 0;
    std::uint64_t lastFinishedId = 0;
    std::uint32_t cancelCallbacksInFlight = 0;
    std::uint8_t cancelFlag = 0;
    std::uint8_t cancelReason = 0;
  };
  std::unique_lock<std::mutex> lockState() { return std::unique_lock(stateMutex_); }
  // Only with lockState() held.
  CompactionState& compactionLocked() noexcept { return compaction_; }
  RunState& runStateLocked() noexcept { return runState_; }
  std::condition_variable& stateCondition() noexcept { return stateCv_; }
  bool pendingOperationLocked() const noexcept { return pendingOperation_; }
  // The flag a compaction watches and the provider interface it keeps for
  // cancelling its model calls.
  std::atomic<std::uint8_t>& compactionCancelFlag() noexcept { return compactionCancel_; }
  void setCompactionProvider(const provider::ProviderInterface& p) { compactionProvider_ = p; }
  provider::ProviderInterface compactionProvider() const { return compactionProvider_; }
  // Leading messages covered by the last compaction.
  std::size_t compactedPrefix();
  void setCompactedPrefix(std::size_t count);

 private:
  friend class IdleView;
  std::expected<IdleView, Error> acquireIdleView(bool refuseRunningJobs);
  void releaseIdleView();
  bool emitRunStateLocked(std::uint64_t runId);

  std::string identity_;
  std::unique_ptr<team::SessionTeamContext> team_;
  VarnellSessionHandle* handle_ = nullptr;
  std::shared_ptr<const abi::SessionParams> params_;
  Callbacks callbacks_;
  conversation::Conversation conversation_;

  prompt::Profile promptProfile_;
  std::string promptProfileSection_;
  goal::Goal goal_;
  goal::ActiveTimeClock goalClock_{&goal_};

  files::ReadTracker readTracker_;
  files::snapshots::EditSnapshots editSnapshots_;

  std::mutex providerMutex_;
  std::unique_ptr<provider::Provider> provider_;
  provider::ProviderConfig route_;
  std::string model_;

  std::mutex credentialMutex_;  // the generation; taken before the cell's own mutex
  std::shared_ptr<model_http::SharedCredential> credential_;
  std::uint64_t credentialGeneration_ = 0;

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  RunState runState_ = RunState::idle;
  bool pendingOperation_ = false;
  std::function<std::size_t()> runningJobs_;
  std::uint64_t currentRunId_ = 0;
  std::uint64_t lastRunId_ = 0;
  bool hostGone_ = false;
  bool promptInstalled_ = false;
  std::optional<std::array<std::uint8_t, 32>> installedPromptDigest_;
  std::string installedPromptText_;
  std::uint32_t hostCallbacksInFlight_ = 0;
  CompactionState compaction_;
  std::atomic<std::uint8_t> compactionCancel_{0};
  provider::ProviderInterface compactionProvider_;
  CancelRecord cancel_;
  SubmitQueue queue_;

  std::mutex eventMutex_;  // the run_state bookkeeping
  std::uint64_t eventRunId_ = 0;
  std::uint64_t transitionSeq_ = 0;
  event::RunPhase phase_ = event::RunPhase::starting;
  std::uint32_t turn_ = 0;
  std::uint32_t toolCalls_ = 0;
  bool bookkeepingGivenUp_ = false;  // more than 64 tools were in flight
  std::vector<event::InFlightTool> inFlightTools_;
  std::optional<event::ModelError> capturedModelError_;
  std::atomic<std::uint32_t> deliveryFailure_{0};

  std::mutex budgetMutex_;
  BudgetStatus budget_;
  bool budgetActive_ = false;
  std::array<std::uint64_t, 9> budgetWords_{};

  std::mutex languageServersMutex_;
  std::unique_ptr<lsp::Manager> languageServers_;

  // Last, so it goes first: its shutdown stops the jobs while the rest of
  // the session is still whole.
  std::unique_ptr<shell::jobs::JobManager> jobs_;
};

}  // namespace varnell::session
