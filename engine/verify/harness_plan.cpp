#include "engine/verify/harness_plan.hpp"

namespace varnell::harness_plan {

std::expected<void, Error> parsePlan(Plan& slot, const conversation::Message& last) {
  (void)last;
  (void)slot;
  return {};
}

}  // namespace varnell::harness_plan
