#include "app/mcp/runtime.hpp"

#include <new>
#include <stdexcept>

namespace harrowby::runtime {

std::string_view errorName(Error error) noexcept {
  return error == Error::InvalidConfig ? "InvalidConfig" : "OutOfMemory";
}

std::expected<Servers, Error> Servers::allocate(std::size_t count) {
  Servers servers;
  try {
    servers.members_.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::InvalidConfig);
  }
  return servers;
}

}  // namespace harrowby::runtime
