#include "engine/base/clock.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/text.hpp"

namespace varnell::clock {
namespace {

i128 readClock(clockid_t id) noexcept {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<i128>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Takes a zone name from text that may hold "zoneinfo/": the part after its
// first occurrence when that is acceptable.
bool acceptName(std::string_view candidate, LocalZone& zone) noexcept {
  if (!isValidZoneName(candidate)) return false;
  if (candidate.size() > kMaxZoneNameBytes) return false;
  if (!varnell::text::isValidUtf8(candidate)) return false;
  std::memcpy(zone.name, candidate.data(), candidate.size());
  zone.nameLength = candidate.size();
  return true;
}

bool nameFromText(std::string_view text, LocalZone& zone) noexcept {
  constexpr std::string_view marker = "zoneinfo/";
  std::size_t at = text.find(marker);
  if (at != std::string_view::npos) return acceptName(text.substr(at + marker.size()), zone);
  return false;
}

}  // namespace

i128 monotonicNanos() noexcept { return readClock(CLOCK_MONOTONIC); }
std::uint64_t monotonicMillis() noexcept {
  return static_cast<std::uint64_t>(monotonicNanos() / 1000000);
}
std::uint64_t elapsedMillisSince(i128 start) noexcept {
  const i128 now = monotonicNanos();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>((now - start) / 1000000);
}
i128 wallNanos() noexcept { return readClock(CLOCK_REALTIME); }
std::int64_t wallMillis() noexcept { return static_cast<std::int64_t>(wallNanos() / 1000000); }
std::int64_t wallSeconds() noexcept { return static_cast<std::int64_t>(wallNanos() / 1000000000); }

void sleepMillis(std::uint64_t millis) noexcept {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(millis / 1000);
  ts.tv_nsec = static_cast<long>((millis % 1000) * 1000000);
  ::nanosleep(&ts, nullptr);
}

std::string formatUtcOffset(std::int64_t offsetMinutes) {
  std::uint64_t magnitude = offsetMinutes < 0 ? 0 - static_cast<std::uint64_t>(offsetMinutes)
                                              : static_cast<std::uint64_t>(offsetMinutes);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "UTC%c%02llu:%02llu", offsetMinutes < 0 ? '-' : '+',
                        static_cast<unsigned long long>(magnitude / 60),
                        static_cast<unsigned long long>(magnitude % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

CivilDate civilFromEpoch(std::int64_t epochSeconds, std::int64_t offsetMinutes) noexcept {
  std::int64_t local = epochSeconds + offsetMinutes * 60;
  std::int64_t days = floorDiv(local, 86400);
  CivilDate date;
  std::int64_t weekday = (days + 4) % 7;
  if (weekday < 0) weekday += 7;
  date.weekday = static_cast<std::uint8_t>(weekday);

  std::int64_t z = days + 719468;
  std::int64_t era = floorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;             // [1, 31]
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;              // [1, 12]
  if (month <= 2) year += 1;
  date.year = static_cast<std::int32_t>(year);
  date.month = static_cast<std::uint8_t>(month);
  date.day = static_cast<std::uint8_t>(day);
  return date;
}

bool isValidZoneName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxZoneNameBytes) return false;
  if (name.front() == '.' || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  bool hasSlash = name.find('/') != std::string_view::npos;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!(letter || digit || c == '+' || c == '-' || c == '/' || c == '_')) return false;
    if (digit && !hasSlash) return false;
  }
  return true;
}

LocalZone localZoneName(std::int64_t epochSeconds) noexcept {
  LocalZone zone;
  ::tzset();
  time_t t = static_cast<time_t>(epochSeconds);
  if (::localtime_r(&t, &zone.local) == nullptr) return LocalZone{};
  long offsetSeconds = zone.local.tm_gmtoff;
  if (offsetSeconds < -64800 || offsetSeconds > 64800) return LocalZone{};
  zone.offsetMinutes = static_cast<std::int32_t>(offsetSeconds / 60);
  zone.present = true;

  const char* tz = std::getenv("TZ");
  std::string_view tzValue = tz ? std::string_view(tz) : std::string_view();
  if (!tzValue.empty() && tzValue.front() == ':') tzValue.remove_prefix(1);
  if (!tzValue.empty()) {
    if (tzValue.find("zoneinfo/") != std::string_view::npos) {
      if (nameFromText(tzValue, zone)) return zone;
    } else if (acceptName(tzValue, zone)) {
      return zone;
    }
  } else {
    char target[1024];
    ssize_t n = ::readlink("/etc/localtime", target, sizeof target);
    if (n >= 1 && n <= 1023 && nameFromText(std::string_view(target, static_cast<std::size_t>(n)), zone)) {
      return zone;
    }
  }

  const char* abbreviation = zone.local.tm_zone;
  if (abbreviation != nullptr) {
    std::string_view abbr(abbreviation);
    if (!abbr.empty() && abbr.size() < kMaxZoneNameBytes &&
        varnell::text::isValidUtf8(abbr)) {
      std::memcpy(zone.name, abbr.data(), abbr.size());
      zone.nameLength = abbr.size();
      return zone;
    }
  }
  zone.nameLength = 0;
  return zone;
}

std::string newUniqueId() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t count = counter.fetch_add(1, std::memory_order_relaxed);
  std::int64_t millis = wallMillis();
  i128 mono = monotonicNanos();
  std::uint32_t low = count + static_cast<std::uint32_t>(mono);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx%08x", static_cast<unsigned long long>(millis),
                static_cast<unsigned>(low));
  return std::string(buf, 24);
}

}  // namespace varnell::clock
