#include "app/execution_client/event_pump.hpp"

namespace harrowby::event_pump {

std::string_view errorName(Error error) noexcept {
  return error == Error::InvalidLimits ? "InvalidLimits" : "OutOfMemory";
}

std::expected<void, Error> EventPump::init(const Limits& limits) {
  const bool required = limits.maxEventBytes != 0 && limits.capacity != 0 && limits.bytes != 0 &&
                        limits.sessionCapacity != 0 && limits.sessionBytes != 0 &&
                        limits.sessions != 0;
  const bool reserves = limits.reserve < limits.capacity && limits.reserveBytes < limits.bytes &&
                        limits.sessionReserve < limits.sessionCapacity &&
                        limits.sessionReserveBytes < limits.sessionBytes;
  const bool perSession =
      limits.sessionCapacity <= limits.capacity && limits.sessionBytes <= limits.bytes;
  if (!required || !reserves || !perSession) return std::unexpected(Error::InvalidLimits);
  limits_ = limits;
  return {};
}

std::optional<event_sink::OwnedCoreEvent> EventPump::takeFair() {
  std::lock_guard lock(mutex_);
  return std::nullopt;
}

std::uint64_t EventPump::pendingForSessionThrough(std::uint64_t, std::optional<std::uint64_t>) const {
  std::lock_guard lock(mutex_);
  return 0;
}

Stats EventPump::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace harrowby::event_pump
