// The outcome of a permission decision.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnell::permissions {

enum class Decision : std::uint8_t { allow = 0, deny = 1, ask = 2 };

// "allow", "deny", "ask".
std::string_view decisionName(Decision decision) noexcept;

}  // namespace varnell::permissions
