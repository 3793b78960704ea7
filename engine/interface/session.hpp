// The engine session inside a session handle: one conversation of the agent
// with its model, tools and run state. This holds what the function
// interface's call protocol relies on: the run state under the session state
// mutex and the idle view that read calls take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>

#include "engine/interface/error.hpp"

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

class Session;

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

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Under the state mutex: refused with SessionBusy while an operation is
  // pending, the run state is 1 to 6 or a background job is running, and with
  // InvalidSessionState when closed or torn down; otherwise the run state
  // becomes inspected until the view goes.
  std::expected<IdleView, Error> acquireIdleView();

  RunState runState();
  void setRunState(RunState state);
  void setPendingOperation(bool pending);
  // The background job manager reports its running jobs here once it exists.
  void setRunningJobCounter(std::function<std::size_t()> counter);

 private:
  friend class IdleView;
  void releaseIdleView();

  std::mutex stateMutex_;
  RunState runState_ = RunState::idle;
  bool pendingOperation_ = false;
  std::function<std::size_t()> runningJobs_;
};

}  // namespace varnell::session
