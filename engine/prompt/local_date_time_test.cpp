#include "engine/prompt/local_date_time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace varnell::clock {
namespace {

constexpr i128 kSecond = 1000000000;

// Runs with the given TZ value and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string format(i128 nanos) {
  std::array<char, kLocalDateTimeBufferBytes> buffer{};
  return std::string(formatLocalDateTime(buffer, nanos));
}

TEST(LocalDateTime, RendersTheLocalMinuteOrAnUnknownTime) {
  struct Case {
    const char* zone;
    i128 nanos;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00"},
      {"UTC0", 1700000000 * kSecond, "2023-11-14 22:13"},
      {"UTC0", 1700000000 * kSecond + 39 * kSecond + 999999999, "2023-11-14 22:13"},
      {"UTC0", -1, "an unknown time"},
      {"UTC0", (static_cast<i128>(1) << 32) * kSecond - 1, "2106-02-07 06:28"},
      {"UTC0", (static_cast<i128>(1) << 32) * kSecond, "an unknown time"},
      // West of UTC the epoch itself is before the epoch locally.
      {"EST5", 0, "an unknown time"},
      {"<+0530>-5:30", 1700000000 * kSecond, "2023-11-15 03:43"},
      // An offset beyond 18 hours is not applied.
      {"<+19>-19", 1700000000 * kSecond, "2023-11-14 22:13"},
      // Each instant with the offset in force at it: 01:30 EST, then 03:30
      // EDT an hour later.
      {"EST5EDT,M3.2.0,M11.1.0", 1741501800 * kSecond, "2025-03-09 01:30"},
      {"EST5EDT,M3.2.0,M11.1.0", 1741505400 * kSecond, "2025-03-09 03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    ZoneScope zone(c.zone);
    EXPECT_EQ(format(c.nanos), c.text);
  }
}

}  // namespace
}  // namespace varnell::clock
