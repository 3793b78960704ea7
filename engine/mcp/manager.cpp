#include "engine/mcp/manager.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/base/clock.hpp"

namespace varnell::mcp {

namespace {

bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// "__" separates the server id from the tool name in MCP tool names, so it
// may not appear inside an id.
bool isValidServerId(std::string_view id, std::uint64_t nameLimit) noexcept {
  const std::uint64_t limit = std::min(nameLimit, Manager::kMaxServerIdBytes);
  if (id.empty() || id.size() > limit || !isAsciiLetter(id.front())) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
    if (c == '_' && i > 0 && id[i - 1] == '_') return false;
  }
  return true;
}

bool allZero(const tools::Digest& digest) noexcept {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::expected<std::vector<Manager::Definition>, Error> Manager::copyDefinitions(
    std::span<const ConnectorDefinition> definitions, std::uint64_t maxCount,
    std::uint64_t nameLimit) {
  if (definitions.size() > maxCount) return std::unexpected(Error::InvalidConfig);
  std::vector<Definition> copied;
  try {
    copied.reserve(definitions.size());
    for (const ConnectorDefinition& d : definitions) {
      if (allZero(d.identityDigest) || !isValidServerId(d.serverId, nameLimit) ||
          d.connectorClass > 3 || d.factory == nullptr || d.quota.limits[1] > 1024 ||
          d.quota.limits[0] < d.quota.limits[4]) {
        return std::unexpected(Error::InvalidConfig);
      }
      for (const Definition& earlier : copied) {
        if (earlier.identityDigest == d.identityDigest || earlier.serverId == d.serverId) {
          return std::unexpected(Error::InvalidConfig);
        }
      }
      Definition& copy = copied.emplace_back();
      copy.bindingDigest = d.bindingDigest;
      copy.identityDigest = d.identityDigest;
      copy.serverId.assign(d.serverId);
      copy.secondText.assign(d.secondText);
      copy.thirdText.assign(d.thirdText);
      copy.connectorClass = d.connectorClass;
      copy.kind = d.kind;
      copy.quota = d.quota;
      auto ref = ConnectorRef::retain(*d.factory);
      if (!ref) return std::unexpected(Error::ResourceLimit);
      copy.connector = std::move(*ref);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return copied;
}

std::expected<std::unique_ptr<Manager>, Error> Manager::start(
    std::span<const ConnectorDefinition> definitions, const Limits& limits) {
  if (limits.maxServers == 0 || limits.maxNamespaceBytes == 0 || limits.maxIssues == 0 ||
      limits.catalogByteBudget == 0 || limits.defaultTtlMs == 0 || limits.maxTtlMs == 0 ||
      limits.maxTtlMs < limits.defaultTtlMs || definitions.size() > limits.maxServers) {
    return std::unexpected(Error::InvalidConfig);
  }
  auto copied = copyDefinitions(definitions, limits.maxServers, limits.maxNamespaceBytes);
  if (!copied) return std::unexpected(copied.error());
  try {
    std::unique_ptr<Manager> manager(new Manager());
    manager->shared_ = std::make_shared<SharedState>();
    manager->limits_ = limits;
    manager->definitions_ = std::move(*copied);
    manager->clock_ = &clock::monotonicNanos;
    return manager;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);  // the copies release their connectors
  }
}

}  // namespace varnell::mcp
