// The skills catalog: its revision and entries (each with its skill id), and
// an optional offer policy that says, per skill name, how the turn loop may
// offer the skill to the model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/panic.hpp"

namespace varnell::skills {

struct CatalogEntry {
  std::string name;
  std::string description;
  std::uint8_t hidden = 0;  // bit 0: the model is not told about this skill
  std::string skillId;      // 64 lowercase hexadecimal characters

  bool isHidden() const noexcept { return (hidden & 1u) != 0; }
};

// How skills are offered to the model: three name maps, consulted in order
// under one mutex. Values are two bits: 0 offered with its summary, 1
// offered by name only, 2 or 3 not offered.
class OfferPolicy {
 public:
  static constexpr std::size_t kMapCount = 3;

  // Sets the value of `name` in map `map` (0 to 2); only the low two bits of
  // the value are kept.
  void set(std::size_t map, std::string name, std::uint8_t value) {
    if (map >= kMapCount) varnell::panic("skills offer policy: map index out of range");
    std::lock_guard lock(mutex_);
    maps_[map].insert_or_assign(std::move(name), static_cast<std::uint8_t>(value & 3u));
  }

  // The value of the first map that holds `name`; 0 when none does.
  std::uint8_t lookup(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& map : maps_) {
      if (auto it = map.find(name); it != map.end()) return it->second;
    }
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::map<std::string, std::uint8_t, std::less<>>, kMapCount> maps_;
};

struct Catalog {
  std::string revision;  // "catalog_revision": 64 lowercase hexadecimal characters
  std::vector<CatalogEntry> entries;  // in catalog order
  std::unique_ptr<OfferPolicy> policy;  // none: every skill is offered with its summary
};

}  // namespace varnell::skills
