// The execution process's main: its options, its log and fault capture,
// the factory that creates the engine's session runtime for the execution
// server, and the end of the process with the server's status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/execution_server/server.hpp"
#include "app/logging/logging.hpp"
#include "app/session/runtime.hpp"
#include "engine/interface/varnell.h"

namespace harrowby::app {

// The options the UI process starts the execution process with.
struct ExecutionOptions {
  std::optional<logging::Options> log;       // both log options present and valid
  std::optional<std::string_view> dataRoot;  // fault capture
  std::uint64_t sessionIdFloor = 0;
};

// Unknown arguments are ignored. An invalid "--log-dir=" or "--log-session="
// ends the search for log options and leaves the log off; the first
// "--data-root=" with a value and the first "--session-id-floor=" count (a
// floor that is not a decimal u64 is 0).
ExecutionOptions parseExecutionOptions(std::span<const std::string_view> arguments);

using GetApi = const VarnellApi* (*)(std::uint32_t abiMajor);

// Creates the one session runtime of the process when the server asks and
// shuts it down at the end.
class Factory {
 public:
  Factory(GetApi getApi, std::uint64_t sessionIdFloor) noexcept
      : getApi_(getApi), sessionIdFloor_(sessionIdFloor) {}
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;
  ~Factory();

  // Gets the tables, checks them and creates the runtime; on failure logs
  // "execution half cannot create the Agent Runtime: <error>" and answers
  // nothing.
  std::optional<execution_server::RuntimePort> create(execution_server::EventNotification sink);

  // Shuts the runtime down; a failure is logged as a warning "execution half
  // Agent Runtime shutdown: <error>" and the runtime is left as it is.
  void shutdown();

 private:
  GetApi getApi_;
  std::uint64_t sessionIdFloor_;
  std::unique_ptr<session::runtime::Runtime> runtime_;
};

// The limits the execution process gives its runtime.
session::runtime::Limits runtimeLimits(execution_server::EventNotification sink,
                                       std::uint64_t sessionIdFloor) noexcept;

// Never returns: ends the process with the server's status.
[[noreturn]] void runExecutionHalf(std::span<const std::string_view> arguments);

}  // namespace harrowby::app
