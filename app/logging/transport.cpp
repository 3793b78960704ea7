#include "app/logging/transport.hpp"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "app/logging/idle_probe.hpp"
#include "app/logging/logging.hpp"
#include "app/logging/transport_state.hpp"
#include "app/runtime/contract.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/secret.hpp"
#include "engine/base/thread.hpp"

namespace transport {

namespace http = varnell::http;
using varnell::Error;

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kTaskStackBytes = 256 * 1024;
// How often waits look at abort bits and the consumer's cancellation.
constexpr std::chrono::milliseconds kPollSlice{10};
constexpr std::size_t kTransferBytes = 256;
constexpr std::string_view kAcceptEncoding = "gzip, deflate, zstd";

std::int64_t nanos(std::chrono::nanoseconds duration) { return duration.count(); }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Extra header values: no blanks at either end, a tab or bytes 0x20-0x7E
// and 0x80-0xFF.
bool validExtraValue(std::string_view value) noexcept {
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t')) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::uint64_t millisSince(std::int64_t start, std::int64_t now) noexcept {
  return now > start ? static_cast<std::uint64_t>((now - start) / kNanosPerMilli) : 0;
}

void wipe(void* bytes, std::size_t size) noexcept { explicit_bzero(bytes, size); }

}  // namespace

// ---------------------------------------------------------------- names

std::string_view consumerName(Consumer consumer) noexcept {
  switch (consumer) {
    case Consumer::update:
      return "update";
    case Consumer::completion:
      return "completion";
    case Consumer::velnor:
      return "velnor";
    case Consumer::mcp_oauth:
      return "mcp_oauth";
    case Consumer::mcp:
      return "mcp";
    case Consumer::inbox:
      return "inbox";
  }
  varnell::panic("transport: consumer out of range");
}

std::string_view failureName(Failure failure) noexcept {
  switch (failure) {
    case Failure::InvalidRequest:
      return "InvalidRequest";
    case Failure::DnsFailed:
      return "DnsFailed";
    case Failure::ConnectFailed:
      return "ConnectFailed";
    case Failure::TlsFailed:
      return "TlsFailed";
    case Failure::WriteFailed:
      return "WriteFailed";
    case Failure::ReadFailed:
      return "ReadFailed";
    case Failure::InvalidResponse:
      return "InvalidResponse";
    case Failure::ResponseTooLarge:
      return "ResponseTooLarge";
    case Failure::OutOfMemory:
      return "OutOfMemory";
    case Failure::ResourceLimit:
      return "ResourceLimit";
    case Failure::Cancelled:
      return "Cancelled";
    case Failure::DeadlineExceeded:
      return "DeadlineExceeded";
  }
  varnell::panic("transport: failure out of range");
}

std::uint8_t failureClass(Failure failure) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(failure) - 1);
}

std::string_view phaseName(Phase phase) noexcept {
  static constexpr std::string_view kNames[] = {"admission", "resolve", "connect", "send",
                                                "head",      "body",    "complete"};
  return kNames[static_cast<std::size_t>(phase)];
}

bool Origin::operator==(const Origin& other) const noexcept {
  return tls == other.tls && port == other.port && equalsIgnoreCase(host, other.host);
}

void ConsumerStats::add(const ConsumerStats& other) noexcept {
  for (std::size_t i = 0; i < kCounters; ++i) counters[i] += other.counters[i];
}

void ConsumerStats::record(std::size_t first, std::uint64_t ms) noexcept {
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && !(ms < kBounds[bucket] + 1)) ++bucket;
  ++counters[first + bucket];
}

std::int64_t awakeNow() noexcept { return static_cast<std::int64_t>(varnell::clock::monotonicNanos()); }
std::int64_t realNow() noexcept { return static_cast<std::int64_t>(varnell::clock::wallNanos()); }

bool Cancellation::requestedAtomic(const void* context) {
  return static_cast<const std::atomic<std::uint32_t>*>(context)->load() != 0;
}

std::chrono::seconds keepAliveWindow(const http::ResponseHead& head) noexcept {
  std::optional<std::string_view> value = head.find("keep-alive");
  if (!value) return kDefaultIdleLimit;
  std::string_view rest = *value;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && equalsIgnoreCase(trimBlanks(item.substr(0, equals)), "timeout")) {
      std::string_view number = trimBlanks(item.substr(equals + 1));
      std::uint64_t n = 0;
      auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
      if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
        return kDefaultIdleLimit;
      }
      if (n < 2) return std::chrono::seconds(0);
      return std::chrono::seconds(std::min<std::uint64_t>(n - 1, 30));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return kDefaultIdleLimit;
}

std::chrono::nanoseconds attemptCap(std::chrono::nanoseconds remaining,
                                    std::size_t addressesLeft) noexcept {
  if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
  auto share = remaining / static_cast<std::int64_t>(std::max<std::size_t>(addressesLeft, 1));
  return std::min(remaining, std::max<std::chrono::nanoseconds>(share, kMinAttemptCap));
}

std::vector<http::Address> interleaveFamilies(std::vector<http::Address> found) {
  for (std::size_t position = 1; position < found.size(); ++position) {
    bool previous = found[position - 1].ipv6;
    auto other = std::find_if(found.begin() + static_cast<std::ptrdiff_t>(position), found.end(),
                              [previous](const http::Address& a) { return a.ipv6 != previous; });
    if (other == found.end()) break;
    std::rotate(found.begin() + static_cast<std::ptrdiff_t>(position), other, other + 1);
  }
  return found;
}

// ---------------------------------------------------------------- operation state

struct Operation::State {
  enum Report : std::uint8_t { none = 0, body = 1, cancelled = 2, deadline = 3, budget = 4 };

