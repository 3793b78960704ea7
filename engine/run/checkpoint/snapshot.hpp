// A session's checkpoint size at any moment, and the check every change of a
// checkpointed setting passes first: the checkpoint an export would write
// after the change must still fit the session's durable budget with its
// reserves.
#pragma once

#include <cstdint>
#include <expected>

#include "engine/base/error.hpp"
#include "engine/run/checkpoint/limits.hpp"
#include "engine/run/checkpoint/session_access.hpp"

namespace varnell::checkpoint {

struct SnapshotSizes {
  std::uint64_t totalBytes = 0;    // the whole stream: header, parts, digest
  std::uint64_t messageBytes = 0;  // the message records
  std::uint64_t messageCount = 0;  // from the compaction boundary to the end
};

// The limits a snapshot measures with: the stream within hard bytes,
// sections within min(hard, 256 MiB), texts within min(hard, 16 MiB), a
// million records of at most 4096 blocks.
Limits snapshotLimits(std::uint64_t hardBytes) noexcept;

struct SessionSnapshot {
  // Measures the stream an export would write now, writing nothing: holds
  // the session for inspection (a running background job does not make it
  // busy), encodes the four rebuilt sections, measures with the checkpoint
  // generation + 1 (saturating) and gives the session back on every path.
  // Failures: those of the hold, the encoders and the measurement.
  static std::expected<SnapshotSizes, Error> capture(SessionAccess& session);
};

// Before a checkpointed setting changes: `oldBytes` and `newBytes` are the
// sizes of the part the change replaces, before and after. Answers the
// projected stream size. InvalidSessionState when the measured size is
// below `oldBytes`; ResourceLimit on overflow; InvalidProfile for a budget
// config that fails its validation; CheckpointBudgetRequired (with the
// projected size recorded as the bytes required) when the projection plus
// the reserve passes hard bytes. The caller commits an accepted change.
std::expected<std::uint64_t, Error> checkStateChangeBudget(SessionAccess& session, std::uint64_t oldBytes,
                                                           std::uint64_t newBytes);

}  // namespace varnell::checkpoint
