// Shared by the files of one turn; not part of the loop's interface.
#pragma once

#include <expected>
#include <string_view>

#include "engine/loop/turn.hpp"

namespace varnell::agent::detail {

// Whether a phase handed the turn on or ended it (the result then holds a
// stop, a continuation or an error).
enum class Flow : std::uint8_t { proceed, exit };

// Ends the run with `reason`; `turnField` is what the stop records as its
// turn (the index for boundary and request stops, the number for the gates).
void stop(TurnState& turn, TurnResult& result, StopReason reason, std::uint32_t turnField);
// The continuation exit: every field of the result cleared.
void continueRun(TurnResult& result);

// Event routing (mode 0, 1 or 2; any other mode stops the process). In modes
// 1 and 2 a round's tool events go to the run's sink. In mode 0 they go
// there when the tool events are for the run (a tool start only when the run
// is not quiet too), else to the tool-event sink.
const RunEventSink& toolEventSink(const TurnContext& context, bool toolStart);
// The activity-cleared event after a tool round: modes 1 and 2; mode 0 only
// when the tool events are for the run and it is not quiet.
bool activityClearedAfterRound(const RunSettings& settings);
// Progress-update nudges: mode 0 unless quiet, always in mode 1, never in 2.
bool progressUpdatesConsidered(const RunSettings& settings);

// The turn boundary: budget, learning pass and leads round, background
// request, interrupts and queued messages, host inputs, goal reminder, job
// and Monitor notices, nudges.
Flow turnBoundary(TurnState& turn, TurnResult& result);

// Moves the queue's pending inputs into the conversation, one at a time,
// until the queue has no more or the run is cancelled.
std::expected<void, Error> adoptHostInput(HostInputQueue& queue,
                                          conversation::Conversation& conversation,
                                          const RunEventSink& sink, const RunIds& ids,
                                          std::uint32_t turn, const CancelView& cancel);

// The request path: pre-sampling checks, request set-up, stream, outcome,
// retries, reply commit; then the tool round or the finish attempt.
void requestAndReply(TurnState& turn, TurnResult& result);

}  // namespace varnell::agent::detail
