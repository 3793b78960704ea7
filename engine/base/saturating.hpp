// Counter arithmetic that stops at the largest value instead of wrapping.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace varnell {

constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Adds one unless the counter already holds its type's largest value.
template <std::unsigned_integral T>
constexpr void saturatingIncrement(T& counter) noexcept {
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

}  // namespace varnell
