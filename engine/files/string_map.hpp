// A hash map keyed by owned byte strings that can be searched with a
// string_view without copying the key.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnell::files {

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringKeyHash, std::equal_to<>>;

}  // namespace varnell::files
