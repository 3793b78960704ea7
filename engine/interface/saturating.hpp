// Counter arithmetic that stops at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace varnell {

constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

}  // namespace varnell
