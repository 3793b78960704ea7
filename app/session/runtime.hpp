// The one engine runtime of the execution process and what the binding
// keeps around it: the limits it was made with, the event queue, the MCP
// server set and identity, the counters of work done outside the lock, and
// the shutdown that closes it for good.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/execution_client/event_pump.hpp"
#include "app/link/error_code.hpp"
#include "app/mcp/runtime.hpp"
#include "engine/interface/varnell.h"

namespace harrowby::session::runtime {

using PortError = link::error_code::PortError;

// Called when a consumer of the event queue must wake up.
struct EventNotifier {
  void* context = nullptr;
  void (*notify)(void* context) = nullptr;
};

// An MCP configuration to take over instead of starting with the empty set.
struct McpConfigurationInput {
  std::uint64_t identity = 0;
  harrowby::runtime::Servers servers;
  bool present = false;
};

struct Limits {
  std::uint64_t maxSessions = 0;
  McpConfigurationInput* adoptedMcpServers = nullptr;  // moved from when given
  std::uint64_t maxRunInputBytes = 0;
  std::uint64_t runInputBudgetBytes = 0;
  std::uint64_t eventQueueCapacity = 0;
  std::uint64_t eventQueueBytes = 0;
  std::uint64_t sessionEventCapacity = 0;
  std::uint64_t sessionEventBytes = 0;
  std::uint64_t eventReserve = 0;
  std::uint64_t eventReserveBytes = 0;
  std::uint64_t sessionEventReserve = 0;
  std::uint64_t sessionEventReserveBytes = 0;
  std::uint64_t maxEventBytes = 0;
  std::uint64_t maxUiRequestBytes = 0;
  std::uint64_t maxUiResponseBytes = 0;
  std::uint64_t operationBufferBytes = 0;
  EventNotifier eventNotifier;
  bool eventNotifierPresent = false;
  std::uint64_t sessionIdFloor = 0;
};

// The tools of the engine's own that sessions of this program may use.
inline constexpr std::string_view kAllowedBuiltinTools[] = {
    "Read", "Write", "Edit", "Glob", "Grep", "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch",
};

inline constexpr std::uint64_t kImageBudgetBytes = 268'435'456;

enum class McpState : std::uint8_t { idle = 0, activating = 1, applying = 2 };

using Outcome = std::expected<void, PortError>;

class Runtime {
 public:
  // Creates the engine runtime through a table that passed root::validateApi.
  // InvalidLimits for a required limit of 0, an event queue whose capacity
  // times the largest event overflows, or an adopted configuration without
  // its presence flag; McpRuntimeIdentityExhausted; OutOfMemory; the event
  // queue's own refusal as InvalidLimits; CoreCallFailed when the engine
  // refuses (logged as "agent.runtime_create_failed ...").
  static std::expected<std::unique_ptr<Runtime>, PortError> initWithValidatedApi(
      const VarnellApi* api, Limits& limits);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Only after a shutdown that succeeded, with nothing outstanding; anything
  // else is a broken invariant.
  ~Runtime();

  // Closes the runtime for good: no new work is admitted, work in progress
  // outside the lock is waited for, the engine runtime is destroyed. A second
  // caller during a shutdown waits for the first one's outcome; after a
  // success it is 0 at once; after a failure the whole sequence runs again.
  // CatalogLeasesOutstanding while skill catalogs are still leased;
  // RuntimeDestroyFailed when the engine refuses (the handle is kept).
  Outcome shutdown();

  event_pump::EventPump& events() noexcept { return events_; }
  const VarnellApi* api() const noexcept { return api_; }
  std::uint64_t mcpOwnerId() const noexcept { return mcpOwnerId_; }
  std::uint64_t lastSessionId() const;
  bool closing() const;
  const Limits& limits() const noexcept { return limits_; }

  // Skill catalog leases handed out and not given back (counted by the
  // catalog operations under the lock).
  void adjustCatalogLeases(std::int64_t delta);

 private:
  Runtime() = default;
  Outcome finishShutdown(Outcome outcome);

  event_pump::EventPump events_;
  std::uint64_t catalogLeases_ = 0;
  Limits limits_;
  std::uint64_t lastSessionId_ = 0;
  VarnellRuntime* engineRuntime_ = nullptr;
  std::atomic<std::uint64_t> runInputBytesInUse_{0};
  std::atomic<std::uint64_t> imageBytesInUse_{0};
  const VarnellApi* api_ = nullptr;
  std::uint64_t mcpAppliedRevision_ = 0;
  harrowby::runtime::Servers mcpServers_;
  std::uint64_t mcpOwnerId_ = 0;
  std::uint64_t catalogCalls_ = 0;
  std::uint64_t mcpConfigurationIdentity_ = 0;
  bool mcpConfigured_ = false;
  std::uint64_t restoresInFlight_ = 0;
  McpState mcpState_ = McpState::idle;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::optional<PortError> shutdownStatus_;
  bool shutdownSucceeded_ = false;
  bool shutdownInProgress_ = false;
  bool closing_ = false;
};

// The error-level record of a refused runtime_create: the engine's code,
// the status name ("unknown" when it did not convert) and the length of
// the engine's diagnostic text, never the text itself.
std::string runtimeCreateFailureText(std::uint32_t code, std::optional<std::string_view> statusName,
                                     std::uint64_t diagnosticBytes);
void logRuntimeCreateFailure(std::uint32_t code, std::optional<std::string_view> statusName,
                             std::uint64_t diagnosticBytes) noexcept;

}  // namespace harrowby::session::runtime
