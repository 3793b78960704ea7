#include "engine/knowledge/client.hpp"

#include <new>

namespace varnell::lodestar {

std::expected<std::unique_ptr<Client>, Error> Client::openForRun(const Config& config,
                                                                 std::string_view stateRoot) {
  try {
    auto client = std::make_unique<Client>();
    if (!config.storeDirectory.empty()) {
      client->storeDirectory = config.storeDirectory;
    } else if (!stateRoot.empty()) {
      client->storeDirectory = std::string(stateRoot) + "/lodestar";
    }
    return client;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool Client::openStore() {
  // The graph's store comes with the knowledge subsystem; until then no
  // store is ever ready and lessons are not accepted.
  storeReady = false;
  return false;
}

}  // namespace varnell::lodestar
