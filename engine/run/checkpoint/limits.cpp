#include "engine/run/checkpoint/limits.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace varnell::checkpoint {
namespace {

constexpr std::uint64_t kMaxChunkBytes = kMiB;
constexpr std::uint64_t kMaxCapBytes = 16 * kMiB;

bool inRange(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

}  // namespace

std::expected<void, Error> Limits::validate() const {
  const bool ok = inRange(maxStreamBytes, kMinStreamBytes, kGiB) && inRange(chunkBytes, 1, kMaxChunkBytes) &&
                  inRange(maxSectionBytes, 1, kGiB) && inRange(maxTextBytes, 1, maxSectionBytes) &&
                  maxMessages >= 1 && maxBlocksPerMessage >= 1;
  if (!ok) return std::unexpected(Error::InvalidBudget);
  return {};
}

std::expected<Limits, Error> Limits::fromAbi(const CheckpointLimitsV1& record) {
  if (record.struct_size != sizeof(CheckpointLimitsV1) || record.reserved != 0 || record.reserved2 != 0 ||
      std::any_of(std::begin(record.reserved_tail), std::end(record.reserved_tail),
                  [](std::uint64_t word) { return word != 0; })) {
    return std::unexpected(Error::InvalidArgument);
  }
  if (record.max_stream_bytes > kGiB || record.chunk_bytes > kMaxChunkBytes) {
    return std::unexpected(Error::ResourceLimit);
  }
  Limits limits;
  limits.maxStreamBytes = record.max_stream_bytes;
  limits.maxSectionBytes = record.max_section_bytes;
  limits.maxTextBytes = record.max_text_bytes;
  limits.maxMessages = record.max_messages;
  limits.maxBlocksPerMessage = record.max_blocks_per_message;
  limits.chunkBytes = record.chunk_bytes;
  if (auto valid = limits.validate(); !valid) return std::unexpected(valid.error());
  return limits;
}

std::expected<void, Error> BudgetConfig::validate() const {
  const auto invalid = std::unexpected(Error::InvalidProfile);
  if (!inRange(hardBytes, kMinStreamBytes, kGiB)) return invalid;
  if (!text::isValidUtf8(kBudgetExhaustedMarker) || !text::isValidUtf8(kPayloadLimitMarker)) return invalid;
  const std::uint64_t below = hardBytes - 1;
  if (!inRange(softBytes, kMinStreamBytes, below)) return invalid;
  for (std::uint64_t value : {payloadBytes, modelPayloadBytes, modelReserveBytes, toolReserveBytes,
                              effectToolReserveBytes, callOverheadBytes}) {
    if (!inRange(value, 1, below)) return invalid;
  }
  if (!inRange(markerReserveBytes, kMinMarkerReserveBytes, below)) return invalid;
  if (payloadBytes > std::min(hardBytes, kMaxCapBytes) || modelReserveBytes > kMaxCapBytes ||
      toolReserveBytes > kMaxCapBytes || effectToolReserveBytes > kMaxCapBytes) {
    return invalid;
  }
  // Each term is below hard bytes (at most 1 GiB): the sum cannot wrap.
  if (reserveBytes() >= hardBytes) return invalid;
  return {};
}

}  // namespace varnell::checkpoint