  Engine::State* engine = nullptr;
  RunOptions options;
  std::uint64_t id = 0;
  std::size_t admissionClass = 0;
  std::int64_t started = 0;
  std::int64_t keepAlive = nanos(kDefaultIdleLimit);
  std::int64_t openedAt = 0;
  std::optional<std::int64_t> connectDeadline;  // awake clock
  std::optional<std::size_t> slot;
  ConsumerStats stats;
  std::uint64_t addresses = 0;
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> tlsFailures{0};
  std::atomic<std::uint64_t> connectFailures{0};
  std::atomic<std::uint64_t> capped{0};
  // 0 connecting, 1 attached, 2 the connect budget expired first.
  std::atomic<std::uint32_t> connectState{0};
  std::atomic<std::uint32_t> sentMarker{0};
  std::atomic<std::int64_t> sentAt{0};
  std::optional<Failure> failure;
  // Bit 0 committed, bit 1 abort requested.
  std::atomic<std::uint8_t> flags{0};
  Phase phase = Phase::admission;
  bool reused = false;
  bool retried = false;
  // The client's cancel flags: the operation's, and the current connect
  // race's (also set when the race is decided).
  std::atomic<std::uint8_t> cancelWord{0};
  std::atomic<std::uint8_t> raceCancel{0};

  // The watcher's wake-ups.
  std::mutex watchMutex;
  std::condition_variable watchChanged;
  bool bodyDone = false;
  std::atomic<std::uint8_t> report{none};

  bool aborted() const noexcept { return (flags.load() & 2) != 0; }
  bool committed() const noexcept { return (flags.load() & 1) != 0; }

  void abort() noexcept {
    flags.fetch_or(2);
    cancelWord.store(1);
    raceCancel.store(1);
  }

  void wakeWatcher() {
    std::lock_guard lock(watchMutex);
    watchChanged.notify_all();
  }

  std::unexpected<Failure> record(Failure value) {
    failure = value;
    return std::unexpected(value);
  }

  // Whether the deadline passed; on the deadline's own clock.
  bool deadlinePassed() const noexcept {
    if (options.timeout.kind != Timeout::Kind::deadline) return false;
    std::int64_t now = options.timeout.realClock ? realNow() : awakeNow();
    return now >= options.timeout.nanos;
  }

  std::expected<void, Failure> check() {
    if (deadlinePassed()) return record(Failure::DeadlineExceeded);
    if ((options.cancellation && options.cancellation->requested(options.cancellation->context)) ||
        aborted()) {
      return record(Failure::Cancelled);
    }
    return {};
  }

  Slot& heldSlot() { return engine->slots[*slot]; }

  // Waits up to `until` (awake clock) or an abort, in short slices.
  void pause(std::int64_t until) {
    while (!aborted()) {
      std::int64_t now = awakeNow();
      if (now >= until) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(until - now), kPollSlice));
    }
  }

  // The awake instant of an absolute or relative timeout, if any.
  std::optional<std::int64_t> deadlineAwake(std::int64_t now) const noexcept {
    switch (options.timeout.kind) {
      case Timeout::Kind::none:
        return std::nullopt;
      case Timeout::Kind::duration:
        return started + options.timeout.nanos;
      case Timeout::Kind::deadline:
        if (!options.timeout.realClock) return options.timeout.nanos;
        return now + (options.timeout.nanos - realNow());
    }
    return std::nullopt;
  }

  void watch();
};

// The budget, deadline and cancellation watcher: runs beside the body until
// it is done or one of them fires.
void Operation::State::watch() {
  std::unique_lock lock(watchMutex);
  while (!bodyDone) {
    std::int64_t now = awakeNow();
    std::uint8_t fired = none;
    std::optional<std::int64_t> wakeAt;
    auto consider = [&wakeAt](std::int64_t at) { wakeAt = wakeAt ? std::min(*wakeAt, at) : at; };

    std::optional<std::int64_t> deadlineAt = deadlineAwake(now);
    if (options.cancellation && options.cancellation->requested(options.cancellation->context)) {
      fired = cancelled;
    } else if (deadlinePassed() || (deadlineAt && now >= *deadlineAt)) {
      fired = deadline;
    } else {
      if (options.cancellation) consider(now + nanos(kPollSlice));
      if (deadlineAt) {
        // A real-clock deadline is looked at again often: the clocks drift.
        consider(options.timeout.realClock ? std::min(*deadlineAt, now + nanos(kPollSlice))
                                           : *deadlineAt);
      }
      // The connect deadline changes only after a connection is attached.
      if (options.budget.kind != Budget::Kind::deadline && connectState.load() == 0 &&
          connectDeadline) {
        if (now >= *connectDeadline) {
          std::uint32_t expected = 0;
          if (connectState.compare_exchange_strong(expected, 2)) fired = budget;
        } else {
          consider(*connectDeadline);
        }
      }
      if (fired == none && options.budget.kind == Budget::Kind::phased &&
          connectState.load() == 1 && sentMarker.load() == 1) {
        std::int64_t end = sentAt.load() + nanos(options.budget.response);
        if (now >= end) {
          fired = budget;
        } else {
          consider(end);
        }
      }
    }
    if (fired != none) {
      std::uint8_t expected = none;
      if (report.compare_exchange_strong(expected, fired)) abort();
      return;
    }
    if (wakeAt) {
      watchChanged.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(*wakeAt - now, 0)));
    } else {
      watchChanged.wait(lock);
    }
  }
}

struct Request::State {
  Operation::State* operation = nullptr;
  std::string method;
  http::Uri uri;
  Origin origin;
  RequestOptions options;
  bool retryable = false;
  std::optional<varnell::Secret> body;
  bool headReceived = false;
  bool bodyFinished = false;  // read to its end, or none

  Slot& slot() { return operation->heldSlot(); }
  http::Connection& connection() { return *slot().inUse; }

