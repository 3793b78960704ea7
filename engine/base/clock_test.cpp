#include "engine/base/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace varnell::clock {
namespace {

TEST(Clock, FormatsUtcOffsets) {
  EXPECT_EQ(formatUtcOffset(-330), "UTC-05:30");
  EXPECT_EQ(formatUtcOffset(330), "UTC+05:30");
  EXPECT_EQ(formatUtcOffset(0), "UTC+00:00");
  EXPECT_EQ(formatUtcOffset(-480), "UTC-08:00");
  EXPECT_EQ(formatUtcOffset(840), "UTC+14:00");
}

TEST(Clock, CivilDatesAroundEpochAndLeapBoundaries) {
  struct Case {
    std::int64_t seconds;
    std::int64_t offset;
    int year, month, day, weekday;
  };
  const Case cases[] = {
      {0, 0, 1970, 1, 1, 4},
      {-1, 0, 1969, 12, 31, 3},
      {951868800, 0, 2000, 3, 1, 3},             // first second of 2000-03-01
      {951868800 + 86399, 60, 2000, 3, 2, 4},    // last second of that day, an hour east
      {951868800 - 1, 0, 2000, 2, 29, 2},        // the leap day before it
      {4107542400, 0, 2100, 3, 1, 1},            // 2100 is not a leap year
      {4107542400 - 1, 0, 2100, 2, 28, 0},
      {-62135596800, 0, 1, 1, 1, 1},             // 0001-01-01
      {1767225600, -300, 2025, 12, 31, 3},       // 2026-01-01 UTC, five hours west
  };
  for (const Case& c : cases) {
    CivilDate d = civilFromEpoch(c.seconds, c.offset);
    EXPECT_EQ(d.year, c.year) << c.seconds;
    EXPECT_EQ(d.month, c.month) << c.seconds;
    EXPECT_EQ(d.day, c.day) << c.seconds;
    EXPECT_EQ(d.weekday, c.weekday) << c.seconds;
  }
}

TEST(Clock, ZoneNameRule) {
  for (const char* ok : {"Asia/Tokyo", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5"}) {
    EXPECT_TRUE(isValidZoneName(ok)) << ok;
  }
  for (const char* bad : {"", "EST5EDT", ".hidden", "/etc/x", "Europe/../etc", "Asia/To kyo",
                          "Asia\\Tokyo"}) {
    EXPECT_FALSE(isValidZoneName(bad)) << bad;
  }
  EXPECT_FALSE(isValidZoneName(std::string(65, 'a')));
  EXPECT_TRUE(isValidZoneName(std::string(64, 'a')));
}

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LocalZoneTest, NameComesFromTz) {
  setenv("TZ", ":America/New_York", 1);
  LocalZone z = localZoneName(1700000000);
  ASSERT_TRUE(z.present);
  EXPECT_EQ(z.zoneName(), "America/New_York");
  EXPECT_EQ(z.offsetMinutes, -300);

  setenv("TZ", "/usr/share/zoneinfo/Europe/Paris", 1);
  z = localZoneName(1700000000);
  ASSERT_TRUE(z.present);
  EXPECT_EQ(z.zoneName(), "Europe/Paris");
  EXPECT_EQ(z.offsetMinutes, 60);

  // Not a valid zone name: the abbreviation stands in.
  setenv("TZ", "EST5EDT", 1);
  z = localZoneName(1700000000);
  ASSERT_TRUE(z.present);
  EXPECT_EQ(z.zoneName(), "EST");
}

TEST(Clock, UniqueIdsAreDistinctLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUniqueId();
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Clock, MonotonicDoesNotGoBack) {
  i128 a = monotonicNanos();
  sleepMillis(2);
  i128 b = monotonicNanos();
  EXPECT_GT(a, 0);
  EXPECT_GE(b - a, 2000000);
  EXPECT_GE(elapsedMillisSince(a), 2u);
  EXPECT_EQ(elapsedMillisSince(b + 60000000000), 0u);  // a start in the future
}

}  // namespace
}  // namespace varnell::clock
