// Local date and time to the minute, as the engine's notices show instants:
// "2025-03-07 14:05" (year in plain decimal, then month, day, hour and minute
// two digits wide), or "an unknown time".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "engine/base/int128.hpp"

namespace varnell::clock {

inline constexpr std::string_view kUnknownTime = "an unknown time";
inline constexpr std::size_t kLocalDateTimeBufferBytes = 32;

// Renders the instant (nanoseconds since the Unix epoch) into the buffer and
// returns the text, or returns kUnknownTime. Seconds are the nanoseconds
// divided by 10^9, rounded toward minus infinity; seconds below 0 or at or
// above 2^32 are unknown. The local time zone's UTC offset at that instant, in
// whole minutes, is added when the conversion works and the offset lies within
// 18 hours either way; local seconds below 0 are unknown. Never fails.
std::string_view formatLocalDateTime(std::span<char, kLocalDateTimeBufferBytes> buffer, i128 nanos) noexcept;

}  // namespace varnell::clock
