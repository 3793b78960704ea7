// What a tool round counts for the gates that watch the run's progress: the
// lessons a learning turn stored, and the exploration calls and mutations
// the delivery-cadence record sees.
#pragma once

#include <cstdint>
#include <span>

#include "engine/loop/gate_states.hpp"
#include "engine/tools/pending_call.hpp"

namespace varnell::agent {

// Completed, successful KgRemember calls whose "kind" is "lesson" (any case).
std::uint32_t countLessonRemembers(std::span<const tools::PendingCall> calls);

// Counts the round's settled exploration calls before its first mutation
// into the record (saturating): each call is classed by its tool and, for
// Bash, its command line; a call that wrote a file or recorded a changed
// target is a mutation whatever its class.
void countExplorationCalls(DeliveryCadenceState& record, std::span<const tools::PendingCall> calls);

}  // namespace varnell::agent
