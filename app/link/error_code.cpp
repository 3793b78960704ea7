#include "app/link/error_code.hpp"

#include "engine/base/panic.hpp"

namespace harrowby::link::error_code {

std::string_view name(PortError error) noexcept {
  switch (error) {
#define HARROWBY_PORT_ERROR_NAME(name, code) \
  case PortError::name:                      \
    return #name;
    HARROWBY_PORT_ERRORS(HARROWBY_PORT_ERROR_NAME)
#undef HARROWBY_PORT_ERROR_NAME
  }
  return "unknown";
}

std::uint16_t encode(PortError error) noexcept {
  if (!decode(static_cast<std::uint16_t>(error))) {
    varnell::panic("link error code: not an error of the port error set");
  }
  return static_cast<std::uint16_t>(error);
}

std::optional<PortError> decode(std::uint16_t code) noexcept {
  if ((code >= 1 && code <= 75) || code == 1000) return static_cast<PortError>(code);
  return std::nullopt;
}

std::optional<PortError> decodeContract(std::uint16_t code) noexcept {
  if (code >= 1 && code <= 75) return static_cast<PortError>(code);
  return std::nullopt;
}

}  // namespace harrowby::link::error_code
