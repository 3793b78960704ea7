// The session facade's side of checkpoints: the export operation, the
// session snapshot and the state-change budget over a session handle.
#pragma once

#include <cstdint>
#include <expected>

#include "engine/base/error.hpp"
#include "engine/interface/varnell.h"
#include "engine/run/checkpoint/snapshot.hpp"

namespace varnell::abi {

class SessionHandle;

// The session's checkpoint size now (SessionSnapshot.capture over the
// handle).
std::expected<checkpoint::SnapshotSizes, Error> captureSnapshot(SessionHandle& handle);

// checkStateChangeBudget over the handle: a refusal for lack of budget
// records the projected size as the required bytes.
std::expected<std::uint64_t, Error> checkStateChangeBudget(SessionHandle& handle, std::uint64_t oldBytes,
                                                           std::uint64_t newBytes);

// After an accepted change: durable usage = projected, the budget required
// flag cleared, required bytes 0.
void commitStateChange(SessionHandle& handle, std::uint64_t projected);

// export_checkpoint: the record checks, then the stream written to the
// host's sink. Statuses: 1 for a missing or bad record or limits that fail
// their checks, 2 out of memory, 3 busy, 6 invalid state, 7 for a state
// that cannot be checkpointed, 10 resource limit, 22 when the sink refused.
std::uint32_t exportCheckpoint(VarnellSessionHandle* session, const CheckpointExportV1* config,
                               CheckpointExportResultV1* out_result, BytesV1* out_error);

}  // namespace varnell::abi
