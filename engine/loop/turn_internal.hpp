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
