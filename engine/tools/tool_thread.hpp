// Threads for tool calls: a 16 MiB stack with a 4 KiB guard and a 256 KiB
// alternate signal stack, since tool handlers and the script sandbox run
// deep. When a thread cannot be started the caller runs the work inline.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>

namespace varnell::tools::exec {

inline constexpr std::size_t kToolThreadStack = 16777216;
inline constexpr std::size_t kToolThreadGuard = 4096;
inline constexpr std::size_t kToolSignalStack = 262144;

class ToolThread {
 public:
  ToolThread() = default;
  ToolThread(const ToolThread&) = delete;
  ToolThread& operator=(const ToolThread&) = delete;
  ToolThread(ToolThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  ~ToolThread() { join(); }

  // Starts `work` on a new thread; false (and nothing started) when the
  // thread could not be created for lack of resources. A failure to set the
  // stack attributes, and creation failing with EPERM or EINVAL, are broken
  // invariants.
  bool start(std::function<void()> work);
  void join() noexcept;
  bool joinable() const noexcept { return joinable_; }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace varnell::tools::exec
