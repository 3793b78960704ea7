// What keeps checkpoints bounded: the limits a host passes with every export
// and restore, and the session's durable checkpoint budget with the two
// marker texts that stand in for payloads that no longer fit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/interface/varnell.h"

namespace varnell::checkpoint {

inline constexpr std::uint64_t kGiB = 1073741824;
inline constexpr std::uint64_t kMiB = 1048576;
// The smallest stream: a 192-byte header, a model name of one byte and the
// 32-byte digest.
inline constexpr std::uint64_t kMinStreamBytes = 225;

// The host's limits without the record framing.
struct Limits {
  std::uint64_t maxStreamBytes = 0;       // 225 .. 1 GiB
  std::uint64_t maxSectionBytes = 0;      // 1 .. 1 GiB
  std::uint64_t maxTextBytes = 0;         // 1 .. maxSectionBytes
  std::uint64_t maxMessages = 0;          // at least 1
  std::uint64_t maxBlocksPerMessage = 0;  // at least 1
  std::uint32_t chunkBytes = 0;           // 1 .. 1 MiB

  // InvalidBudget unless every value is in its range (the stream limit is not
  // compared with the section limit).
  std::expected<void, Error> validate() const;
  // The record: InvalidArgument for a wrong size or a reserved word that is
  // not 0; ResourceLimit for a stream limit above 1 GiB or a chunk above
  // 1 MiB; then validate.
  static std::expected<Limits, Error> fromAbi(const CheckpointLimitsV1& record);
};

// Bytes the durable-budget accounting adds to every payload it records.
inline constexpr std::uint64_t kPayloadFraming = 14;

// The texts that take the place of a payload the durable budget could not
// record: the budget had no room left, or the payload outgrew what was
// reserved for it (whether the call had side effects is then unknown).
inline constexpr std::string_view kBudgetExhaustedMarker = R"({"varnell":"checkpoint_budget_exhausted"})";
inline constexpr std::string_view kPayloadLimitMarker =
    R"({"varnell":"checkpoint_payload_resource_limit","side_effect":"indeterminate"})";
static_assert(kBudgetExhaustedMarker.size() == 41 && kPayloadLimitMarker.size() == 77);

// The final reserve must hold the longer marker with its framing.
inline constexpr std::uint64_t kMinMarkerReserveBytes = kPayloadLimitMarker.size() + kPayloadFraming;
static_assert(kMinMarkerReserveBytes == 91);

// The session's durable checkpoint budget, nine words in this order.
struct BudgetConfig {
  std::uint64_t hardBytes = 64 * kMiB;
  std::uint64_t softBytes = 48 * kMiB;
  std::uint64_t payloadBytes = 8 * kMiB;
  std::uint64_t modelPayloadBytes = 16 * kMiB;
  std::uint64_t modelReserveBytes = 4 * kMiB;
  std::uint64_t toolReserveBytes = 2 * kMiB;
  std::uint64_t effectToolReserveBytes = 2 * kMiB;
  std::uint64_t callOverheadBytes = 4096;
  std::uint64_t markerReserveBytes = 1024;

  using Words = std::array<std::uint64_t, 9>;
  static constexpr BudgetConfig fromWords(const Words& w) noexcept {
    return BudgetConfig{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]};
  }
  constexpr Words words() const noexcept {
    return {hardBytes,        softBytes,        payloadBytes,           modelPayloadBytes, modelReserveBytes,
            toolReserveBytes, effectToolReserveBytes, callOverheadBytes, markerReserveBytes};
  }

  // InvalidProfile unless: hard bytes in 225 .. 1 GiB; both marker texts are
  // UTF-8; soft bytes in 225 .. hard - 1; the payload, model payload and the
  // three reserves and the call overhead in 1 .. hard - 1; the marker
  // reserve in 91 .. hard - 1; the payload at most min(hard, 16 MiB) and the
  // three reserves at most 16 MiB; model reserve + call overhead + marker
  // reserve below hard bytes.
  std::expected<void, Error> validate() const;

  // What a call may never take: model reserve + call overhead + marker
  // reserve (below hard bytes for a valid config).
  std::uint64_t reserveBytes() const noexcept {
    return modelReserveBytes + callOverheadBytes + markerReserveBytes;
  }
};

}  // namespace varnell::checkpoint
