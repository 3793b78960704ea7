#include "engine/providers/stream_liveness.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::stream_liveness {

namespace {

constexpr std::size_t kSignalStackBytes = 262144;

std::uint64_t engineClock() { return clock::monotonicMillis(); }

std::uint64_t since(std::uint64_t now, std::uint64_t earlier) noexcept {
  return now > earlier ? now - earlier : 0;
}

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

bool cancelled(const CancelFlag* cancel) noexcept {
  return cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1u) != 0;
}

bool needsWatching(const Entry& entry) noexcept {
  return !entry.shutDown && !entry.cancelDelivered &&
         (entry.idleLimitMs != 0 || entry.cancel != nullptr);
}

// The alternate signal stack every engine thread installs for itself; the
// previous one is put back before the memory is freed.
class AlternateSignalStack {
 public:
  AlternateSignalStack() {
    memory_.reset(new (std::nothrow) char[kSignalStackBytes]);
    if (!memory_) return;
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, &previous_) != 0) memory_.reset();
  }
  ~AlternateSignalStack() {
    if (memory_) ::sigaltstack(&previous_, nullptr);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  stack_t previous_{};
};

}  // namespace

Monitor::Monitor(ClockFn clock) : clock_(clock != nullptr ? clock : &engineClock) {}

Monitor::~Monitor() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    stopRequested_ = true;
    wake_.notify_all();
    thread = std::move(watchdog_);
  }
  if (thread.joinable()) thread.join();
  if (!entries_.empty()) {
    varnell::panic("stream liveness monitor destroyed while requests are still registered");
  }
}

std::uint64_t Monitor::now() const { return clock_(); }

