#include "engine/interface/session.hpp"
#include "engine/teams/team_context.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/files/lsp_pool.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/providers/provider.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::session {
namespace {

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool isFinal(event::RunPhase phase) {
  return phase == event::RunPhase::completed || phase == event::RunPhase::failed ||
         phase == event::RunPhase::aborted || phase == event::RunPhase::poisoned;
}

constexpr std::string_view kDefaultModelErrorMessage = "The model request failed without further detail.";

}  // namespace

// ---- CancelRecord ------------------------------------------------------------

void CancelRecord::cancel(CancelCause why) noexcept {
  std::uint8_t expected = 0;
  cause.compare_exchange_strong(expected, static_cast<std::uint8_t>(why));
  flag.fetch_or(1);
}

void CancelRecord::clear() noexcept {
  flag.store(0);
  cause.store(0);
}

// ---- IdleView ------------------------------------------------------------------

IdleView::~IdleView() {
  if (session_ != nullptr) session_->releaseIdleView();
}

// ---- SubmitQueue ---------------------------------------------------------------

void SubmitQueue::open(std::uint64_t runId, Reservations reservations) {
  std::lock_guard lock(mutex_);
  runId_ = runId;
  state_ = State::open;
  items_.clear();
  ids_.clear();
  count_ = 0;
  adopted_ = 0;
  bytes_ = 0;
  reservations_ = std::move(reservations);
}

std::expected<std::uint32_t, Error> SubmitQueue::submit(std::uint64_t inputId, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (state_ == State::notAccepting) return std::unexpected(Error::InputTooLate);
  if (state_ == State::failed) return std::unexpected(Error::InvalidSessionState);
  if (inputId == 0 || isBlank(text) || !text::isValidUtf8(text)) {
    return std::unexpected(Error::InvalidInput);
  }
  if (std::find(ids_.begin(), ids_.end(), inputId) != ids_.end()) {
    return std::unexpected(Error::DuplicateInputId);
  }
  if (count_ >= kMaxInputs || bytes_ + text.size() > kMaxBytes) {
    return std::unexpected(Error::InputLimitExceeded);
  }
  SubmittedInput input{inputId, std::string(text), 0};
  items_.reserve(items_.size() + 1);
  ids_.reserve(ids_.size() + 1);
  if (reservations_.reserve) {
    auto token = reservations_.reserve(text);
    if (!token) {
      if (token.error() == Error::InputClosed) return std::unexpected(Error::InputTooLate);
      if (token.error() == Error::InputNotAccepted) return std::unexpected(Error::InvalidSessionState);
      return std::unexpected(token.error());
    }
    input.token = *token;
  }
  items_.push_back(std::move(input));
  ids_.push_back(inputId);
  bytes_ += text.size();
  return ++count_;
}

std::optional<agent::HostInputQueue::Input> SubmitQueue::next() {
  std::lock_guard lock(mutex_);
  if (state_ == State::notAccepting || adopted_ >= count_) return std::nullopt;
  const SubmittedInput& item = items_[adopted_];
  return Input{item.inputId, item.text, adopted_};
}

void SubmitQueue::adopted(std::uint32_t position) {
  std::lock_guard lock(mutex_);
  if (state_ == State::notAccepting || position != adopted_ || adopted_ >= count_) {
    panic("submission queue changed while an input was adopted");
  }
  SubmittedInput& item = items_[adopted_];
  if (reservations_.commit && item.token != 0) reservations_.commit(item.token);
  item.token = 0;
  item.text.clear();
  item.text.shrink_to_fit();
  ++adopted_;
}

std::size_t SubmitQueue::closeAndDrain() {
  std::lock_guard lock(mutex_);
  if (state_ == State::notAccepting) return 0;
  const std::size_t undelivered = count_ - adopted_;
  for (std::size_t i = adopted_; i < items_.size(); ++i) {
    if (reservations_.release && items_[i].token != 0) reservations_.release(items_[i].token);
  }
  items_.clear();
  state_ = State::notAccepting;
  reservations_ = Reservations{};
  return undelivered;
}

