#include "engine/prompt/local_date_time.hpp"

#include <time.h>

#include <cstdint>

namespace varnell::clock {
namespace {

constexpr std::int64_t kMaxOffsetSeconds = 64800;

// Days since 1970-01-01 to the proleptic Gregorian year, month and day.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string_view formatLocalDateTime(std::span<char, kLocalDateTimeBufferBytes> buffer, i128 nanos) noexcept {
  i128 seconds = nanos / 1000000000;
  if (nanos % 1000000000 < 0) --seconds;
  if (seconds < 0 || seconds >= (static_cast<i128>(1) << 32)) return kUnknownTime;
  std::int64_t local = static_cast<std::int64_t>(seconds);

  ::tzset();
  const auto instant = static_cast<time_t>(local);
  struct tm broken {};
  if (::localtime_r(&instant, &broken) != nullptr) {
    const std::int64_t offset = broken.tm_gmtoff;
    if (offset >= -kMaxOffsetSeconds && offset <= kMaxOffsetSeconds) local += offset / 60 * 60;
  }
  if (local < 0) return kUnknownTime;

  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(local / 86400, year, month, day);
  const auto secondOfDay = static_cast<unsigned>(local % 86400);
  const unsigned hour = secondOfDay / 3600;
  const unsigned minute = secondOfDay % 3600 / 60;

  char* out = buffer.data();
  std::size_t length = 0;
  char digits[24];
  std::size_t count = 0;
  for (std::int64_t rest = year; count == 0 || rest != 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  // The year has at most 4 digits here, so the text always fits.
  while (count > 0) out[length++] = digits[--count];
  auto two = [&](char separator, unsigned value) {
    out[length++] = separator;
    out[length++] = static_cast<char>('0' + value / 10);
    out[length++] = static_cast<char>('0' + value % 10);
  };
  two('-', month);
  two('-', day);
  two(' ', hour);
  two(':', minute);
  return {out, length};
}

}  // namespace varnell::clock