Entry* Monitor::find(Key key) {
  for (Entry& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

const Entry* Monitor::find(Key key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

bool Monitor::anyNeedsWatching() const {
  for (const Entry& entry : entries_) {
    if (needsWatching(entry)) return true;
  }
  return false;
}

std::expected<void, Error> Monitor::registerRequest(const CancelFlag* cancel, Key key,
                                                    Callback callback, std::uint64_t idleLimitMs) {
  const std::uint64_t start = now();
  std::lock_guard guard(lock_);
  Entry entry;
  entry.cancel = cancel;
  entry.key = key;
  entry.callback = callback;
  entry.idleLimitMs = idleLimitMs;
  entry.lastOutputMs = start;
  entry.lastByteMs = start;
  try {
    entries_.push_back(entry);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (cancelled(cancel)) {
    Entry& added = entries_.back();
    added.cancelDelivered = true;
    if (added.callback != nullptr) added.callback(added.key);
  }
  ensureWatchdog();
  return {};
}

void Monitor::unregister(Key key) {
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key != key) continue;
    if (i + 1 != entries_.size()) entries_[i] = entries_.back();
    entries_.pop_back();
    return;
  }
}

void Monitor::arm(Key key, std::uint64_t idleLimitMs, bool deadDetection) {
  const std::uint64_t start = now();
  std::lock_guard guard(lock_);
  Entry* entry = find(key);
  if (entry == nullptr) return;
  entry->idleLimitMs = idleLimitMs;
  entry->phase = deadDetection ? 2 : 1;
  entry->lastOutputMs = start;
  entry->lastByteMs = start;
  entry->byteSinceOutput = false;
  ensureWatchdog();
}

void Monitor::noteOutput(Key key) {
  const std::uint64_t at = now();
  std::lock_guard guard(lock_);
  Entry* entry = find(key);
  if (entry == nullptr) return;
  entry->lastOutputMs = at;
  entry->lastByteMs = at;
  entry->byteSinceOutput = false;
  entry->outputSeen = true;
}

void Monitor::noteKeepalive(Key key) {
  std::lock_guard guard(lock_);
  Entry* entry = find(key);
  if (entry == nullptr) return;
  if (entry->phase != 2 || !entry->outputSeen || !entry->byteSinceOutput) return;
  // At most one gap per transport chunk, and only when the chunk carrying the
  // keep-alive followed a real silence.
  entry->byteSinceOutput = false;
  if (entry->gapBeforeLatestByteMs < kMinimumCountedGapMs) return;
  if (countedGaps_ != std::numeric_limits<std::uint32_t>::max()) ++countedGaps_;
  if (entry->gapBeforeLatestByteMs > largestKeepaliveGapMs_) {
    largestKeepaliveGapMs_ = entry->gapBeforeLatestByteMs;
  }
}

void Monitor::noteTransportChunk(Key key) {
  const std::uint64_t at = now();
  std::lock_guard guard(lock_);
  Entry* entry = find(key);
  if (entry == nullptr) return;
  entry->gapBeforeLatestByteMs = since(at, entry->lastByteMs);
  entry->lastByteMs = at;
  entry->byteSinceOutput = true;
}

ShutdownRecord Monitor::snapshot(Key key) const {
  std::lock_guard guard(lock_);
  const Entry* entry = find(key);
  if (entry == nullptr || !entry->shutDown) return {};
  return ShutdownRecord{
      .silenceSinceOutputMs = entry->silenceSinceOutputAtShutdownMs,
      .limitMs = entry->limitAtShutdownMs,
      .silenceSinceByteMs = entry->silenceSinceByteAtShutdownMs,
      .keepaliveGapMs = entry->keepaliveGapAtShutdownMs,
      .dead = entry->dead,
      .present = true,
  };
}

KeepaliveRhythm Monitor::rhythm() const {
  std::lock_guard guard(lock_);
  return {largestKeepaliveGapMs_, countedGaps_};
}

bool Monitor::watchdogRunning() const {
  std::lock_guard guard(lock_);
  return watchdog_.joinable() && !watchdogExited_;
}

// Called with the lock held.
void Monitor::ensureWatchdog() {
  if (!anyNeedsWatching()) return;
  if (watchdog_.joinable()) {
    if (!watchdogExited_) return;
    // It ended by itself after setting the flag and does not take the lock
    // again, so joining it here cannot wait on us.
    watchdog_.join();
  }
  stopRequested_ = false;
  watchdogExited_ = false;
  std::string_view failure;
  try {
    watchdog_ = std::thread([this] { watchdogMain(); });
    return;
  } catch (const std::bad_alloc&) {
    failure = errorName(Error::OutOfMemory);
  } catch (const std::system_error& e) {
    failure = e.code() == std::errc::resource_unavailable_try_again
                  ? errorName(Error::SystemResources)
                  : errorName(Error::Unexpected);
  }
  util::log::warn("client", "stream liveness monitor unavailable (", failure,
                  "); idle limits and aborts of blocked reads will not be enforced");
}

// Called with the lock held.
void Monitor::cancelPass() {
  for (Entry& entry : entries_) {
    if (entry.cancelDelivered || !cancelled(entry.cancel)) continue;
    entry.cancelDelivered = true;
    if (entry.callback != nullptr) entry.callback(entry.key);
  }
}

// Called with the lock held.
void Monitor::limitPass(std::uint64_t nowMs) {
  for (Entry& entry : entries_) {
    if (entry.idleLimitMs == 0 || entry.shutDown || entry.cancelDelivered) continue;
    const std::uint64_t silenceSinceOutput = since(nowMs, entry.lastOutputMs);
    const std::uint64_t silenceSinceByte = since(nowMs, entry.lastByteMs);

    std::uint64_t deadLimit = 0;
    if (entry.phase == 2 && countedGaps_ >= kGapsNeeded) {
      deadLimit = saturatingMul(largestKeepaliveGapMs_, kDeadFactor);
      if (deadLimit < kDeadFloorMs) deadLimit = kDeadFloorMs;
      if (deadLimit >= entry.idleLimitMs) deadLimit = 0;
    }

    if (silenceSinceOutput >= entry.idleLimitMs) {
      entry.dead = false;
      entry.limitAtShutdownMs = entry.idleLimitMs;
      entry.keepaliveGapAtShutdownMs = 0;
    } else if (deadLimit != 0 && silenceSinceByte >= deadLimit) {
      entry.dead = true;
      entry.limitAtShutdownMs = deadLimit;
      entry.keepaliveGapAtShutdownMs = largestKeepaliveGapMs_;
      // The endpoint's rhythm is learned afresh after a dead connection.
      largestKeepaliveGapMs_ = 0;
      countedGaps_ = 0;
    } else {
      continue;
    }
    entry.silenceSinceOutputAtShutdownMs = silenceSinceOutput;
    entry.silenceSinceByteAtShutdownMs = silenceSinceByte;
    entry.shutDown = true;
    util::log::warn("client", "stream ", entry.dead ? "dead (no byte, keepalives included)" : "idle",
                    " for ", silenceSinceOutput, "ms (limit ", entry.limitAtShutdownMs,
                    "ms, last transport byte ", silenceSinceByte,
                    "ms ago): shutting down the connection so the blocked read returns");
    if (entry.callback != nullptr) entry.callback(entry.key);
  }
}

void Monitor::watchdogMain() {
  AlternateSignalStack signalStack;
  std::unique_lock guard(lock_);
  while (!stopRequested_) {
    // The steady clock keeps a wall-clock step from stopping the looks.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogTickMs);
    wake_.wait_until(guard, deadline, [this] { return stopRequested_; });
    if (stopRequested_) break;

    guard.unlock();
    guard.lock();
    cancelPass();

    guard.unlock();
    const std::uint64_t nowMs = now();
    guard.lock();
    limitPass(nowMs);

    guard.unlock();
    guard.lock();
    if (!anyNeedsWatching()) {
      watchdogExited_ = true;
      break;
    }
  }
}

std::expected<std::size_t, Error> CountingReader::read(std::span<char> buffer) {
  auto result = source_(buffer);
  if (!result || *result == 0) return result;
  if (transportOnly_) {
    monitor_.noteTransportChunk(key_);
  } else {
    monitor_.noteOutput(key_);
  }
  return result;
}

}  // namespace varnell::stream_liveness
