#include "engine/providers/stream_liveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::stream_liveness {
namespace {

using namespace std::chrono_literals;
using ReadResult = std::expected<std::size_t, Error>;

// A monotonic clock the tests move by hand; the watchdog still looks every
// 250 ms of real time, but what it sees is decided here.
std::atomic<std::uint64_t> fakeNow{1'000'000};
std::uint64_t fakeClock() { return fakeNow.load(); }
void advance(std::uint64_t ms) { fakeNow.fetch_add(ms); }

// A request as the monitor sees it: the key, and what its callback records.
// It leaves the monitor when it goes, so a failed check does not leave a
// stale entry behind.
struct Probe {
  std::atomic<int> calls{0};
  Monitor* monitor = nullptr;
  ~Probe() {
    if (monitor != nullptr) monitor->unregister(this);
  }
};
void countCall(Key key) { static_cast<Probe*>(key)->calls.fetch_add(1); }

bool enroll(Monitor& monitor, Probe& probe, const CancelFlag* cancel, std::uint64_t idleLimitMs) {
  probe.monitor = &monitor;
  return monitor.registerRequest(cancel, &probe, countCall, idleLimitMs).has_value();
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Returns once the watchdog has completed a whole look (cancel pass and limit
// pass) that read the clock after this call started: a first sentinel's
// cancel is delivered in some look, a second one only in a later look.
void waitForFullLook(Monitor& monitor) {
  for (int i = 0; i < 2; ++i) {
    CancelFlag flag{0};
    Probe sentinel;
    ASSERT_TRUE(enroll(monitor, sentinel, &flag, 0));
    flag.store(1);
    ASSERT_TRUE(waitFor([&] { return sentinel.calls.load() == 1; }));
    monitor.unregister(&sentinel);
  }
}

// A body source that hands out one byte per read.
CountingReader::Source oneByteSource() {
  return [](std::span<char> buffer) -> std::expected<std::size_t, Error> {
    buffer[0] = 'x';
    return 1;
  };
}

class FakeClockMonitor : public ::testing::Test {
 protected:
  // A stream entry in the body phase that has produced output once, read
  // through a transport-only counting reader.
  struct Stream {
    Probe probe;
    std::unique_ptr<CountingReader> reader;
  };

  void openStream(Stream& stream, std::uint64_t idleLimitMs, bool deadDetection,
                  bool withOutput = true) {
    ASSERT_TRUE(enroll(monitor, stream.probe, nullptr, idleLimitMs));
    monitor.arm(&stream.probe, idleLimitMs, deadDetection);
    if (withOutput) onOutput(monitor, &stream.probe);
    stream.reader =
        std::make_unique<CountingReader>(oneByteSource(), monitor, &stream.probe, true);
  }

  // After `gapMs` of silence one transport chunk arrives.
  void chunk(Stream& stream, std::uint64_t gapMs) {
    advance(gapMs);
    char buf[8];
    ASSERT_EQ(stream.reader->read(buf), ReadResult(1));
  }

  // Teaches the monitor `count` keep-alive gaps of `gapMs` on a stream of
  // its own, which is gone again afterwards.
  void learnGaps(std::uint32_t count, std::uint64_t gapMs) {
    Stream teacher;
    openStream(teacher, 1'000'000'000, true);
    for (std::uint32_t i = 0; i < count; ++i) {
      chunk(teacher, gapMs);
      onKeepalive(monitor, &teacher.probe);
    }
    monitor.unregister(&teacher.probe);
  }

  Monitor monitor{&fakeClock};
};

TEST(StreamLivenessMonitor, SilentHeadIsShutDownOnceItsIdleLimitPasses) {
  Monitor monitor;  // the real clock
  Probe probe;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(enroll(monitor, probe, nullptr, 200));
  EXPECT_TRUE(monitor.watchdogRunning());
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() > 0; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  ShutdownRecord record = monitor.snapshot(&probe);
  EXPECT_TRUE(record.present);
  EXPECT_FALSE(record.dead);
  EXPECT_EQ(record.limitMs, 200u);
  EXPECT_GE(record.silenceSinceOutputMs, 200u);
  EXPECT_EQ(record.silenceSinceByteMs, record.silenceSinceOutputMs);
  EXPECT_EQ(record.keepaliveGapMs, 0u);

  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 1);  // one shutdown, one call
}

TEST_F(FakeClockMonitor, CancelSetBeforeRegistrationIsDeliveredInsideTheCall) {
  CancelFlag flag{1};
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, &flag, 100));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_FALSE(monitor.watchdogRunning());  // nothing left to watch

  // Never looked at again, not even for its idle limit.
  advance(10'000);
  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_FALSE(monitor.snapshot(&probe).present);
}

TEST_F(FakeClockMonitor, CancelFlagAloneKeepsTheWatchdogForCancelsOnly) {
  Probe silentWithoutLimit;
  ASSERT_TRUE(enroll(monitor, silentWithoutLimit, nullptr, 0));
  EXPECT_FALSE(monitor.watchdogRunning());  // idle limit 0 and no cancel flag

  CancelFlag flag{0};
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, &flag, 0));
  EXPECT_TRUE(monitor.watchdogRunning());
  advance(100'000'000);
  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 0);  // no limit, no shutdown for silence
  EXPECT_FALSE(monitor.snapshot(&probe).present);

  flag.store(1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(silentWithoutLimit.calls.load(), 0);
}

