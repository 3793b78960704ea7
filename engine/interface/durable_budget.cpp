#include "engine/interface/durable_budget.hpp"

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace varnell::run {
namespace {

constexpr std::uint8_t kAutoCompactionsBeforeNoDeferral = 3;

bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

std::uint64_t saturatingIncrement(std::uint64_t value) {
  return value == kRequiredUnknown ? value : value + 1;
}

std::uint64_t responseCapOf(const BudgetConfig& config, CallKind kind) {
  switch (kind) {
    case CallKind::model:
      return config[kModelResponseCap];
    case CallKind::tool:
      return config[kToolResponseCap];
    case CallKind::sideEffectTool:
      return config[kSideEffectResponseCap];
  }
  panic("durable budget: call kind out of range");
}

}  // namespace

std::expected<void, Error> validateBudgetConfig(const BudgetConfig& words) {
  return checkpoint::BudgetConfig::fromWords(words).validate();
}

DurableBudget::DurableBudget(const BudgetConfig& config, std::uint64_t inputBytes,
                             std::uint64_t usedBytes)
    : config_(config), inputBytes_(inputBytes), used_(usedBytes) {}

void DurableBudget::failLocked(BudgetState state, std::uint64_t required) {
  if (state_ != BudgetState::ok) return;
  state_ = state;
  required_ = required;
}

void DurableBudget::releaseLocked(std::uint64_t bytes) {
  if (bytes > reserved_) panic("durable budget: releasing more than is reserved");
  reserved_ -= bytes;
}

std::expected<Reservation, Error> DurableBudget::reserveForCall(CallKind kind,
                                                                std::uint64_t requestBytes,
                                                                bool soft) {
  const std::uint64_t responseCap = responseCapOf(config_, kind);
  std::lock_guard lock(mutex_);
  if (state_ != BudgetState::ok) return std::unexpected(Error::BudgetExhausted);

  // During a compaction a soft reservation is charged against the reserved
  // bytes only: the compaction replaces what the used bytes count.
  const bool compaction = soft && operationActive_;
  // Outside one, a soft refusal is deferred while an automatic compaction may
  // still start and make room.
  const bool deferrable =
      soft && !compaction && autoCompactionStarts_ < kAutoCompactionsBeforeNoDeferral &&
      (!usageAfterAutoCompactionPresent_ || used_ > usageAfterAutoCompaction_);
  auto refuse = [&](std::uint64_t needed) -> std::unexpected<Error> {
    if (deferrable) {
      deferredRequired_ = needed;
      deferredPresent_ = true;
      return std::unexpected(Error::CapacityDeferred);
    }
    failLocked(BudgetState::exhausted, needed);
    return std::unexpected(Error::BudgetExhausted);
  };
  auto overflow = [&]() -> std::unexpected<Error> {
    failLocked(BudgetState::overflowed, kRequiredUnknown);
    return std::unexpected(Error::BudgetExhausted);
  };

  const std::uint64_t requestCap =
      kind == CallKind::model ? config_[kModelRequestCap] : config_[kToolRequestCap];
  if (requestBytes > requestCap) return refuse(requestBytes);

  std::uint64_t size = 0;
  if (addOverflows(requestBytes, responseCap, size) ||
      addOverflows(size, config_[kCallOverhead], size)) {
    return overflow();
  }
  std::uint64_t needed = compaction ? 0 : used_;
  if (addOverflows(needed, reserved_, needed) ||
      addOverflows(needed, config_[kMarkerReserve], needed) ||
      addOverflows(needed, size, needed)) {
    return overflow();
  }
  if (needed > config_[kHardLimit]) return refuse(needed);

  reserved_ += size;  // cannot wrap: below `needed`
  auto& count = reservationsByKind_[static_cast<std::size_t>(kind)];
  if (count != kRequiredUnknown) ++count;
  if (compaction) {
    compactionReservations_ = saturatingIncrement(compactionReservations_);
  } else if (soft) {
    deferredRequired_ = 0;
    deferredPresent_ = false;
  }
  return Reservation{this, size, responseCap, true, compaction};
}

std::expected<void, Error> DurableBudget::settleCall(Reservation& reservation, bool releaseOnly,
                                                     std::uint64_t payloadBytes,
                                                     std::uint64_t durableBytes) {
  if (!reservation.active) return {};
  if (reservation.budget == nullptr) panic("durable budget: active reservation without budget");
  DurableBudget& b = *reservation.budget;
  std::lock_guard lock(b.mutex_);
  b.releaseLocked(reservation.bytes);
  reservation.active = false;

  std::uint64_t required = 0;
  if (payloadBytes > reservation.responseCap) {
    required = payloadBytes;
  } else if (releaseOnly || reservation.compaction) {
    return {};
  } else {
    std::uint64_t newUsed = 0;
    std::uint64_t total = 0;
    if (addOverflows(b.used_, durableBytes, newUsed) ||
        addOverflows(newUsed, b.config_[kCallOverhead], newUsed) ||
        addOverflows(newUsed, b.reserved_, total) ||
        addOverflows(total, b.config_[kMarkerReserve], total)) {
      required = kRequiredUnknown;
    } else if (total <= b.config_[kHardLimit]) {
      b.used_ = newUsed;
      return {};
    } else {
      required = total;
    }
  }
  b.failLocked(BudgetState::overflowed, required);
  return std::unexpected(Error::ResourceLimit);
}

void DurableBudget::releaseCall(Reservation& reservation) {
  if (!reservation.active) return;
  if (reservation.budget == nullptr) panic("durable budget: active reservation without budget");
  DurableBudget& b = *reservation.budget;
  std::lock_guard lock(b.mutex_);
  b.releaseLocked(reservation.bytes);
  reservation.active = false;
}

void DurableBudget::releaseOverflowed(Reservation& reservation, std::uint64_t required) {
  if (!reservation.active) return;
  if (reservation.budget == nullptr) panic("durable budget: active reservation without budget");
  DurableBudget& b = *reservation.budget;
  std::lock_guard lock(b.mutex_);
  b.releaseLocked(reservation.bytes);
  reservation.active = false;
  b.failLocked(BudgetState::overflowed, required);
}

std::expected<std::uint64_t, Error> DurableBudget::reservePayload(std::string_view text) {
  const auto refused = std::unexpected(Error::BudgetRequired);
  if (!text::isValidUtf8(text)) return refused;
  std::uint64_t bytes = 0;
  if (addOverflows(text.size(), kTextRecordFraming, bytes)) return refused;
  // The cap is on the text itself, not on its framed size.
  if (text.size() > config_[kToolRequestCap]) return refused;
  std::uint64_t fixed = 0;
  if (addOverflows(config_[kModelResponseCap], config_[kCallOverhead], fixed) ||
      addOverflows(fixed, config_[kMarkerReserve], fixed) || fixed >= config_[kHardLimit] ||
      addOverflows(fixed, config_[kModelRequestCap], fixed)) {
    return refused;
  }

  std::lock_guard lock(mutex_);
  if (state_ != BudgetState::ok) return refused;
  std::uint64_t payloads = 0;
  if (addOverflows(inputBytes_, payloadReserved_, payloads) ||
      addOverflows(payloads, bytes, payloads) || payloads > config_[kToolRequestCap]) {
    return refused;
  }
  std::uint64_t needed = 0;
  if (addOverflows(used_, payloadPending_, needed) || addOverflows(needed, bytes, needed) ||
      addOverflows(needed, fixed, needed) || needed > config_[kHardLimit]) {
    return refused;
  }
  payloadPending_ += bytes;  // neither can wrap: both are below `needed` and `payloads`
  payloadReserved_ += bytes;
  return bytes;
}

void DurableBudget::commitReserved(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > payloadPending_) panic("durable budget: committing more payload than is pending");
  payloadPending_ -= bytes;
  if (addOverflows(used_, bytes, used_)) panic("durable budget: used bytes overflow");
}

