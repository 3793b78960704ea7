// The engine runtime: the object sessions share. This holds its lifecycle
// and the counters that keep it alive while calls and sessions use it.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>

#include "engine/interface/error.hpp"
#include "engine/interface/varnell.h"

namespace varnell::runtime {

enum class Lifecycle : std::uint8_t { open = 0, closing = 1, closed = 2 };

class RuntimeUse;

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Takes a runtime use: refused with RuntimeUnavailable when the runtime is
  // not open and with ResourceLimit when the count cannot grow.
  std::expected<RuntimeUse, Error> acquireUse();
  // Gives a use back; a count already at 0 is a broken invariant.
  void releaseUse();

  // Sessions attached to the runtime keep it from being destroyed.
  void attachSession();
  void detachSession();

  // The first half of destruction: refused with RuntimeUnavailable when not
  // open and RuntimeBusy while calls or sessions use it; otherwise closing.
  std::expected<void, Error> beginClose();
  // A refused teardown returns the runtime to open.
  void abortClose();
  // The runtime is closed; the caller frees it next.
  void finishClose();

  Lifecycle lifecycle();
  std::uint64_t activeCalls();
  std::uint64_t sessionCount();
  // Test hook: puts the use counter at a given value.
  void setActiveCallsForTest(std::uint64_t count);

  static Runtime* fromC(VarnellRuntime* r) noexcept { return reinterpret_cast<Runtime*>(r); }
  VarnellRuntime* toC() noexcept { return reinterpret_cast<VarnellRuntime*>(this); }

 private:
  std::mutex mutex_;
  Lifecycle lifecycle_ = Lifecycle::open;
  std::uint64_t activeCalls_ = 0;
  std::uint64_t sessions_ = 0;
};

// A held runtime use, given back when it goes.
class RuntimeUse {
 public:
  explicit RuntimeUse(Runtime& runtime) noexcept : runtime_(&runtime) {}
  RuntimeUse(RuntimeUse&& other) noexcept : runtime_(other.runtime_) { other.runtime_ = nullptr; }
  RuntimeUse& operator=(RuntimeUse&&) = delete;
  RuntimeUse(const RuntimeUse&) = delete;
  ~RuntimeUse() {
    if (runtime_ != nullptr) runtime_->releaseUse();
  }

 private:
  Runtime* runtime_;
};

}  // namespace varnell::runtime
