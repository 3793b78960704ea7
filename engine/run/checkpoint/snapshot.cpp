#include "engine/run/checkpoint/snapshot.hpp"

#include <algorithm>
#include <limits>

namespace varnell::checkpoint {
namespace {

constexpr std::uint64_t kSnapshotMaxSectionBytes = 268435456;
constexpr std::uint64_t kSnapshotMaxTextBytes = 16777216;
constexpr std::uint64_t kSnapshotMaxMessages = 1000000;
constexpr std::uint64_t kSnapshotMaxBlocks = 4096;
constexpr std::uint32_t kSnapshotChunkBytes = 65536;

// Gives the inspected session back on every path.
struct InspectionHold {
  SessionAccess& session;
  ~InspectionHold() { session.endInspection(); }
};

}  // namespace

Limits snapshotLimits(std::uint64_t hardBytes) noexcept {
  Limits limits;
  limits.maxStreamBytes = hardBytes;
  limits.maxSectionBytes = std::min(hardBytes, kSnapshotMaxSectionBytes);
  limits.maxTextBytes = std::min(hardBytes, kSnapshotMaxTextBytes);
  limits.maxMessages = kSnapshotMaxMessages;
  limits.maxBlocksPerMessage = kSnapshotMaxBlocks;
  limits.chunkBytes = kSnapshotChunkBytes;
  return limits;
}

std::expected<SnapshotSizes, Error> SessionSnapshot::capture(SessionAccess& session) {
  const Limits limits = snapshotLimits(session.budgetConfig().hardBytes);
  auto state = session.beginInspection(false);
  if (!state) return std::unexpected(state.error());
  InspectionHold hold{session};
  auto sections = encodeSections(*state);
  if (!sections) return std::unexpected(sections.error());
  const std::uint64_t generation = state->checkpointGeneration == std::numeric_limits<std::uint64_t>::max()
                                       ? state->checkpointGeneration
                                       : state->checkpointGeneration + 1;
  auto measured = measurePayload(streamStateOf(*state, *sections, generation), limits);
  if (!measured) return std::unexpected(measured.error());
  return SnapshotSizes{measured->streamBytes, measured->messageBytes, measured->messageCount};
}

std::expected<std::uint64_t, Error> checkStateChangeBudget(SessionAccess& session, std::uint64_t oldBytes,
                                                           std::uint64_t newBytes) {
  auto sizes = SessionSnapshot::capture(session);
  if (!sizes) return std::unexpected(sizes.error());
  if (sizes->totalBytes < oldBytes) return std::unexpected(Error::InvalidSessionState);
  std::uint64_t projected = sizes->totalBytes - oldBytes;
  if (__builtin_add_overflow(projected, newBytes, &projected)) return std::unexpected(Error::ResourceLimit);
  const BudgetConfig config = session.budgetConfig();
  if (auto valid = config.validate(); !valid) return std::unexpected(Error::InvalidProfile);
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(projected, config.reserveBytes(), &needed)) {
    return std::unexpected(Error::ResourceLimit);
  }
  if (needed > config.hardBytes) {
    session.recordBudgetRequired(projected);
    return std::unexpected(Error::CheckpointBudgetRequired);
  }
  return projected;
}

}  // namespace varnell::checkpoint