TEST_F(FakeClockMonitor, HeadWaitIsMeasuredFromRegistrationAndShutdownIsFinal) {
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, nullptr, 120'000));
  advance(119'999);
  waitForFullLook(monitor);
  EXPECT_FALSE(monitor.snapshot(&probe).present);

  advance(1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
  const ShutdownRecord expected{120'000, 120'000, 120'000, 0, false, true};
  EXPECT_EQ(monitor.snapshot(&probe), expected);

  // Arming, output and a cancel after the shutdown: the record stays, no
  // further limit check; the cancel still gets its one call.
  monitor.arm(&probe, 1, true);
  monitor.noteOutput(&probe);
  advance(1'000'000);
  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(monitor.snapshot(&probe), expected);
  monitor.unregister(&probe);
  EXPECT_FALSE(monitor.snapshot(&probe).present);
}

TEST_F(FakeClockMonitor, CancelAfterShutdownStillGetsItsCall) {
  CancelFlag otherFlag{0};
  Probe other;  // keeps the watchdog looking
  ASSERT_TRUE(enroll(monitor, other, &otherFlag, 0));
  CancelFlag flag{0};
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, &flag, 1'000));
  advance(1'000);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
  flag.store(1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 2; }));
  waitForFullLook(monitor);
  EXPECT_EQ(probe.calls.load(), 2);
}

TEST_F(FakeClockMonitor, KeepaliveGapsAreLearnedOncePerQuietChunkAfterOutput) {
  enum class Op { chunk, keepalive, output };
  struct Step {
    Op op;
    std::uint64_t gapMs = 0;  // silence before a chunk
  };
  struct Case {
    const char* name;
    bool deadDetection;
    bool outputFirst;
    std::vector<Step> steps;
    std::uint64_t largestGapMs;
    std::uint32_t countedGaps;
  };
  const Case cases[] = {
      {"1999 ms is too short", true, true, {{Op::chunk, 1999}, {Op::keepalive}}, 0, 0},
      {"2000 ms counts", true, true, {{Op::chunk, 2000}, {Op::keepalive}}, 2000, 1},
      {"two keep-alives in one chunk count once",
       true,
       true,
       {{Op::chunk, 5000}, {Op::keepalive}, {Op::keepalive}},
       5000,
       1},
      {"a keep-alive after output in the same chunk",
       true,
       true,
       {{Op::chunk, 5000}, {Op::output}, {Op::keepalive}},
       0,
       0},
      {"no output yet", true, false, {{Op::chunk, 5000}, {Op::keepalive}}, 0, 0},
      {"body without dead detection", false, true, {{Op::chunk, 5000}, {Op::keepalive}}, 0, 0},
      {"a keep-alive without a chunk", true, true, {{Op::keepalive}}, 0, 0},
      {"the largest gap is kept",
       true,
       true,
       {{Op::chunk, 3000},
        {Op::keepalive},
        {Op::chunk, 9000},
        {Op::keepalive},
        {Op::chunk, 4000},
        {Op::keepalive}},
       9000,
       3},
  };
  for (const Case& c : cases) {
    Monitor fresh(&fakeClock);
    Stream stream;
    ASSERT_TRUE(enroll(fresh, stream.probe, nullptr, 1'000'000'000));
    fresh.arm(&stream.probe, 1'000'000'000, c.deadDetection);
    if (c.outputFirst) onOutput(fresh, &stream.probe);
    CountingReader reader(oneByteSource(), fresh, &stream.probe, true);
    for (const Step& step : c.steps) {
      char buf[8];
      switch (step.op) {
        case Op::chunk:
          advance(step.gapMs);
          ASSERT_TRUE(reader.read(buf)) << c.name;
          break;
        case Op::keepalive:
          onKeepalive(fresh, &stream.probe);
          break;
        case Op::output:
          onOutput(fresh, &stream.probe);
          break;
      }
    }
    const KeepaliveRhythm rhythm = fresh.rhythm();
    EXPECT_EQ(rhythm.largestGapMs, c.largestGapMs) << c.name;
    EXPECT_EQ(rhythm.countedGaps, c.countedGaps) << c.name;
  }
}

TEST_F(FakeClockMonitor, ThirdCountedGapArmsDeadDetectionAtTheFloor) {
  Stream stream;
  openStream(stream, 600'000, true);
  for (int i = 0; i < 3; ++i) {
    chunk(stream, 15'000);
    onKeepalive(monitor, &stream.probe);
  }
  EXPECT_EQ(monitor.rhythm().countedGaps, 3u);

  advance(119'999);
  waitForFullLook(monitor);
  EXPECT_FALSE(monitor.snapshot(&stream.probe).present);

  advance(1);
  ASSERT_TRUE(waitFor([&] { return stream.probe.calls.load() == 1; }));
  const ShutdownRecord expected{165'000, 120'000, 120'000, 15'000, true, true};
  EXPECT_EQ(monitor.snapshot(&stream.probe), expected);
  // The learned rhythm is forgotten after a dead connection.
  EXPECT_EQ(monitor.rhythm().countedGaps, 0u);
  EXPECT_EQ(monitor.rhythm().largestGapMs, 0u);
}

TEST_F(FakeClockMonitor, TwoCountedGapsLeaveOnlyTheIdleLimit) {
  learnGaps(2, 15'000);
  Stream stream;
  openStream(stream, 600'000, true);
  advance(599'999);
  waitForFullLook(monitor);
  EXPECT_FALSE(monitor.snapshot(&stream.probe).present);
  advance(1);
  ASSERT_TRUE(waitFor([&] { return stream.probe.calls.load() == 1; }));
  EXPECT_FALSE(monitor.snapshot(&stream.probe).dead);
}

TEST_F(FakeClockMonitor, BodyWithoutDeadDetectionIgnoresTheLearnedRhythm) {
  learnGaps(3, 15'000);
  // The plain body comes first in the table, so it is judged before the
  // streamed one resets the learned values.
  Stream plain;
  Stream streamed;
  openStream(plain, 600'000, false);
  openStream(streamed, 600'000, true);
  advance(130'000);
  ASSERT_TRUE(waitFor([&] { return streamed.probe.calls.load() == 1; }));
  EXPECT_TRUE(monitor.snapshot(&streamed.probe).dead);
  EXPECT_FALSE(monitor.snapshot(&plain.probe).present);
  EXPECT_EQ(plain.probe.calls.load(), 0);
}

TEST_F(FakeClockMonitor, DeadLimitNotBelowTheIdleLimitIsNotUsed) {
  learnGaps(3, 200'000);  // dead limit 800000 >= idle limit 600000
  Stream streamed;
  Stream marker;  // judged in the same look, after the streamed one
  openStream(streamed, 600'000, true);
  openStream(marker, 500'000, false);
  advance(500'000);
  ASSERT_TRUE(waitFor([&] { return marker.probe.calls.load() == 1; }));
  EXPECT_FALSE(monitor.snapshot(&streamed.probe).present);
  EXPECT_EQ(monitor.rhythm().countedGaps, 3u);
}

TEST_F(FakeClockMonitor, IdleWinsWhenBothLimitsPassInOneLook) {
  learnGaps(3, 15'000);  // dead limit 120000 < idle limit 130000
  Stream stream;
  openStream(stream, 130'000, true);
  advance(200'000);
  ASSERT_TRUE(waitFor([&] { return stream.probe.calls.load() == 1; }));
  const ShutdownRecord expected{200'000, 130'000, 200'000, 0, false, true};
  EXPECT_EQ(monitor.snapshot(&stream.probe), expected);
  EXPECT_EQ(monitor.rhythm().countedGaps, 3u);  // kept after an idle shutdown
}

TEST_F(FakeClockMonitor, WholeBodyReadsCountAsOutput) {
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, nullptr, 1'000));
  monitor.arm(&probe, 1'000, false);
  int reads = 0;
  CountingReader reader(
      [&reads](std::span<char> buffer) -> std::expected<std::size_t, Error> {
        switch (reads++) {
          case 0:
            buffer[0] = 'x';
            return 1;
          case 1:
            return 0;  // the end of the body
          default:
            return std::unexpected(Error::ReadError);
        }
      },
      monitor, &probe, false);
  char buf[8];
  advance(900);
  EXPECT_EQ(reader.read(buf), ReadResult(1));
  advance(900);
  EXPECT_EQ(reader.read(buf), ReadResult(0));  // notes nothing
  EXPECT_EQ(reader.read(buf), ReadResult(std::unexpected(Error::ReadError)));
  waitForFullLook(monitor);
  EXPECT_FALSE(monitor.snapshot(&probe).present);
  advance(100);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
  EXPECT_EQ(monitor.snapshot(&probe).silenceSinceOutputMs, 1'000u);

  // An unknown key is ignored by every operation.
  int stranger = 0;
  monitor.arm(&stranger, 1, true);
  monitor.noteOutput(&stranger);
  onKeepalive(monitor, &stranger);
  CountingReader unknown(oneByteSource(), monitor, &stranger, true);
  EXPECT_EQ(unknown.read(buf), ReadResult(1));
  monitor.unregister(&stranger);
  EXPECT_FALSE(monitor.snapshot(&stranger).present);
}

TEST_F(FakeClockMonitor, WatchdogEndsWhenNothingNeedsWatchingAndRestarts) {
  CancelFlag flag{0};
  Probe probe;
  ASSERT_TRUE(enroll(monitor, probe, &flag, 0));
  EXPECT_TRUE(monitor.watchdogRunning());
  monitor.unregister(&probe);
  ASSERT_TRUE(waitFor([&] { return !monitor.watchdogRunning(); }));

  // The next registration reaps the old thread and starts a new one, which
  // delivers cancels again.
  ASSERT_TRUE(enroll(monitor, probe, &flag, 0));
  EXPECT_TRUE(monitor.watchdogRunning());
  flag.store(1);
  ASSERT_TRUE(waitFor([&] { return probe.calls.load() == 1; }));
}

TEST(StreamLivenessMonitor, ShutdownLinesGiveEveryNumberInMilliseconds) {
  varnell::testing::expectInFreshProcess([](varnell::testing::Scenario& scenario) {
    fakeNow.store(5'000'000);
    Monitor monitor(&fakeClock);
    Probe idle;
    scenario.check(enroll(monitor, idle, nullptr, 120'000), "register idle");
    advance(120'000);
    scenario.check(waitFor([&] { return idle.calls.load() == 1; }), "idle shutdown");
    monitor.unregister(&idle);

    Probe streamed;
    scenario.check(enroll(monitor, streamed, nullptr, 600'000), "register stream");
    monitor.arm(&streamed, 600'000, true);
    monitor.noteOutput(&streamed);
    CountingReader reader(oneByteSource(), monitor, &streamed, true);
    for (int i = 0; i < 3; ++i) {
      advance(15'000);
      char buf[8];
      scenario.check(reader.read(buf).has_value(), "chunk");
      onKeepalive(monitor, &streamed);
    }
    advance(120'000);
    scenario.check(waitFor([&] { return streamed.calls.load() == 1; }), "dead shutdown");
    monitor.unregister(&streamed);
    return std::vector<std::string>{
        "stream idle for 120000ms (limit 120000ms, last transport byte 120000ms ago): "
        "shutting down the connection so the blocked read returns",
        "stream dead (no byte, keepalives included) for 165000ms (limit 120000ms, last "
        "transport byte 120000ms ago): shutting down the connection so the blocked read returns",
    };
  });
}

}  // namespace
}  // namespace varnell::stream_liveness
