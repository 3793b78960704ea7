// Starting threads. Every thread the program starts for itself goes through
// here: it gets the stack size its owner asks for, a 4 KiB guard page and,
// before its body runs, a 256 KiB alternate signal stack of its own, so that
// the fault handler still runs when the thread overflows its stack. The
// previous alternate stack is put back before the memory is freed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "engine/base/error.hpp"

namespace varnell::thread {

inline constexpr std::size_t kGuardBytes = 4096;
inline constexpr std::size_t kSignalStackBytes = 262144;

// A joinable thread; joined when the object goes.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }

  bool joinable() const noexcept { return joinable_; }
  void join() noexcept;

 private:
  friend std::expected<Thread, Error> start(std::size_t, std::function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Runs `body` on a new thread with `stackBytes` of stack (raised to the
// system's minimum). OutOfMemory when the signal stack or the start block
// cannot be allocated, SpawnFailed when the system refuses the thread; nothing
// runs then.
std::expected<Thread, Error> start(std::size_t stackBytes, std::function<void()> body);

// The same for a thread nobody joins: it must own everything it touches.
std::expected<void, Error> startDetached(std::size_t stackBytes, std::function<void()> body);

// The calling thread's system thread id (gettid), cached per thread.
std::uint64_t currentId() noexcept;

}  // namespace varnell::thread