std::uint64_t SubmitQueue::runId() {
  std::lock_guard lock(mutex_);
  return runId_;
}
SubmitQueue::State SubmitQueue::state() {
  std::lock_guard lock(mutex_);
  return state_;
}
std::uint32_t SubmitQueue::submittedCount() {
  std::lock_guard lock(mutex_);
  return count_;
}
std::uint32_t SubmitQueue::adoptedCount() {
  std::lock_guard lock(mutex_);
  return adopted_;
}

// ---- Session: identity and model ----------------------------------------------------

Session::Session()
    : identity_(clock::newUniqueId()), credential_(std::make_shared<model_http::SharedCredential>()) {}

Session::~Session() = default;

lsp::Manager* Session::languageServers() {
  std::lock_guard guard(languageServersMutex_);
  if (!languageServers_) {
    const lsp::StopCheck closing{this,
                                 [](void* session) {
                                   const RunState state = static_cast<Session*>(session)->runState();
                                   return state == RunState::closed || state == RunState::tornDown;
                                 },
                                 true};
    try {
      languageServers_ = std::make_unique<lsp::Manager>(params_ ? params_->roots.workspaceRoot : std::string(),
                                                        closing, lsp::kBaselineWaitMs, lsp::kAfterEditWaitMs);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return languageServers_.get();
}

void Session::setJobManager(std::unique_ptr<shell::jobs::JobManager> jobs) {
  jobs_ = std::move(jobs);
  shell::jobs::JobManager* manager = jobs_.get();
  if (manager == nullptr) {
    setRunningJobCounter({});
    return;
  }
  setRunningJobCounter([manager] { return manager->runningCount(); });
}

void Session::setProvider(std::unique_ptr<provider::Provider> provider,
                          const provider::ProviderConfig& route) {
  std::lock_guard lock(providerMutex_);
  provider_ = std::move(provider);
  route_ = route;
  model_ = route.model;
}

std::unique_ptr<provider::Provider> Session::swapProvider(std::unique_ptr<provider::Provider> provider,
                                                          std::string model) {
  std::lock_guard lock(providerMutex_);
  std::swap(provider_, provider);
  model_ = std::move(model);
  return provider;
}

provider::ProviderInterface Session::providerInterface() {
  std::lock_guard lock(providerMutex_);
  if (!provider_) return provider::ProviderInterface{};
  return provider_->interface();
}

std::string Session::model() {
  std::lock_guard lock(providerMutex_);
  return model_;
}

provider::ProviderConfig Session::providerRoute() {
  std::lock_guard lock(providerMutex_);
  provider::ProviderConfig route = route_;
  route.model = model_;
  return route;
}

std::uint8_t Session::permissionMode() const noexcept { return params_ ? params_->permissionMode : 0; }

std::size_t Session::compactedPrefix() { return conversation_.liveStart(); }

void Session::setCompactedPrefix(std::size_t count) { conversation_.setLiveStart(count); }

// ---- Session: host input ----------------------------------------------------------

std::expected<void, Error> Session::appendUserMessages(std::optional<std::string_view> lead,
                                                       std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  // The conversation's appends report allocation failure by throwing; the
  // session run body gets it as OutOfMemory. Each append either stores its
  // whole message or leaves the conversation as it was.
  try {
    std::size_t next = 0;
    if (lead) {
      conversation::Message first;
      first.role = conversation::Role::user;
      first.blocks.reserve(2);
      first.blocks.push_back(content::Block::text(std::string(*lead)));
      first.blocks.push_back(content::Block::text(std::string(texts[0])));
      conversation_.appendMessage(std::move(first));
      next = 1;
    }
    for (; next < texts.size(); ++next) conversation_.appendText(conversation::Role::user, texts[next]);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// ---- Session: credential ----------------------------------------------------------------

void Session::setCredential(Secret credential) {
  std::lock_guard lock(credentialMutex_);
  {
    std::lock_guard cell(credential_->mutex);
    credential_->token = std::move(credential);
  }
  credentialGeneration_ = 1;
}

std::expected<std::uint64_t, Error> Session::replaceCredential(std::string_view bytes) {
  auto closedOrTornDown = [this] {
    std::lock_guard lock(stateMutex_);
    return runState_ == RunState::closed || runState_ == RunState::tornDown;
  };
  if (closedOrTornDown()) return std::unexpected(Error::InvalidSessionState);
  if (bytes.empty()) return std::unexpected(Error::EmptyCredential);
  if (bytes.size() > 16384) return std::unexpected(Error::CredentialTooLong);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return std::unexpected(Error::InvalidCredentialByte);
  }
  Secret copy(bytes);
  std::lock_guard stateLock(stateMutex_);
  if (runState_ == RunState::closed || runState_ == RunState::tornDown) {
    return std::unexpected(Error::InvalidSessionState);  // the copy is wiped as it goes
  }
  std::lock_guard lock(credentialMutex_);
  {
    std::lock_guard cell(credential_->mutex);
    std::swap(credential_->token, copy);  // the old bytes are wiped when copy goes
  }
  if (credentialGeneration_ == std::numeric_limits<std::uint64_t>::max()) {
    panic("credential generation overflow");
  }
  return ++credentialGeneration_;
}

std::uint64_t Session::credentialGeneration() {
  std::lock_guard lock(credentialMutex_);
  return credentialGeneration_;
}

bool Session::credentialEquals(std::string_view bytes) {
  std::lock_guard lock(credentialMutex_);
  std::lock_guard cell(credential_->mutex);
  return credential_->token.equals(bytes);
}

// ---- Session: run state -------------------------------------------------------------

void Session::setTeamContext(std::unique_ptr<team::SessionTeamContext> context) {
  team_ = std::move(context);
}

std::unique_ptr<team::SessionTeamContext> Session::takeTeamContext() noexcept {
  return std::move(team_);
}

std::expected<IdleView, Error> Session::acquireIdleView() { return acquireIdleView(true); }

std::expected<IdleView, Error> Session::tryAcquireIdleView() { return acquireIdleView(false); }

std::expected<IdleView, Error> Session::acquireIdleView(bool refuseRunningJobs) {
  std::lock_guard lock(stateMutex_);
  if (runState_ == RunState::closed || runState_ == RunState::tornDown) {
    return std::unexpected(Error::InvalidSessionState);
  }
  if (pendingOperation_ || runState_ != RunState::idle) return std::unexpected(Error::SessionBusy);
  // A cancellation still inside a provider or operation counts as work.
  if (hostCallbacksInFlight_ > 0 || compaction_.cancelCallbacksInFlight > 0) {
    return std::unexpected(Error::SessionBusy);
  }
  if (refuseRunningJobs && runningJobs_ && runningJobs_() > 0) return std::unexpected(Error::SessionBusy);
  runState_ = RunState::inspected;
  return IdleView(*this);
}

void Session::releaseIdleView() {
  std::lock_guard lock(stateMutex_);
  if (runState_ != RunState::inspected) panic("idle view released outside inspected state");
  runState_ = RunState::idle;
}

RunState Session::runState() {
  std::lock_guard lock(stateMutex_);
  return runState_;
}

void Session::setRunState(RunState state) {
  std::lock_guard lock(stateMutex_);
  runState_ = state;
}

void Session::setPendingOperation(bool pending) {
  std::lock_guard lock(stateMutex_);
  pendingOperation_ = pending;
}

void Session::setRunningJobCounter(std::function<std::size_t()> counter) {
  std::lock_guard lock(stateMutex_);
  runningJobs_ = std::move(counter);
}

void Session::restoreOperationIds(std::uint64_t lastRunId, std::uint64_t lastCompactId) {
  std::lock_guard lock(stateMutex_);
  lastRunId_ = lastRunId;
  compaction_.lastFinishedId = lastCompactId;
  compaction_.highestAcceptedId = std::max(compaction_.highestAcceptedId, lastCompactId);
}

std::uint64_t Session::lastRunId() {
  std::lock_guard lock(stateMutex_);
  return lastRunId_;
}

std::uint64_t Session::currentRunId() {
  std::lock_guard lock(stateMutex_);
  return currentRunId_;
}

std::expected<void, Error> Session::beginRun(std::uint64_t runId, SubmitQueue::Reservations reservations) {
  std::lock_guard lock(stateMutex_);
  auto state = static_cast<std::uint8_t>(runState_);
  if (hostCallbacksInFlight_ > 0 || (state >= 1 && state <= 6)) return std::unexpected(Error::SessionBusy);
  if (state >= 7) return std::unexpected(Error::InvalidSessionState);
  if (runId <= lastRunId_) return std::unexpected(Error::StaleRun);
  cancel_.clear();
  currentRunId_ = runId;
  lastRunId_ = runId;
  hostGone_ = false;
  promptInstalled_ = false;
  runState_ = RunState::running;
  queue_.open(runId, std::move(reservations));
  return {};
}

std::expected<bool, Error> Session::installPrompt(std::uint64_t runId,
                                                 const std::array<std::uint8_t, 32>& digest,
                                                 std::string_view text) {
  std::lock_guard lock(stateMutex_);
  if (currentRunId_ != runId || promptInstalled_ ||
      (runState_ != RunState::running && runState_ != RunState::abortRequested)) {
    return std::unexpected(Error::InvalidSessionState);
  }
  promptInstalled_ = true;
  if (installedPromptDigest_ && *installedPromptDigest_ == digest) return false;
  try {
    installedPromptText_.assign(text);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  installedPromptDigest_ = digest;
  return true;
}

std::string Session::installedPrompt() {
  std::lock_guard lock(stateMutex_);
  return installedPromptText_;
}

Session::RunEnd Session::endRun(std::uint64_t runId) {
  std::lock_guard lock(stateMutex_);
  RunEnd end;
  if (currentRunId_ != runId) return end;
  end.terminationRequested = runState_ == RunState::abortRequested;
  end.hostGone = hostGone_;
  runState_ = hostGone_ ? RunState::closed : RunState::idle;
  currentRunId_ = 0;
  queue_.closeAndDrain();
  return end;
}

bool Session::closeRunAsFailed(std::uint64_t runId) {
  std::lock_guard lock(stateMutex_);
  if (currentRunId_ == runId) {
    runState_ = RunState::closed;
    currentRunId_ = 0;
    queue_.closeAndDrain();
  }
  return hostGone_;
}

std::expected<std::uint32_t, Error> Session::submitInput(std::uint64_t runId, std::uint64_t inputId,
                                                         std::string_view text) {
  std::lock_guard lock(stateMutex_);
  if (currentRunId_ != 0 && currentRunId_ != runId) return std::unexpected(Error::StaleRun);
  switch (runState_) {
    case RunState::running:
      if (hostGone_) return std::unexpected(Error::InputTooLate);
      break;
    case RunState::abortRequested:
      return std::unexpected(Error::InputTooLate);
    case RunState::closed:
    case RunState::tornDown:
      return std::unexpected(Error::InvalidSessionState);
    default:
      return std::unexpected(runId == lastRunId_ ? Error::InputTooLate : Error::StaleRun);
  }
  return queue_.submit(inputId, text);
}

std::uint32_t Session::abortRun(std::uint64_t runId, std::uint32_t reason) {
  std::unique_lock lock(stateMutex_);
  if (currentRunId_ != 0 && currentRunId_ != runId) return 4;
  switch (runState_) {
    case RunState::running: {
      runState_ = RunState::abortRequested;
      cancel_.cancel(reason == 2 ? CancelCause::timeout : CancelCause::user_interrupt);
      ++hostCallbacksInFlight_;
      lock.unlock();
      provider::ProviderInterface p = providerInterface();
      if (p.cancel != nullptr) p.cancel(p.client, &cancel_.flag);
      lock.lock();
      if (--hostCallbacksInFlight_ == 0) stateCv_.notify_all();
      return 0;
    }
    case RunState::abortRequested:
      return 0;
    case RunState::idle:
      return runId == lastRunId_ ? 5 : 4;
    default:
      return 6;
  }
}

void Session::beginHostCallback() {
  std::lock_guard lock(stateMutex_);
  ++hostCallbacksInFlight_;
}

void Session::endHostCallback() {
  std::lock_guard lock(stateMutex_);
  if (hostCallbacksInFlight_ == 0) panic("host callback count would go below 0");
  if (--hostCallbacksInFlight_ == 0) stateCv_.notify_all();
}

void Session::waitForHostCallbacks() {
  std::unique_lock lock(stateMutex_);
  stateCv_.wait(lock, [this] { return hostCallbacksInFlight_ == 0; });
}

void Session::markHostDisconnected() {
  std::lock_guard lock(stateMutex_);
  if (hostGone_) return;
  hostGone_ = true;
  cancel_.cancel(CancelCause::host_failure);
}

bool Session::hostGone() {
  std::lock_guard lock(stateMutex_);
  return hostGone_;
}

// ---- Session: events --------------------------------------------------------------

void Session::resetRunStateBookkeeping(std::uint64_t runId) {
  std::lock_guard lock(eventMutex_);
  inFlightTools_.clear();
  eventRunId_ = runId;
  transitionSeq_ = 0;
  phase_ = event::RunPhase::starting;
  turn_ = 0;
  toolCalls_ = 0;
}

void Session::recordDeliveryFailure(std::uint32_t status) noexcept {
  std::uint32_t expected = 0;
  deliveryFailure_.compare_exchange_strong(expected, status);
}

bool Session::deliver(std::uint64_t runId, const event::CoreEvent& ev) {
  if (callbacks_.onEvent == nullptr) return true;
  if (deliveryFailure_.load() != 0) return false;  // nothing more after the first failure
  auto json = event::toOwnedJson(ev);
  if (!json) {
    recordDeliveryFailure(2);
    return false;
  }
  EventContextV1 context{};
  context.struct_size = sizeof context;
  context.session = handle_;
  context.run_id = runId;
  context.session_id = reinterpret_cast<const std::uint8_t*>(identity_.data());
  context.session_id_len = identity_.size();
  const auto* bytes = json->empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(json->data());
  if (callbacks_.onEvent(callbacks_.context, &context, bytes, json->size()) != 0) {
    recordDeliveryFailure(8);
    markHostDisconnected();
    return false;
  }
  return true;
}

bool Session::emitRunStateLocked(std::uint64_t runId) {
  event::RunState state;
  try {
    abi::allocationPoint(abi::NamedAllocation::inFlightTools);
    state.inFlightTools = inFlightTools_;
  } catch (const std::bad_alloc&) {
    recordDeliveryFailure(2);
    return false;
  }
  state.runId = eventRunId_;
  state.transitionSeq = ++transitionSeq_;
  state.phase = phase_;
  state.turn = turn_;
  state.toolCalls = toolCalls_;
  return deliver(runId, event::CoreEvent{std::move(state)});
}

bool Session::emitEvent(std::uint64_t runId) {
  if (callbacks_.onEvent == nullptr) return true;
  std::lock_guard lock(eventMutex_);
  return emitRunStateLocked(runId);
}

bool Session::emitRunState(std::uint64_t runId, event::RunPhase phase) {
  if (deliveryFailure_.load() != 0) return false;
  std::lock_guard lock(eventMutex_);
  if (runId != eventRunId_) return true;  // an older run's events are dropped
  if (isFinal(phase_)) return true;       // one final event per run
  inFlightTools_.clear();
  phase_ = phase;
  if (callbacks_.onEvent == nullptr) return true;
  return emitRunStateLocked(runId);
}

bool Session::emitModelError(std::uint64_t runId) {
  if (callbacks_.onEvent == nullptr) return true;
  event::ModelError error;
  {
    std::lock_guard lock(eventMutex_);
    if (capturedModelError_) {
      error = *capturedModelError_;
    } else {
      error.category = event::ErrorCategory::unknown;
      error.retry = event::RetryClass::unknown;
      error.attempts = 1;
      error.message = std::string(kDefaultModelErrorMessage);
    }
  }
  error.runId = runId;
  return deliver(runId, event::CoreEvent{std::move(error)});
}

void Session::captureModelError(event::ModelError error) {
  std::lock_guard lock(eventMutex_);
  capturedModelError_ = std::move(error);
}

void Session::clearCapturedModelError() {
  std::lock_guard lock(eventMutex_);
  capturedModelError_.reset();
}

event::RunPhase Session::phase() {
  std::lock_guard lock(eventMutex_);
  return phase_;
}

// ---- Session: durable budget ----------------------------------------------------------

Session::BudgetStatus Session::budgetStatus() {
  std::lock_guard lock(budgetMutex_);
  return budget_;
}

void Session::setBudgetStatus(const BudgetStatus& status) {
  std::lock_guard lock(budgetMutex_);
  budget_ = status;
}

bool Session::tryActivateBudget() {
  std::lock_guard lock(budgetMutex_);
  if (budgetActive_) return false;
  budgetActive_ = true;
  return true;
}

void Session::deactivateBudget() {
  std::lock_guard lock(budgetMutex_);
  budgetActive_ = false;
}

}  // namespace varnell::session
