// Teammates the host is asked to start. The engine never starts a teammate
// itself: it records a spawn request under the teammate's name and the host
// collects the pending requests. There is at most one request per name; a
// later request for the same name replaces the earlier one where it stands.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::team {

struct SpawnRequest {
  std::string name;
  std::string prompt;
  std::optional<std::string> agentType;
  // "none", "minimal", "low", "medium", "high", "xhigh" or "max" when given.
  std::optional<std::string> reasoningEffort;
};

// The team context's pending spawn requests, in the order their names were
// first recorded.
class SpawnRequestList {
 public:
  std::span<const SpawnRequest> requests() const noexcept { return requests_; }
  std::size_t size() const noexcept { return requests_.size(); }
  bool empty() const noexcept { return requests_.empty(); }

  // The request recorded under exactly this name, or null.
  const SpawnRequest* find(std::string_view name) const noexcept;

 private:
  friend std::expected<void, Error> putSpawnRequest(SpawnRequestList&, std::string_view,
                                                    std::string_view,
                                                    std::optional<std::string_view>,
                                                    std::optional<std::string_view>);
  std::vector<SpawnRequest> requests_;
};

// Records a copy of the request. When a request with the same name (compared
// byte for byte) is already recorded, its texts are replaced and it keeps its
// place; otherwise the request is appended. OutOfMemory when a copy or the
// list's growth fails; the list is then as it was.
std::expected<void, Error> putSpawnRequest(SpawnRequestList& list, std::string_view name,
                                           std::string_view prompt,
                                           std::optional<std::string_view> agentType,
                                           std::optional<std::string_view> reasoningEffort);

}  // namespace varnell::team
