// The durable budget of one run: every model response, tool result and
// conversation byte a run adds must fit the session's checkpoint budget. Each
// call reserves room before it starts and settles (or releases) the
// reservation once its output is known; a refused reservation or a settlement
// that does not fit leaves the budget exhausted or overflowed for the rest of
// the run, which then ends with the matching checkpoint budget marker.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/candidate_gate.hpp"
#include "engine/run/checkpoint/limits.hpp"

namespace varnell::run {

// The texts that end a run whose durable budget failed, and the tool results
// that stand in for results that no longer fit.
inline constexpr std::string_view kCheckpointBudgetExhaustedMarker = checkpoint::kBudgetExhaustedMarker;
inline constexpr std::string_view kCheckpointPayloadResourceLimitMarker = checkpoint::kPayloadLimitMarker;

// Bytes a text record of the checkpoint stream costs beyond its length.
inline constexpr std::uint64_t kTextRecordFraming = checkpoint::kPayloadFraming;

// "The amount cannot be stated": the required bytes after an arithmetic
// overflow.
inline constexpr std::uint64_t kRequiredUnknown = std::numeric_limits<std::uint64_t>::max();

// The nine checkpoint budget words, indexed by role.
using BudgetConfig = std::array<std::uint64_t, 9>;
enum BudgetWord : std::size_t {
  kHardLimit = 0,              // bytes the durable state may reach
  kThreshold = 1,              // usage at or above it is over threshold
  kToolRequestCap = 2,         // request cap of tool calls and run inputs
  kModelRequestCap = 3,        // request cap of model calls
  kModelResponseCap = 4,       // response cap of model calls
  kToolResponseCap = 5,        // response cap of tool calls without side effects
  kSideEffectResponseCap = 6,  // response cap of tool calls with side effects
  kCallOverhead = 7,           // charged to every committed call on top of its output
  kMarkerReserve = 8,          // always kept free for the checkpoint budget marker
};

// InvalidProfile unless the words make a valid checkpoint budget
// (checkpoint::BudgetConfig::validate).
std::expected<void, Error> validateBudgetConfig(const BudgetConfig& words);

enum class CallKind : std::uint8_t { model = 0, tool = 1, sideEffectTool = 2 };

// 1 (input did not fit) is a session-level state and never one of a run.
enum class BudgetState : std::uint8_t { ok = 0, exhausted = 2, overflowed = 3 };

class DurableBudget;

// The candidate gate of a session run over the session's durable budget:
// every chunk and every commit is refused once the budget has failed
// (exhausted or overflowed); beginning and releasing an attempt do nothing.
agent::CandidateGate durableCapacityGate(DurableBudget& budget) noexcept;

// Room taken for one call. Active from reserveForCall until exactly one of
// settleCall, releaseCall or releaseOverflowed; each of them on an inactive
// reservation does nothing.
struct Reservation {
  DurableBudget* budget = nullptr;
  std::uint64_t bytes = 0;        // held in the budget's reserved bytes
  std::uint64_t responseCap = 0;  // the response cap of the call's kind
  bool active = false;
  bool compaction = false;  // taken while a compaction operation was active
};

class DurableBudget {
 public:
  // inputBytes: the framed size of the run's input; usedBytes: the session's
  // measured usage with that input.
  DurableBudget(const BudgetConfig& config, std::uint64_t inputBytes, std::uint64_t usedBytes);
  DurableBudget(const DurableBudget&) = delete;
  DurableBudget& operator=(const DurableBudget&) = delete;

  const BudgetConfig& config() const noexcept { return config_; }
  std::uint64_t inputBytes() const noexcept { return inputBytes_; }

  // Reserves room for a call of `kind` with `requestBytes` of request.
  // BudgetExhausted when refused (the budget then is exhausted or
  // overflowed); CapacityDeferred when a soft reservation was refused while
  // an automatic compaction could still make room (the budget stays ok and
  // the deferred-capacity record holds the bytes needed).
  std::expected<Reservation, Error> reserveForCall(CallKind kind, std::uint64_t requestBytes,
                                                   bool soft);