  http::Request platformRequest() const {
    http::Request request;
    request.method = method;
    request.uri = uri;
    request.headers = options.headers;
    if (request.headers.connection.isDefault()) {
      request.headers.connection = http::HeaderSetting::replace("keep-alive");
    }
    if (request.headers.acceptEncoding.isDefault()) {
      request.headers.acceptEncoding = http::HeaderSetting::replace(kAcceptEncoding);
    }
    request.extraHeaders = options.extraHeaders;
    return request;
  }
};

// ---------------------------------------------------------------- engine state

bool Engine::State::expired(const Slot& slot, std::int64_t now) const noexcept {
  if (now - slot.lastUsed >= slot.idleLimit) return true;
  return (now - slot.created) / kNanosPerSecond >= kMaxConnectionAge.count();
}

void Engine::State::discardIdle(Slot& slot) {
  std::unique_ptr<http::Connection> closing = std::move(slot.idle);
  if (closing) closing->markClosing();
  closing.reset();
  std::lock_guard lock(mutex);
  slot.idleOrigin.reset();
}

void Engine::State::evict(std::size_t index) {
  discardIdle(slots[index]);
  std::lock_guard lock(mutex);
  slots[index].busy = false;
}

std::optional<std::size_t> Engine::State::originSurplus(std::size_t released) {
  const Origin& origin = *slots[released].idleOrigin;
  std::size_t count = 1;
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Slot& slot = slots[i];
    if (i == released || slot.busy || !slot.hasIdle() || !(*slot.idleOrigin == origin)) continue;
    ++count;
    if (!oldest || slot.lastUsed < slots[*oldest].lastUsed) oldest = i;
  }
  if (count < 3) return std::nullopt;
  slots[*oldest].busy = true;
  return oldest;
}

std::expected<Engine::Lease, Failure> Engine::lease(const Origin& origin, const OwnerKey& owner,
                                                    bool fresh) {
  return state_->lease(origin, owner, fresh);
}

std::expected<Engine::Lease, Failure> Engine::State::lease(const Origin& origin,
                                                           const OwnerKey& owner, bool fresh) {
  State& s = *this;
  std::lock_guard lock(s.mutex);
  std::int64_t now = awakeNow();
  std::optional<std::size_t> firstEmpty;
  std::optional<std::size_t> reusable;
  std::optional<std::size_t> victim;
  bool victimStale = false;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Slot& slot = s.slots[i];
    if (slot.busy) continue;
    if (!slot.hasIdle()) {
      if (!firstEmpty) firstEmpty = i;
      continue;
    }
    bool stale = s.expired(slot, now);
    if (!fresh && !stale && slot.owner == owner && *slot.idleOrigin == origin &&
        (!reusable || slot.lastUsed > s.slots[*reusable].lastUsed)) {
      reusable = i;
    }
    if (!victim || (stale && !victimStale) ||
        (stale == victimStale && slot.lastUsed < s.slots[*victim].lastUsed)) {
      victim = i;
      victimStale = stale;
    }
  }
  Lease lease;
  if (reusable) {
    lease.slot = *reusable;
    lease.reuse = true;
  } else if (firstEmpty) {
    lease.slot = *firstEmpty;
  } else if (victim) {
    lease.slot = *victim;
    lease.stale = victimStale;
  } else {
    return std::unexpected(Failure::ResourceLimit);
  }
  s.slots[lease.slot].busy = true;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = s.slots[i];
    if (i == lease.slot || slot.busy || !slot.hasIdle() || !s.expired(slot, now) ||
        !(slot.owner == owner) || !(*slot.idleOrigin == origin)) {
      continue;
    }
    slot.busy = true;
    lease.evict.push_back(i);
  }
  s.slots[lease.slot].owner = owner;
  return lease;
}

void Engine::State::release(Operation::State& operation) {
  std::optional<std::size_t> evictSlot;
  std::unique_ptr<http::Connection> leftOver;
  {
    std::lock_guard lock(mutex);
    --inFlight[operation.admissionClass];
    if (operation.slot) {
      Slot& slot = slots[*operation.slot];
      leftOver = std::move(slot.inUse);  // a request that outlived its body
      slot.lastUsed = awakeNow();
      slot.idleLimit = operation.keepAlive;
      if (slot.closeOnRelease) {
        slot.closeOnRelease = false;
        if (slot.hasIdle()) {
          ++retired;
          evictSlot = *operation.slot;
        } else {
          slot.busy = false;
        }
      } else if (slot.hasIdle()) {
        evictSlot = originSurplus(*operation.slot);
        slot.busy = false;
        if (evictSlot) ++operation.stats.counters[ConsumerStats::evicted];
      } else {
        slot.busy = false;
      }
      operation.slot.reset();
    }
    if (operation.stats[ConsumerStats::requests] > 0) {
      stats[static_cast<std::size_t>(operation.options.consumer)].add(operation.stats);
      dirty = true;
    }
  }
  if (leftOver) leftOver->markClosing();
  leftOver.reset();
  if (evictSlot) evict(*evictSlot);
}

// ---------------------------------------------------------------- engine

Engine::Engine(EngineOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (!s.options.lookup) {
    s.options.lookup = [](const std::string& host, std::uint16_t port) {
      return http::resolve(host, port);
    };
  }
  s.lastReport = awakeNow();
  for (Slot& slot : s.slots) {
    // An empty trust store until the first TLS connection loads one.
    auto client = http::Client::create(http::TlsSettings{{}, false});
    if (!client) varnell::panic("transport: no TLS context for a connection slot");
    slot.client.emplace(std::move(*client));
  }
}

