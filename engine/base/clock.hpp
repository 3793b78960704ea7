// Clocks, civil dates, the local time zone and time-based unique identifiers.
#pragma once

#include <time.h>

#include "engine/base/int128.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnell::clock {

// CLOCK_MONOTONIC; 0 when the clock cannot be read.
i128 monotonicNanos() noexcept;
std::uint64_t monotonicMillis() noexcept;
// Whole milliseconds from a monotonicNanos reading to now; 0 when now is not
// later (or the clock cannot be read).
std::uint64_t elapsedMillisSince(i128 start) noexcept;
// CLOCK_REALTIME since the Unix epoch; 0 when the clock cannot be read.
i128 wallNanos() noexcept;
std::int64_t wallMillis() noexcept;
std::int64_t wallSeconds() noexcept;

// One nanosleep; an interrupted sleep is not resumed.
void sleepMillis(std::uint64_t millis) noexcept;

// "UTC+05:30", "UTC-08:00", "UTC+00:00": "UTC", the sign, hours and minutes
// of at least two digits each.
std::string formatUtcOffset(std::int64_t offsetMinutes);

struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;    // 1-12
  std::uint8_t day = 1;      // 1-31
  std::uint8_t weekday = 4;  // 0 Sunday .. 6 Saturday
};

CivilDate civilFromEpoch(std::int64_t epochSeconds, std::int64_t offsetMinutes) noexcept;

inline constexpr std::size_t kMaxZoneNameBytes = 64;

struct LocalZone {
  struct tm local {};
  char name[kMaxZoneNameBytes] = {};
  std::size_t nameLength = 0;
  bool present = false;
  std::int32_t offsetMinutes = 0;

  std::string_view zoneName() const noexcept { return {name, nameLength}; }
};

LocalZone localZoneName(std::int64_t epochSeconds) noexcept;

// 1 to 64 bytes of letters, digits and + - / _, not starting with "." or "/",
// no "..", and no digits in a name without "/".
bool isValidZoneName(std::string_view name) noexcept;

// 16 hex digits of the wall clock in milliseconds, then 8 of a process-wide
// counter plus the monotonic clock: 24 lowercase hexadecimal characters.
std::string newUniqueId();

}  // namespace varnell::clock
