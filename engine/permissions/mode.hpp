// The session's permission modes and the one-byte codes that identify them
// in checkpoints and policy fingerprints.
#pragma once

#include <cstdint>
#include <optional>

namespace varnell::permissions {

// The internal mode values. Value 2 does not occur; 6 and 7 are internal
// modes shown as "default" and "full_access".
enum class PermissionMode : std::uint8_t {
  defaultMode = 0,
  acceptEdits = 1,
  autoMode = 3,
  dontAsk = 4,
  fullAccess = 5,
  internalDefault = 6,
  internalFullAccess = 7,
};

// The stored code of a mode value: the value itself for 0, 1, 3, 4 and 5;
// none for the internal modes and anything else. A mode without a code
// cannot be checkpointed.
constexpr std::optional<std::uint8_t> modeCheckpointCode(std::uint8_t mode) noexcept {
  switch (mode) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5: return mode;
    default: return std::nullopt;
  }
}

}  // namespace varnell::permissions
