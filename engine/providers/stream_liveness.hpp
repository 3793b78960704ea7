// The liveness monitor of a provider's HTTP client: it makes a blocked
// socket read of a model request return when the request must end. A
// watchdog thread looks at every registered request four times a second and
// calls the request's callback (which shuts the socket down) when its cancel
// flag is set, when no model output arrived within its idle limit, or, for
// streamed bodies, when not even a transport byte arrived within the dead
// limit learned from the endpoint's keep-alive rhythm. The monitor never
// touches the network itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::stream_liveness {

// Identifies a registered request; the callback's only argument.
using Key = void*;
// Makes the request's blocked operation return. It runs with the monitor's
// lock held (on the registering thread or the watchdog thread), must be short
// and non-blocking, and must not call the monitor.
using Callback = void (*)(Key key);
// Bit 0 set means cancelled; the monitor only reads it.
using CancelFlag = std::atomic<std::uint8_t>;
// Monotonic milliseconds.
using ClockFn = std::uint64_t (*)();

// What the watchdog recorded when it shut a request down. All zero and not
// present for an unknown key or a request it did not shut down.
struct ShutdownRecord {
  std::uint64_t silenceSinceOutputMs = 0;
  std::uint64_t limitMs = 0;
  std::uint64_t silenceSinceByteMs = 0;
  std::uint64_t keepaliveGapMs = 0;  // the learned gap, for a dead connection
  bool dead = false;
  bool present = false;

  bool operator==(const ShutdownRecord&) const = default;
};

// The keep-alive rhythm learned from all streams of one monitor.
struct KeepaliveRhythm {
  std::uint64_t largestGapMs = 0;
  std::uint32_t countedGaps = 0;
};

struct Entry {
  const CancelFlag* cancel = nullptr;
  Key key = nullptr;
  Callback callback = nullptr;
  std::uint64_t idleLimitMs = 0;  // 0: no idle or dead watch
  std::uint64_t lastOutputMs = 0;
  std::uint64_t lastByteMs = 0;
  std::uint64_t gapBeforeLatestByteMs = 0;
  std::uint64_t silenceSinceOutputAtShutdownMs = 0;
  bool shutDown = false;
  std::uint64_t silenceSinceByteAtShutdownMs = 0;
  std::uint64_t limitAtShutdownMs = 0;
  std::uint64_t keepaliveGapAtShutdownMs = 0;
  std::uint8_t phase = 0;  // 0 head, 1 body, 2 body with dead detection
  bool byteSinceOutput = false;
  bool outputSeen = false;
  bool dead = false;
  bool cancelDelivered = false;
};

inline constexpr std::uint64_t kMinimumCountedGapMs = 2000;
inline constexpr std::uint64_t kDeadFactor = 4;
inline constexpr std::uint64_t kDeadFloorMs = 120000;
inline constexpr std::uint32_t kGapsNeeded = 3;
inline constexpr std::uint64_t kWatchdogTickMs = 250;

class Monitor {
 public:
  // `clock` reads monotonic milliseconds (the engine's clock unless a test
  // supplies its own).
  explicit Monitor(ClockFn clock = nullptr);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops and joins the watchdog. Every request must have unregistered.
  ~Monitor();

  // Adds an entry in the head phase with last output = last byte = now. A
  // cancel flag that is already set gets its callback at once, inside this
  // call. Starts the watchdog when something needs watching. Fails only with
  // `OutOfMemory`, registering nothing.
  std::expected<void, Error> registerRequest(const CancelFlag* cancel, Key key, Callback callback,
                                             std::uint64_t idleLimitMs);
  // Removes the first entry with the key; nothing for an unknown key.
  void unregister(Key key);
  // The response head arrived: body phase (with or without dead detection)
  // with a new idle limit and fresh times. A shut-down entry stays shut down.
  void arm(Key key, std::uint64_t idleLimitMs, bool deadDetection);
  // Model output arrived.
  void noteOutput(Key key);
  // A keep-alive line arrived: learns the endpoint's keep-alive rhythm.
  void noteKeepalive(Key key);
  // One transport chunk arrived (the counting reader's bookkeeping).
  void noteTransportChunk(Key key);

  ShutdownRecord snapshot(Key key) const;
  KeepaliveRhythm rhythm() const;
  // True while a watchdog thread is started and has not ended by itself.
  bool watchdogRunning() const;

 private:
  Entry* find(Key key);
  const Entry* find(Key key) const;
  std::uint64_t now() const;
  bool anyNeedsWatching() const;
  void ensureWatchdog();
  void watchdogMain();
  void cancelPass();
  void limitPass(std::uint64_t nowMs);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::thread watchdog_;
  std::condition_variable wake_;
  std::uint64_t largestKeepaliveGapMs_ = 0;
  std::uint32_t countedGaps_ = 0;
  bool stopRequested_ = false;
  bool watchdogExited_ = false;
  ClockFn clock_;
};

// The stream reader's hooks for the request's entry.
inline void onOutput(Monitor& monitor, Key key) { monitor.noteOutput(key); }
inline void onKeepalive(Monitor& monitor, Key key) { monitor.noteKeepalive(key); }

// Reads a response body through the monitor: each chunk read counts as model
// output (whole-body reads) or, with transport-only set, only as transport
// activity (streamed bodies, whose output the stream reader reports itself).
class CountingReader {
 public:
  // Reads at most the buffer's size; 0 bytes means the end of the body.
  using Source = std::function<std::expected<std::size_t, Error>(std::span<char>)>;

  CountingReader(Source source, Monitor& monitor, Key key, bool transportOnly)
      : source_(std::move(source)), monitor_(monitor), key_(key), transportOnly_(transportOnly) {}

  // Reads from the wrapped source into `buffer`; its errors pass through
  // unchanged. A read that returns bytes is noted for the key's entry.
  std::expected<std::size_t, Error> read(std::span<char> buffer);

 private:
  Source source_;
  Monitor& monitor_;
  Key key_;
  bool transportOnly_;
};

}  // namespace varnell::stream_liveness
