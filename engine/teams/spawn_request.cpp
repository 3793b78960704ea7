#include "engine/teams/spawn_request.hpp"

#include <new>
#include <utility>

namespace varnell::team {

const SpawnRequest* SpawnRequestList::find(std::string_view name) const noexcept {
  for (const SpawnRequest& request : requests_) {
    if (request.name == name) return &request;
  }
  return nullptr;
}

std::expected<void, Error> putSpawnRequest(SpawnRequestList& list, std::string_view name,
                                           std::string_view prompt,
                                           std::optional<std::string_view> agentType,
                                           std::optional<std::string_view> reasoningEffort) {
  try {
    // Every copy is made before the list is touched, so a failure leaves it
    // unchanged.
    SpawnRequest request{std::string(name), std::string(prompt), std::nullopt, std::nullopt};
    if (agentType) request.agentType.emplace(*agentType);
    if (reasoningEffort) request.reasoningEffort.emplace(*reasoningEffort);
    for (SpawnRequest& existing : list.requests_) {
      if (existing.name == name) {
        existing = std::move(request);
        return {};
      }
    }
    list.requests_.push_back(std::move(request));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::team
