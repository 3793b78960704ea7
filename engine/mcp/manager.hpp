// The runtime's MCP manager, as far as its start goes: the validated limits,
// the copied connector definitions (each holding a reference to its
// connector) and the state the MCP client shares between its threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/mcp/connectors.hpp"
#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::mcp {

class Manager {
 public:
  // The connector limits of the runtime and the three fixed values.
  struct Limits {
    std::uint64_t maxServers = 64;
    std::uint64_t maxNamespaceBytes = 24;
    std::uint64_t maxIssues = 4096;
    std::uint64_t catalogByteBudget = 67108864;
    std::uint64_t defaultTtlMs = 30000;
    std::uint64_t maxTtlMs = 300000;
  };

  // A connector definition copied into engine memory.
  struct Definition {
    tools::Digest bindingDigest{};
    tools::Digest identityDigest{};
    std::string serverId;
    std::string secondText;
    std::string thirdText;
    std::uint8_t connectorClass = 0;
    std::uint32_t kind = 0;
    ConnectorQuota quota;
    ConnectorRef connector;  // retained for as long as the definition lives
  };

  // What the MCP client's threads share.
  struct SharedState {
    std::mutex mutex;
  };

  // Server ids are at most this long, whatever the name limit.
  static constexpr std::uint64_t kMaxServerIdBytes = 24;

  // Starts a manager. InvalidConfig when a limit is 0, maxTtlMs is below
  // defaultTtlMs or there are more definitions than maxServers; the failures
  // of copyDefinitions; OutOfMemory.
  static std::expected<std::unique_ptr<Manager>, Error> start(
      std::span<const ConnectorDefinition> definitions, const Limits& limits);

  // Copies the definitions in order and retains each connector. Refused with
  // InvalidConfig: more than maxCount definitions, an all-zero identity
  // digest, a server id that is not 1 to min(nameLimit, 24) bytes of ASCII
  // letters, digits and "_" starting with a letter and without "__", a class
  // outside 0 to 3, a missing factory, quota limit 2 above 1024 or limit 1
  // below limit 5, an identity digest or server id equal to an earlier one's.
  // OutOfMemory for a failed copy, ResourceLimit for a failed retain. On
  // failure whatever was copied is released.
  static std::expected<std::vector<Definition>, Error> copyDefinitions(
      std::span<const ConnectorDefinition> definitions, std::uint64_t maxCount,
      std::uint64_t nameLimit);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Limits& limits() const noexcept { return limits_; }
  std::span<const Definition> definitions() const noexcept { return definitions_; }
  const std::shared_ptr<SharedState>& shared() const noexcept { return shared_; }
  // The monotonic clock, in nanoseconds.
  i128 now() const noexcept { return clock_(); }

 private:
  Manager() = default;

  Limits limits_;
  std::vector<Definition> definitions_;
  std::shared_ptr<SharedState> shared_;
  i128 (*clock_)() noexcept = nullptr;
};

}  // namespace varnell::mcp
