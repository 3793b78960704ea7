// A session's Skill binding: the catalog the session is bound to and its
// policy table, one enabled byte per Skill of that catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/skills/catalog.hpp"

namespace varnell::skills {

// The Skill policy bound to a session: one byte per catalog Skill in catalog
// order, preset to the policy's default and set from its entries; 1 means
// enabled.
struct PolicyTable {
  const Catalog* catalog = nullptr;  // the catalog the table was built for
  std::vector<std::uint8_t> values;
};

struct SessionSkillBinding {
  bool bound = false;
  std::shared_ptr<const Catalog> catalog;  // the session's reference on the catalog
  PolicyTable policy;
};

}  // namespace varnell::skills
