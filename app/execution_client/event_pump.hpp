// The queue of engine events between the engine's threads and the one
// consumer that sends them on, with its limits: events and bytes in all, per
// session, and the reserves kept back for the kinds that may use them.
// Events enter through the engine's event callback; until that is wired the
// queue stays empty and every read answers so.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/execution_client/event_sink.hpp"

namespace harrowby::event_pump {

struct Limits {
  std::uint64_t maxEventBytes = 0;
  std::uint64_t capacity = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reserve = 0;
  std::uint64_t reserveBytes = 0;
  std::uint64_t sessionCapacity = 0;
  std::uint64_t sessionBytes = 0;
  std::uint64_t sessionReserve = 0;
  std::uint64_t sessionReserveBytes = 0;
  std::uint64_t sessions = 0;
};

enum class Error : std::uint8_t { InvalidLimits, OutOfMemory };

std::string_view errorName(Error error) noexcept;

struct Stats {
  std::uint64_t queuedEvents = 0;
  std::uint64_t queuedBytes = 0;
  std::uint64_t reserveEvents = 0;
  std::uint64_t reserveBytes = 0;
};

class EventPump {
 public:
  EventPump() = default;
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // InvalidLimits for a required limit of 0 (event size, totals, per-session
  // totals, sessions), a reserve not below its total, or a per-session limit
  // above its total.
  std::expected<void, Error> init(const Limits& limits);

  // The next event, fairly across sessions; nothing when the queue is empty.
  std::optional<event_sink::OwnedCoreEvent> takeFair();

  // Queued events of a session; with a bound other than 0, only those whose
  // sequence is not above it.
  std::uint64_t pendingForSessionThrough(std::uint64_t sessionKey,
                                         std::optional<std::uint64_t> bound) const;

  Stats stats() const;

  const Limits& limits() const noexcept { return limits_; }

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  Stats stats_;
};

}  // namespace harrowby::event_pump