Engine::~Engine() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    bool idle = s.resolutionsInFlight == 0 &&
                std::all_of(s.inFlight.begin(), s.inFlight.end(), [](auto n) { return n == 0; });
    for (const Slot& slot : s.slots) idle = idle && !slot.busy && !slot.inUse;
    if (!idle) varnell::panic("transport: engine destroyed while operations run");
  }
  report(true);
  for (Slot& slot : s.slots) s.discardIdle(slot);
}

void Engine::retire(const OwnerKey& owner) {
  State& s = *state_;
  std::vector<std::size_t> collected;
  {
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& slot = s.slots[i];
      if (!(slot.owner == owner)) continue;
      if (slot.busy) {
        slot.closeOnRelease = true;
      } else if (slot.hasIdle()) {
        slot.busy = true;
        ++s.retired;
        collected.push_back(i);
      }
    }
  }
  for (std::size_t index : collected) s.evict(index);
}

namespace {

std::string formatReport(const std::array<ConsumerStats, kConsumers>& stats,
                         std::uint64_t retired) {
  std::string text;
  auto put = [&text](std::string_view piece) {
    std::size_t room = kReportBytes - text.size();
    text.append(piece.substr(0, room));
  };
  auto number = [&put](std::uint64_t value) { put(std::to_string(value)); };
  static constexpr std::string_view kProbes[] = {"idle", "fin", "rst", "extra_data", "unknown"};
  static constexpr std::pair<std::string_view, std::size_t> kHistograms[] = {
      {"connect_ms", ConsumerStats::connect_ms},
      {"head_ms_new", ConsumerStats::head_ms_new},
      {"head_ms_reused", ConsumerStats::head_ms_reused}};
  for (std::size_t c = 0; c < kConsumers; ++c) {
    const ConsumerStats& s = stats[c];
    if (s[ConsumerStats::requests] == 0) continue;
    put("http stats consumer=");
    put(consumerName(static_cast<Consumer>(c)));
    static constexpr std::pair<std::string_view, std::size_t> kCounts[] = {
        {" requests=", ConsumerStats::requests},       {" reused=", ConsumerStats::reused},
        {" retried=", ConsumerStats::retried},         {" reuse_failed=", ConsumerStats::reuse_failed},
        {" new_connections=", ConsumerStats::new_connections},
        {" expired=", ConsumerStats::expired},         {" evicted=", ConsumerStats::evicted}};
    for (const auto& [label, index] : kCounts) {
      put(label);
      number(s[index]);
    }
    for (std::size_t p = 0; p < 5; ++p) {
      put(" probe_");
      put(kProbes[p]);
      put("=");
      number(s[ConsumerStats::probe_first + p]);
    }
    for (const auto& [name, first] : kHistograms) {
      put(" ");
      put(name);
      put("=");
      for (std::size_t b = 0; b < ConsumerStats::kBuckets; ++b) {
        if (b > 0) put(",");
        if (b < ConsumerStats::kBounds.size()) {
          number(ConsumerStats::kBounds[b]);
        } else {
          put("inf");
        }
        put(":");
        number(s[first + b]);
      }
    }
    put("\n");
  }
  put("http stats retired=");
  number(retired);
  put("\n");
  return text;
}

}  // namespace

std::string Engine::reportText() const {
  std::lock_guard lock(state_->mutex);
  return formatReport(state_->stats, state_->retired);
}

