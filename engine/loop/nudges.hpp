// The turn boundary's nudges (the progress update and the two stages of the
// delivery cadence), the test that decides whether a progress update is due,
// and the boundary's one-line log statements.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"
#include "engine/loop/gate_states.hpp"

namespace varnell::agent {

// False once more than one progress decision has been taken or while the
// silent tool rounds are below the threshold; otherwise true when at least
// `minIntervalMs` has passed since the last progress (an interval of 0 always
// has; a clock that has not moved past the last progress passes only 0).
bool progressUpdateDue(const ProgressUpdateState& record, std::uint64_t minIntervalMs,
                       std::uint32_t silentRoundThreshold, i128 nowNs) noexcept;

// "[progress update]\n<rounds> tool rounds in a row have gone by ...".
std::expected<std::string, Error> progressUpdateText(std::uint32_t silentRounds);
// The first delivery-cadence nudge, after `toolCalls` calls without a file
// change.
std::expected<std::string, Error> deliveryCadenceFirstText(std::uint32_t toolCalls);
// The second, firmer one.
std::expected<std::string, Error> deliveryCadenceSecondText(std::uint32_t toolCalls);

// INFO [agent] "progress update nudge <n>/2".
void logProgressNudge(std::uint8_t nudges);
// INFO [agent] "progress update observe decision <n>/2 silent_rounds=<r>".
void logProgressObserve(std::uint8_t decisions, std::uint32_t silentRounds);
// INFO [agent] "delivery cadence observe level=<stage> exploration_calls=<n>".
void logDeliveryCadenceObserve(std::uint8_t stage, std::uint32_t toolCalls);
// INFO [agent] "delivery cadence nudge <n>/2 exploration_calls=<calls>".
void logDeliveryCadenceNudge(std::uint8_t nudges, std::uint32_t toolCalls);

// The turn boundary's log lines, scope "agent", one statement each.
namespace boundaryLog {

// INFO "goal budget used up; wrap-up notice before turn <n>".
void goalWrapUp(std::uint32_t turn);
// WARN "aborted while adopting host input before turn <n>".
void abortedAdoptingHostInput(std::uint32_t turn);
// INFO "job notification delivered ids=<ids> turn=<n>".
void jobNotificationDelivered(std::string_view ids, std::uint32_t turn);
// WARN "job notification skipped: <failure>" (the collector failed).
void jobNotificationSkipped(Error failure);
// WARN "job notification skipped: <failure> (events dropped)".
void jobNotificationDropped(Error failure);
// INFO "monitor notification delivered turn=<n>".
void monitorNotificationDelivered(std::uint32_t turn);
// WARN "monitor notification skipped: <failure>" (the collector failed).
void monitorNotificationSkipped(Error failure);
// WARN "monitor notification skipped: <failure> (events dropped)".
void monitorNotificationDropped(Error failure);

}  // namespace boundaryLog

}  // namespace varnell::agent