void DurableBudget::releaseReserved(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > payloadPending_ || bytes > payloadReserved_) {
    panic("durable budget: releasing more payload than is pending");
  }
  payloadPending_ -= bytes;
  payloadReserved_ -= bytes;
}

std::uint64_t DurableBudget::pendingPayloadBytes() const {
  std::lock_guard lock(mutex_);
  return payloadPending_;
}

BudgetState DurableBudget::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool DurableBudget::isFailed() const { return state() != BudgetState::ok; }

std::uint64_t DurableBudget::requiredBytes() const {
  std::lock_guard lock(mutex_);
  return required_;
}

std::uint64_t DurableBudget::usedBytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t DurableBudget::reservedBytes() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

void DurableBudget::markExhausted() {
  std::lock_guard lock(mutex_);
  const std::uint64_t required =
      deferredPresent_ ? deferredRequired_ : saturatingIncrement(config_[kHardLimit]);
  deferredRequired_ = 0;
  deferredPresent_ = false;
  failLocked(BudgetState::exhausted, required);
}

void DurableBudget::markOverflowed(std::uint64_t required) {
  std::lock_guard lock(mutex_);
  failLocked(BudgetState::overflowed, required);
}

void DurableBudget::beginOperation(bool automatic) {
  std::lock_guard lock(mutex_);
  if (operationActive_) panic("durable budget: an operation is already active");
  operationActive_ = true;
  if (automatic && autoCompactionStarts_ != 255) ++autoCompactionStarts_;
}

void DurableBudget::endOperation(bool automatic) {
  std::lock_guard lock(mutex_);
  if (!operationActive_) panic("durable budget: ending an operation that was not begun");
  operationActive_ = false;
  if (automatic) {
    usageAfterAutoCompaction_ = used_;
    usageAfterAutoCompactionPresent_ = true;
  }
}

DurableBudget::Snapshot DurableBudget::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.used = used_;
  s.reserved = reserved_;
  s.required = required_;
  s.state = state_;
  s.reservationsByKind = reservationsByKind_;
  s.compactionReservations = compactionReservations_;
  s.operationActive = operationActive_;
  s.autoCompactionStarts = autoCompactionStarts_;
  s.usageAfterAutoCompaction = usageAfterAutoCompaction_;
  s.usageAfterAutoCompactionPresent = usageAfterAutoCompactionPresent_;
  s.deferredRequired = deferredRequired_;
  s.deferredPresent = deferredPresent_;
  return s;
}

namespace {

bool refuseWhenFailed(void* gate, agent::AttemptKey) {
  return static_cast<const DurableBudget*>(gate)->isFailed();
}
bool refuseChunkWhenFailed(void* gate, agent::AttemptKey key, const agent::Chunk&) {
  return refuseWhenFailed(gate, key);
}

constexpr agent::CandidateGateOps kDurableCapacityGateOps{
    [](void*, agent::AttemptKey) {},
    &refuseChunkWhenFailed,
    &refuseWhenFailed,
    [](void*, agent::AttemptKey, agent::ReleaseReason) {},
};

}  // namespace

agent::CandidateGate durableCapacityGate(DurableBudget& budget) noexcept {
  return agent::CandidateGate{&budget, &kDurableCapacityGateOps, true};
}

}  // namespace varnell::run