void Engine::report(bool force) {
  State& s = *state_;
  std::array<ConsumerStats, kConsumers> stats;
  std::uint64_t retired = 0;
  {
    std::lock_guard lock(s.mutex);
    if (!s.dirty) return;
    std::int64_t now = awakeNow();
    if (!force && (now - s.lastReport) / kNanosPerSecond < kReportEvery.count()) return;
    s.lastReport = now;
    s.dirty = false;
    stats = s.stats;
    retired = s.retired;
  }
  if (!logging::installed.load()) return;
  std::string text = formatReport(stats, retired);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) logging::message(engine::Level::info, line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// ---------------------------------------------------------------- run

Operation::Operation(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Operation::~Operation() = default;
std::uint64_t Operation::id() const noexcept { return state_->id; }
const ConsumerStats& Operation::stats() const noexcept { return state_->stats; }
bool Operation::reused() const noexcept { return state_->reused; }
bool Operation::retried() const noexcept { return state_->retried; }

Operation::ConnectCounts Operation::connectCounts() const noexcept {
  const State& op = *state_;
  return {op.addresses, op.attempted.load(), op.tlsFailures.load(), op.connectFailures.load(),
          op.capped.load()};
}

Diagnostic Operation::diagnose(Failure failure) const noexcept {
  Diagnostic diagnostic;
  diagnostic.elapsedMs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(millisSince(state_->started, awakeNow()), 4294967295U));
  diagnostic.phase = state_->phase;
  diagnostic.failureClass = failureClass(failure);
  return diagnostic;
}

namespace {

void logFailure(const Operation::State& op, Failure failure, const Diagnostic& diagnostic) {
  if (failure == Failure::Cancelled || !logging::installed.load()) return;
  std::string line = "http id=" + std::to_string(op.id);
  line += " consumer=";
  line += consumerName(op.options.consumer);
  line += " phase=";
  line += phaseName(diagnostic.phase);
  line += " cause=";
  line += failureName(failure);
  line += op.committed() ? " send=may_have_been_sent" : " send=not_sent";
  line += op.reused ? " reused=true" : " reused=false";
  line += op.retried ? " retried=true" : " retried=false";
  line += " elapsed_ms=" + std::to_string(diagnostic.elapsedMs);
  line += " addresses=" + std::to_string(op.addresses);
  line += " attempted=" + std::to_string(op.attempted.load());
  line += " tls=" + std::to_string(op.tlsFailures.load());
  line += " connect=" + std::to_string(op.connectFailures.load());
  line += " capped=" + std::to_string(op.capped.load());
  logging::message(engine::Level::warn, line);
}

}  // namespace

std::expected<void, RunFailure> Engine::run(const RunOptions& options, const Body& body) {
  State& s = *state_;
  auto owned = std::make_unique<Operation::State>();
  Operation::State& op = *owned;
  Operation operation(std::move(owned));
  op.engine = &s;
  op.options = options;
  op.started = awakeNow();
  op.connectDeadline = op.deadlineAwake(op.started);
  if (options.budget.kind != Budget::Kind::deadline && options.budget.connect.count() > 0) {
    op.connectDeadline = op.started + nanos(options.budget.connect);
  }
  {
    std::lock_guard lock(s.mutex);
    op.id = s.nextOperationId++;
  }

  auto failEarly = [&](Failure failure) -> std::expected<void, RunFailure> {
    op.failure = failure;
    Diagnostic diagnostic = operation.diagnose(failure);
    logFailure(op, failure, diagnostic);
    return std::unexpected(RunFailure{failure, diagnostic});
  };
  if (auto checked = op.check(); !checked) return failEarly(checked.error());
  if (options.classOne && options.classTwo) return failEarly(Failure::InvalidRequest);
  op.admissionClass = options.classOne ? 1 : options.classTwo ? 2 : 0;
  bool admitted = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.inFlight[op.admissionClass] < kClassLimits[op.admissionClass]) {
      ++s.inFlight[op.admissionClass];
      admitted = true;
    }
  }
  if (!admitted) return failEarly(Failure::ResourceLimit);

  std::optional<Failure> outcome;
  bool needWatcher = options.timeout.kind != Timeout::Kind::none || options.cancellation ||
                     options.budget.kind != Budget::Kind::deadline;
  varnell::thread::Thread watcher;
  if (needWatcher) {
    auto started = varnell::thread::start(kTaskStackBytes, [&op] { op.watch(); });
    if (started) {
      watcher = std::move(*started);
    } else {
      op.failure = Failure::ResourceLimit;
      outcome = Failure::ResourceLimit;
    }
  }
  if (!outcome) {
    auto result = body(operation);
    std::uint8_t expected = Operation::State::none;
    op.report.compare_exchange_strong(expected, Operation::State::body);
    if (!result) outcome = op.failure.value_or(result.error());
  }
  {
    std::lock_guard lock(op.watchMutex);
    op.bodyDone = true;
    op.watchChanged.notify_all();
  }
  watcher.join();
  op.abort();

  switch (op.report.load()) {
    case Operation::State::cancelled:
      outcome = Failure::Cancelled;
      break;
    case Operation::State::deadline:
      outcome = Failure::DeadlineExceeded;
      break;
    case Operation::State::budget:
      if (op.committed()) {
        outcome = Failure::DeadlineExceeded;
      } else if (op.phase == Phase::resolve) {
        outcome = Failure::DnsFailed;
      } else if (op.tlsFailures.load() > 0) {
        outcome = Failure::TlsFailed;
      } else {
        outcome = Failure::ConnectFailed;
      }
      break;
    default:
      break;
  }

  std::expected<void, RunFailure> result;
  if (outcome) {
    Diagnostic diagnostic = operation.diagnose(*outcome);
    logFailure(op, *outcome, diagnostic);
    result = std::unexpected(RunFailure{*outcome, diagnostic});
  }
  s.release(op);
  report(false);
  return result;
}

// ---------------------------------------------------------------- open and connect

namespace {

// The connect step (lookup, ordering, race) for the held slot.
class Connector {
 public:
  Connector(Operation::State& op, Request::State& request) : op_(op), request_(request) {}

  std::expected<void, Failure> connect();

 private:
  struct Race {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<http::Address> addresses;
    std::size_t next = 0;
    std::optional<std::int64_t> lastStart;
    bool stop = false;
    bool cappedMode = false;
    std::unique_ptr<http::Connection> winner;
    std::optional<Failure> finalError;
    std::size_t lanesDone = 0;
  };

  std::expected<std::vector<http::Address>, Failure> addresses();
  void lane(Race& race);