  // Ends the reservation: its bytes leave the reserved bytes; unless
  // releaseOnly (or the reservation was taken during a compaction) the
  // durable bytes plus the call overhead become used bytes. ResourceLimit when
  // the payload is above the response cap or the result would pass the hard
  // limit; the budget is then overflowed.
  static std::expected<void, Error> settleCall(Reservation& reservation, bool releaseOnly,
                                               std::uint64_t payloadBytes,
                                               std::uint64_t durableBytes);
  // Returns the reservation's bytes without committing anything.
  static void releaseCall(Reservation& reservation);
  // Returns the bytes and, if the budget is still ok, marks it overflowed with
  // `required`.
  static void releaseOverflowed(Reservation& reservation, std::uint64_t required);

  // Payload reservations: input the host submits while the run goes. A text
  // of n bytes holds n + 14 (its framing) until it is committed (adopted into
  // the conversation) or released (never adopted). BudgetRequired, with
  // nothing changed, when the text is not UTF-8, n is above the request cap
  // of tool calls and run inputs, the budget has failed, the run's input plus
  // every payload reserved in the run would pass that cap, or the used bytes,
  // the pending payloads, the text and the fixed reserve (response cap of
  // model calls, call overhead, marker reserve and request cap of model
  // calls) would pass the hard limit. Answers the bytes held.
  std::expected<std::uint64_t, Error> reservePayload(std::string_view text);
  // The bytes of an adopted payload become used bytes; they keep counting
  // against the run's payload cap.
  void commitReserved(std::uint64_t bytes);
  // The bytes of a payload that was never adopted are given back.
  void releaseReserved(std::uint64_t bytes);
  std::uint64_t pendingPayloadBytes() const;

  BudgetState state() const;
  bool isFailed() const;  // exhausted or overflowed
  std::uint64_t requiredBytes() const;
  std::uint64_t usedBytes() const;
  std::uint64_t reservedBytes() const;

  // Exhausts an ok budget with the bytes a deferred soft reservation needed,
  // or with hard limit + 1 (saturating) when none is recorded; the deferred
  // record is cleared either way.
  void markExhausted();
  // Overflows an ok budget with `required`. A failed budget keeps its state
  // and required bytes.
  void markOverflowed(std::uint64_t required);

  // A compaction operation; only one at a time. An automatic one counts as an
  // automatic compaction start (saturating at 255).
  void beginOperation(bool automatic);
  // Ends the active operation; an automatic one records the used bytes as the
  // usage after the last automatic compaction.
  void endOperation(bool automatic);

  struct Snapshot {
    std::uint64_t used = 0;
    std::uint64_t reserved = 0;
    std::uint64_t required = 0;
    BudgetState state = BudgetState::ok;
    std::array<std::uint64_t, 3> reservationsByKind{};
    std::uint64_t compactionReservations = 0;
    bool operationActive = false;
    std::uint8_t autoCompactionStarts = 0;
    std::uint64_t usageAfterAutoCompaction = 0;
    bool usageAfterAutoCompactionPresent = false;
    std::uint64_t deferredRequired = 0;
    bool deferredPresent = false;
  };
  Snapshot snapshot() const;

 private:
  void failLocked(BudgetState state, std::uint64_t required);
  void releaseLocked(std::uint64_t bytes);

  const BudgetConfig config_;
  const std::uint64_t inputBytes_;

  mutable std::mutex mutex_;
  std::uint64_t used_;
  std::uint64_t reserved_ = 0;
  std::uint64_t required_ = 0;
  BudgetState state_ = BudgetState::ok;
  std::array<std::uint64_t, 3> reservationsByKind_{};
  std::uint64_t compactionReservations_ = 0;
  bool operationActive_ = false;
  std::uint8_t autoCompactionStarts_ = 0;
  std::uint64_t usageAfterAutoCompaction_ = 0;
  bool usageAfterAutoCompactionPresent_ = false;
  std::uint64_t deferredRequired_ = 0;
  bool deferredPresent_ = false;
  std::uint64_t payloadReserved_ = 0;  // every payload reserved in the run, less those released
  std::uint64_t payloadPending_ = 0;   // reserved, neither committed nor released
};

}  // namespace varnell::run
