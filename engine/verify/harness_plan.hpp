// The run's harness plan: a plan of tool calls the model may write into a
// reply while the run authors a harness, which later turns follow. This holds
// the run's plan slot and reads replies into it.
//
// No plan block form is recognised yet: a reply never holds a plan, so the
// slot stays empty and reading never fails.
#pragma once

#include <expected>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"

namespace varnell::harness_plan {

// The plan slot of one run.
struct Plan {
  bool held = false;
};

// Reads the plan block of `last` (the reply just committed) into `slot` when
// it has one; an error for a malformed plan.
std::expected<void, Error> parsePlan(Plan& slot, const conversation::Message& last);

}  // namespace varnell::harness_plan