  Operation::State& op_;
  Request::State& request_;
};

std::expected<std::vector<http::Address>, Failure> Connector::addresses() {
  const http::Uri& uri = request_.uri;
  // A strict IPv4 literal or an IPv6 literal: no lookup.
  if (uri.ipLiteral) {
    if (auto literal = http::Address::fromLiteral(uri.host, uri.port)) {
      return std::vector<http::Address>{*literal};
    }
  }
  op_.phase = Phase::resolve;
  Engine::State& engine = *op_.engine;
  {
    std::lock_guard lock(engine.mutex);
    if (engine.resolutionsInFlight >= kMaxResolutions) return op_.record(Failure::ResourceLimit);
    ++engine.resolutionsInFlight;
  }
  struct Pending {
    std::mutex mutex;
    bool done = false;
    std::expected<std::vector<http::Address>, Error> result = std::unexpected(Error::None);
  };
  auto pending = std::make_shared<Pending>();
  // The lookup owns its result: a cancelled operation stops waiting and
  // leaves it to finish on its own.
  auto started = varnell::thread::startDetached(
      kTaskStackBytes, [pending, lookup = engine.options.lookup, host = uri.host, port = uri.port] {
        auto found = lookup(host, port);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(found);
        pending->done = true;
      });
  std::expected<std::vector<http::Address>, Failure> outcome = std::unexpected(Failure::Cancelled);
  if (!started) {
    outcome = op_.record(Failure::ResourceLimit);
  } else {
    for (;;) {
      {
        std::lock_guard lock(pending->mutex);
        if (pending->done) {
          if (!pending->result || pending->result->empty()) {
            outcome = op_.record(Failure::DnsFailed);
          } else {
            std::vector<http::Address> unique;
            for (const http::Address& address : *pending->result) {
              if (unique.size() == http::kMaxResolvedAddresses) break;
              if (std::find(unique.begin(), unique.end(), address) == unique.end()) {
                unique.push_back(address);
              }
            }
            outcome = std::move(unique);
          }
          break;
        }
      }
      if (op_.aborted()) {
        outcome = op_.record(Failure::Cancelled);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    std::lock_guard lock(engine.mutex);
    --engine.resolutionsInFlight;
  }
  if (!outcome) return outcome;
  if (auto checked = op_.check(); !checked) return std::unexpected(checked.error());
  return outcome;
}

void Connector::lane(Race& race) {
  Slot& slot = op_.heldSlot();
  for (;;) {
    http::Address address;
    std::size_t left = 0;
    std::int64_t startAt = 0;
    {
      std::unique_lock lock(race.mutex);
      if (race.stop || op_.aborted()) {
        if (!race.stop && !race.finalError) race.finalError = Failure::Cancelled;
        break;
      }
      if (race.next == race.addresses.size()) break;
      std::int64_t now = awakeNow();
      startAt = race.lastStart ? std::max(now, *race.lastStart + nanos(kAttemptStagger)) : now;
      race.lastStart = startAt;
      address = race.addresses[race.next];
      left = race.addresses.size() - race.next;
      ++race.next;
    }
    op_.pause(startAt);
    {
      std::lock_guard lock(race.mutex);
      if (race.stop) break;
      if (op_.aborted()) {
        if (!race.finalError) race.finalError = Failure::Cancelled;
        break;
      }
    }
    op_.attempted.fetch_add(1);
    http::OpenOptions options;
    options.cancel = &op_.raceCancel;
    options.decodeContent = true;
    options.onTransportBytes = [&slot](std::size_t) { slot.dataSeen.store(true); };
    bool capApplied = false;
    if ((left > 1 || race.cappedMode) && op_.connectDeadline) {
      auto remaining = std::chrono::nanoseconds(*op_.connectDeadline - awakeNow());
      auto cap = attemptCap(remaining, left);
      options.connectTimeoutMillis = static_cast<std::uint64_t>(
          std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(cap).count(), 1));
      capApplied = true;
    }
    auto connection = slot.client->openAt(request_.platformRequest(), address, std::move(options));
    std::lock_guard lock(race.mutex);
    if (connection) {
      if (race.stop) break;  // the other lane won; this one is closed
      race.winner = std::move(*connection);
      race.stop = true;
      op_.raceCancel.store(1);  // stops the other lane's attempt
      break;
    }
    switch (connection.error()) {
      case Error::TlsInitializationFailed:
      case Error::TlsCertificateInvalid:
        op_.tlsFailures.fetch_add(1);
        break;
      case Error::ConnectionTimedOut:
        (capApplied ? op_.capped : op_.connectFailures).fetch_add(1);
        break;
      case Error::Aborted:
        if (!race.stop && !race.finalError) race.finalError = Failure::Cancelled;
        break;
      case Error::OutOfMemory:
        if (!race.finalError) race.finalError = Failure::OutOfMemory;
        break;
      case Error::InvalidHeader:
      case Error::InvalidUrl:
        if (!race.finalError) race.finalError = Failure::InvalidRequest;
        break;
      default:
        op_.connectFailures.fetch_add(1);
        break;
    }
    if (race.finalError) break;
  }
  std::lock_guard lock(race.mutex);
  ++race.lanesDone;
  race.changed.notify_all();
}

std::expected<void, Failure> Connector::connect() {
  std::int64_t connectStart = awakeNow();
  auto found = addresses();
  if (!found) return std::unexpected(found.error());
  op_.phase = Phase::connect;
  op_.addresses = found->size();

  Race race;
  race.addresses = found->size() >= 2 ? interleaveFamilies(std::move(*found)) : std::move(*found);
  race.cappedMode = op_.retried && op_.options.timeout.kind == Timeout::Kind::duration;
  op_.raceCancel.store(op_.aborted() ? 1 : 0);
  std::size_t lanes = std::min<std::size_t>(race.addresses.size(), 2);
  std::vector<varnell::thread::Thread> threads;
  if (lanes == 1) {
    lane(race);
  } else {
    for (std::size_t i = 0; i < lanes; ++i) {
      auto started = varnell::thread::start(kTaskStackBytes, [this, &race] { lane(race); });
      if (!started) {
        std::lock_guard lock(race.mutex);
        race.stop = true;
        op_.raceCancel.store(1);
        if (!race.finalError) race.finalError = Failure::ResourceLimit;
        race.lanesDone += lanes - i;
        break;
      }
      threads.push_back(std::move(*started));
    }
    std::unique_lock lock(race.mutex);
    race.changed.wait(lock, [&] { return race.winner || race.finalError || race.lanesDone == lanes; });
    race.stop = true;
    op_.raceCancel.store(1);
  }
  for (auto& thread : threads) thread.join();

  if (race.winner) {
    race.winner->setCancel(&op_.cancelWord);
    Slot& slot = op_.heldSlot();
    slot.inUse = std::move(race.winner);
    ++op_.stats.counters[ConsumerStats::new_connections];
    op_.stats.record(ConsumerStats::connect_ms, millisSince(connectStart, awakeNow()));
    return {};
  }
  if (race.finalError) return op_.record(*race.finalError);
  return op_.record(op_.tlsFailures.load() > 0 ? Failure::TlsFailed : Failure::ConnectFailed);
}

// Before a new TLS connection: the slot's trust store is rescanned when it
// was never loaded or is 300 s old, and checks use the time read here.
std::expected<void, Failure> refreshTls(Operation::State& op, Slot& slot) {
  std::int64_t real = realNow();
  std::int64_t now = awakeNow();
  bool fresh = slot.bundleLoaded && (now - slot.bundleLoadedAt) / kNanosPerSecond <
                                        kBundleRescanAfter.count();
  if (!fresh) {
    auto loaded = slot.client->reloadTrust(op.engine->options.tls);
    if (loaded) {
      slot.bundleLoadedAt = now;
      slot.bundleLoaded = true;
    } else if (slot.bundleLoaded) {
      if (logging::installed.load()) {
        logging::message(engine::Level::warn,
                         "http consumer=" + std::string(consumerName(op.options.consumer)) +
                             " root certificate rescan failed; keeping the previous bundle");
      }
    } else {
      return op.record(Failure::TlsFailed);
    }
  }
  slot.client->setVerificationTime(real / kNanosPerSecond);
  return {};
}

// A new connection for the held slot (after a failed probe, or a retry).
std::expected<void, Failure> newConnection(Operation::State& op, Request::State& request) {
  Slot& slot = op.heldSlot();
  if (request.origin.tls) {
    if (auto refreshed = refreshTls(op, slot); !refreshed) return refreshed;
  }
  Connector connector(op, request);
  if (auto connected = connector.connect(); !connected) return connected;
  slot.created = awakeNow();
  return {};
}

void closeInUse(Slot& slot) {
  if (slot.inUse) slot.inUse->markClosing();
  slot.inUse.reset();
}

}  // namespace

std::expected<Request, Failure> Operation::open(std::string_view method, std::string_view url,
                                                RequestOptions options) {
  State& op = *state_;
  Engine::State& engine = *op.engine;
  if (auto checked = op.check(); !checked) return std::unexpected(checked.error());
  if (op.slot) return op.record(Failure::InvalidRequest);

  // The URL: http and ws plain, https and wss over TLS, spelled exactly so.
  std::size_t schemeEnd = url.find("://");
  std::string_view scheme = schemeEnd == std::string_view::npos ? "" : url.substr(0, schemeEnd);
  bool tls = false;
  if (scheme == "https" || scheme == "wss") {
    tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return op.record(Failure::InvalidRequest);
  }
  std::string normalised = std::string(tls ? "https" : "http") + std::string(url.substr(schemeEnd));
  auto uri = http::Uri::parse(normalised);
  if (!uri || uri->host.empty() || uri->host.size() > kMaxHostBytes) {
    return op.record(Failure::InvalidRequest);
  }
  for (const http::Header& header : options.extraHeaders) {
    if (!contract::validHeaderName(header.name) || contract::isEngineManagedHeader(header.name) ||
        !validExtraValue(header.value.reveal())) {
      return op.record(Failure::InvalidRequest);
    }
  }
  const http::HeaderSetting* standard[] = {
      &options.headers.host,       &options.headers.authorization,  &options.headers.userAgent,
      &options.headers.connection, &options.headers.acceptEncoding, &options.headers.contentType};
  for (const http::HeaderSetting* setting : standard) {
    if (setting->state() == http::HeaderState::replaced &&
        !contract::validHeaderValue(setting->value())) {
      return op.record(Failure::InvalidRequest);
    }
  }
  bool isPost = method == "POST";
  bool retryable = options.retryable.value_or(method == "GET" || method == "HEAD");
  if (isPost && retryable) return op.record(Failure::InvalidRequest);

  auto state = std::make_unique<Request::State>();
  Request::State& request = *state;
  request.operation = &op;
  request.method = std::string(method);
  request.uri = std::move(*uri);
  request.origin = Origin{request.uri.host, request.uri.port, tls};
  request.retryable = retryable;
  bool fresh = options.fresh;
  request.options = std::move(options);

  ++op.stats.counters[ConsumerStats::requests];
  op.openedAt = awakeNow();

  auto leased = engine.lease(request.origin, op.options.owner, fresh);
  if (!leased) return op.record(leased.error());
  op.slot = leased->slot;
  for (std::size_t index : leased->evict) engine.evict(index);
  op.stats.counters[ConsumerStats::expired] += leased->evict.size();
  Slot& slot = op.heldSlot();

  bool attached = false;
  if (leased->reuse) {
    std::unique_ptr<http::Connection> pooled = std::move(slot.idle);
    {
      std::lock_guard lock(engine.mutex);
      slot.idleOrigin.reset();
    }
    idle_probe::Result probed = idle_probe::probe(*pooled);
    ++op.stats.counters[ConsumerStats::probe_first + static_cast<std::size_t>(probed)];
    if (probed == idle_probe::Result::idle) {
      op.reused = true;
      ++op.stats.counters[ConsumerStats::reused];
      slot.inUse = std::move(pooled);
      attached = true;
    } else {
      pooled->markClosing();
    }
  } else if (slot.hasIdle()) {
    ++op.stats.counters[leased->stale ? ConsumerStats::expired : ConsumerStats::evicted];
    engine.discardIdle(slot);
  }
  if (!attached) {
    if (auto made = newConnection(op, request); !made) return std::unexpected(made.error());
  }

  std::uint32_t connecting = 0;
  if (!op.connectState.compare_exchange_strong(connecting, 1)) {
    closeInUse(slot);
    return op.record(Failure::Cancelled);
  }
  op.wakeWatcher();
  if (auto checked = op.check(); !checked) {
    closeInUse(slot);
    return std::unexpected(checked.error());
  }
  if (op.reused) {
    slot.inUse->setCancel(&op.cancelWord);
    slot.inUse->next(request.platformRequest());
  }
  return Request(std::move(state));
}

// ---------------------------------------------------------------- requests

Request::Request(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Request::Request(Request&&) noexcept = default;

Request::~Request() {
  if (!state_) return;
  State& r = *state_;
  Operation::State& op = *r.operation;
  if (!op.slot) return;
  Slot& slot = op.heldSlot();
  if (!slot.inUse) return;
  http::Connection& connection = *slot.inUse;
  bool young = (awakeNow() - slot.created) / kNanosPerSecond < kMaxConnectionAge.count();
  bool keep = r.headReceived && connection.reusable() && op.keepAlive > 0 && young && !op.aborted();
  if (!keep) {
    closeInUse(slot);
    return;
  }
  connection.setCancel(nullptr);
  slot.idle = std::move(slot.inUse);
  std::lock_guard lock(op.engine->mutex);
  slot.idleOrigin = r.origin;
}

namespace {

bool bodyAllowed(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::expected<void, Error> writeRequest(Request::State& r) {
  Slot& slot = r.slot();
  slot.dataSeen.store(false);
  return slot.inUse->send(r.body ? r.body->reveal() : std::string_view());
}

std::expected<void, Failure> retryRequest(Request::State& r) {
  Operation::State& op = *r.operation;
  if (auto checked = op.check(); !checked) return checked;
  op.retried = true;
  ++op.stats.counters[ConsumerStats::retried];
  closeInUse(r.slot());
  if (op.options.timeout.kind == Timeout::Kind::duration) {
    op.connectDeadline = awakeNow() + op.options.timeout.nanos;
  }
  if (auto made = newConnection(op, r); !made) return made;
  r.headReceived = false;
  op.phase = Phase::send;
  return {};
}

}  // namespace

std::expected<void, Failure> Request::send(std::optional<std::string_view> body) {
  State& r = *state_;
  Operation::State& op = *r.operation;
  if (body && !bodyAllowed(r.method)) return op.record(Failure::InvalidRequest);
  std::uint8_t none = 0;
  if (!op.flags.compare_exchange_strong(none, 1)) return op.record(Failure::Cancelled);
  op.sentAt.store(awakeNow());
  op.sentMarker.store(1);
  op.wakeWatcher();
  if (auto checked = op.check(); !checked) return checked;
  op.phase = Phase::send;
  if (!r.slot().inUse) return op.record(Failure::WriteFailed);
  if (body) r.body.emplace(*body);
  auto written = writeRequest(r);
  if (!written) {
    Slot& slot = r.slot();
    bool firstTry = op.reused && !op.retried;
    if (firstTry) ++op.stats.counters[ConsumerStats::reuse_failed];
    if (firstTry && r.method != "POST" &&
        (!slot.dataSeen.load() || (r.retryable && slot.inUse->bufferedReadBytes() == 0))) {
      if (auto retried = retryRequest(r); !retried) return retried;
      written = writeRequest(r);
    }
    if (!written) return op.record(Failure::WriteFailed);
  }
  return {};
}

std::expected<const http::ResponseHead*, Failure> Request::receiveHead() {
  State& r = *state_;
  Operation::State& op = *r.operation;
  op.phase = Phase::head;
  if (!r.slot().inUse) return op.record(Failure::ReadFailed);
  auto head = r.connection().receiveHead();
  if (!head) {
    Error error = head.error();
    bool firstTry = op.reused && !op.retried;
    if (firstTry) ++op.stats.counters[ConsumerStats::reuse_failed];
    bool droppedConnection = error == Error::HttpConnectionClosing ||
                             error == Error::ConnectionResetByPeer ||
                             error == Error::UnexpectedReadFailure || error == Error::EndOfStream;
    if (firstTry && r.method != "POST" && r.retryable &&
        r.connection().bufferedReadBytes() == 0 && droppedConnection) {
      if (auto retried = retryRequest(r); !retried) return std::unexpected(retried.error());
      if (!writeRequest(r)) return op.record(Failure::WriteFailed);
      op.phase = Phase::head;
      head = r.connection().receiveHead();
    }
    if (!head) {
      error = head.error();
      // An unusable content coding is an invalid head too.
      bool invalid = error == Error::HttpHeadersInvalid || error == Error::HttpHeadersOversize;
      return op.record(invalid ? Failure::InvalidResponse : Failure::ReadFailed);
    }
  }
  r.headReceived = true;
  std::uint64_t ms = millisSince(op.openedAt, awakeNow());
  op.stats.record(op.reused && !op.retried ? ConsumerStats::head_ms_reused
                                           : ConsumerStats::head_ms_new,
                  ms);
  op.keepAlive = nanos(keepAliveWindow(*head));
  op.phase = Phase::body;
  return &r.connection().response();
}

std::expected<void, Failure> Request::stream(const std::function<bool(std::string_view)>& sink) {
  State& r = *state_;
  Operation::State& op = *r.operation;
  if (!r.headReceived || !r.slot().inUse) return op.record(Failure::InvalidRequest);
  http::Connection& connection = r.connection();
  char transfer[kTransferBytes];
  std::expected<void, Failure> outcome;
  for (;;) {
    auto got = connection.readDecoded(transfer);
    if (!got) {
      outcome = op.record(got.error() == Error::OutOfMemory ? Failure::OutOfMemory
                                                            : Failure::ReadFailed);
      break;
    }
    if (*got == 0) {
      r.bodyFinished = true;
      op.phase = Phase::complete;
      break;
    }
    if (!sink(std::string_view(transfer, *got))) {
      outcome = op.record(Failure::ResponseTooLarge);
      break;
    }
  }
  wipe(transfer, sizeof(transfer));
  return outcome;
}

std::expected<std::span<char>, Failure> Request::readAll(std::span<char> buffer) {
  std::size_t filled = 0;
  auto streamed = stream([&](std::string_view piece) {
    if (piece.size() > buffer.size() - filled) return false;
    std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += piece.size();
    return true;
  });
  if (!streamed) return std::unexpected(streamed.error());
  return buffer.first(filled);
}

}  // namespace transport
