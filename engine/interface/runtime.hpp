// The engine runtime: the object sessions share. This holds its lifecycle
// and the counters that keep it alive while calls and sessions use it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/interface/host_tools.hpp"
#include "engine/base/temp_dir.hpp"
#include "engine/interface/varnell.h"

namespace varnell::mcp {
class Manager;
}

namespace varnell::runtime {

enum class Lifecycle : std::uint8_t { open = 0, closing = 1, closed = 2 };

class RuntimeUse;
class ToolCatalogue;

// What runtime creation builds into a runtime.
struct RuntimeParts {
  std::unique_ptr<ToolCatalogue> catalogue;
  std::vector<tools::HostToolAdapter> hostTools;
  std::vector<tools::HostToolAdapter> hostStreamTools;
  std::unique_ptr<mcp::Manager> mcpManager;
  std::array<std::uint8_t, 32> seed{};
  std::optional<TempDirManager> tempDir;
  std::uint64_t runOption = 0;
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeParts parts);
  ~Runtime();
  // Creation allocates the runtime first and hands it what it builds after;
  // only before the runtime is handed out.
  void adopt(RuntimeParts parts) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Takes a runtime use: refused with RuntimeUnavailable when the runtime is
  // not open and with ResourceLimit when the count cannot grow.
  std::expected<RuntimeUse, Error> acquireUse();
  // Gives a use back; a count already at 0 is a broken invariant.
  void releaseUse();

  // Sessions attached to the runtime keep it from being destroyed. Attaching
  // is refused with RuntimeUnavailable when the runtime is not open.
  std::expected<void, Error> attachSession();
  // Gives a session's hold back. The last hold given back while the runtime
  // is closing closes and destroys it (after the mutex is released); the
  // answer is true then, and the runtime must not be touched again.
  bool detachSession();

  // The ids of the runtime's open sessions (24 bytes each). Registering
  // answers false when the id is already open; unregistering an id that is
  // not open is a broken invariant.
  bool registerSessionId(std::string_view id);
  void unregisterSessionId(std::string_view id);
  bool sessionIdOpen(std::string_view id);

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
  // Test hook: the runtime closing while sessions still hold it.
  void setClosingForTest();

  ToolCatalogue* catalogue() const noexcept { return parts_.catalogue.get(); }
  mcp::Manager* mcpManager() const noexcept { return parts_.mcpManager.get(); }
  const TempDirManager* tempDir() const noexcept { return parts_.tempDir ? &*parts_.tempDir : nullptr; }
  const std::vector<tools::HostToolAdapter>& hostTools() const noexcept { return parts_.hostTools; }
  const std::vector<tools::HostToolAdapter>& hostStreamTools() const noexcept {
    return parts_.hostStreamTools;
  }
  std::uint64_t runOption() const noexcept { return parts_.runOption; }
  // Tears down the catalogue, the MCP manager and the temporary directory.
  void teardown();

  static Runtime* fromC(VarnellRuntime* r) noexcept { return reinterpret_cast<Runtime*>(r); }
  VarnellRuntime* toC() noexcept { return reinterpret_cast<VarnellRuntime*>(this); }

 private:
  std::mutex mutex_;
  Lifecycle lifecycle_ = Lifecycle::open;
  std::uint64_t activeCalls_ = 0;
  std::uint64_t sessions_ = 0;
  std::unordered_set<std::string> openSessionIds_;
  RuntimeParts parts_;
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
