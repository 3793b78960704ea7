#include "engine/interface/session.hpp"

#include "engine/interface/panic.hpp"

namespace varnell::session {

IdleView::~IdleView() {
  if (session_ != nullptr) session_->releaseIdleView();
}

std::expected<IdleView, Error> Session::acquireIdleView() {
  std::lock_guard lock(stateMutex_);
  if (runState_ == RunState::closed || runState_ == RunState::tornDown) {
    return std::unexpected(Error::InvalidSessionState);
  }
  if (pendingOperation_ || runState_ != RunState::idle) return std::unexpected(Error::SessionBusy);
  if (runningJobs_ && runningJobs_() > 0) return std::unexpected(Error::SessionBusy);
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

}  // namespace varnell::session
