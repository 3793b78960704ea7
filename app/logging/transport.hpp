// The UI process's pooled HTTP(S) transport. One `Engine` serves every
// consumer (update check, completions, the hosted service, MCP OAuth, MCP
// HTTP servers, the team inbox): 18 connection slots, each pooling at most
// one kept-alive connection by origin and owner, admission limits per class,
// per-consumer statistics reported to the log at most once an hour.
//
// A consumer runs each exchange through `Engine::run`, whose body function
// opens requests on the `Operation` it is given:
//
//   auto done = engine.run(options, [&](transport::Operation& operation) {
//     auto request = operation.open("GET", url, {});
//     if (!request) return std::expected<void, Failure>(std::unexpected(request.error()));
//     ...send, receiveHead, readAll...
//   });
//
// Beside the body the runner watches the operation's deadline, its connect
// and response budgets and the consumer's cancellation; whichever comes
// first decides the outcome. Failures other than cancellations are logged
// with the operation's counters.
//
// Threads: `run` may be called from several threads at once. The engine's
// mutex guards the pool's bookkeeping and is never held across network I/O.
// An operation and its requests belong to the thread that runs the body.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/http_client.hpp"

namespace transport {

// ---------------------------------------------------------------- names

enum class Consumer : std::uint8_t { update = 0, completion = 1, velnor = 2, mcp_oauth = 3, mcp = 4, inbox = 5 };
inline constexpr std::size_t kConsumers = 6;
// "update", "completion", "velnor", "mcp_oauth", "mcp", "inbox".
std::string_view consumerName(Consumer consumer) noexcept;

enum class Failure : std::uint16_t {
  InvalidRequest = 1,
  DnsFailed,
  ConnectFailed,
  TlsFailed,
  WriteFailed,
  ReadFailed,
  InvalidResponse,
  ResponseTooLarge,
  OutOfMemory,
  ResourceLimit,
  Cancelled,
  DeadlineExceeded,
};
std::string_view failureName(Failure failure) noexcept;
// The diagnostic class: 0 for InvalidRequest through 11 for DeadlineExceeded.
std::uint8_t failureClass(Failure failure) noexcept;

enum class Phase : std::uint8_t { admission = 0, resolve, connect, send, head, body, complete };
std::string_view phaseName(Phase phase) noexcept;

// ---------------------------------------------------------------- pool records

// Who may reuse a pooled connection: a kind byte and a digest of the
// credential (all 0 for consumers without one). Compared byte for byte.
struct OwnerKey {
  std::array<std::uint8_t, 33> bytes{};
  bool operator==(const OwnerKey&) const = default;
};

// Host (raw, at most 255 bytes), port and TLS. Hosts compare ignoring ASCII
// case; ports and TLS exactly.
struct Origin {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const Origin& other) const noexcept;
};

inline constexpr std::size_t kMaxHostBytes = 255;

// The 36 counters of one consumer.
struct ConsumerStats {
  enum Index : std::size_t {
    requests = 0,
    reused,
    new_connections,
    reuse_failed,
    retried,
    expired,
    evicted,
    probe_first,  // 7..11: idle, fin, rst, extra_data, unknown
    connect_ms = 12,
    head_ms_new = 20,
    head_ms_reused = 28,
  };
  static constexpr std::size_t kCounters = 36;
  static constexpr std::size_t kBuckets = 8;
  // Bucket bounds in ms; the eighth bucket ("inf") takes the rest.
  static constexpr std::array<std::uint64_t, 7> kBounds = {50, 100, 250, 500, 1000, 2000, 5000};

  std::array<std::uint64_t, kCounters> counters{};

  void add(const ConsumerStats& other) noexcept;
  // One more value of `ms` milliseconds in the histogram starting at `first`.
  void record(std::size_t first, std::uint64_t ms) noexcept;
  std::uint64_t operator[](std::size_t index) const noexcept { return counters[index]; }
};

inline constexpr std::size_t kSlots = 18;
inline constexpr std::array<std::uint64_t, 3> kClassLimits = {8, 8, 2};
inline constexpr std::uint64_t kMaxResolutions = 8;
inline constexpr std::chrono::seconds kDefaultIdleLimit{30};
inline constexpr std::chrono::seconds kMaxConnectionAge{300};
inline constexpr std::chrono::seconds kBundleRescanAfter{300};
inline constexpr std::chrono::seconds kReportEvery{3600};
inline constexpr std::chrono::milliseconds kAttemptStagger{250};
inline constexpr std::chrono::seconds kMinAttemptCap{2};
inline constexpr std::size_t kReportBytes = 4096;

// Awake-clock and real-clock instants, in nanoseconds.
std::int64_t awakeNow() noexcept;
std::int64_t realNow() noexcept;

// ---------------------------------------------------------------- requests

// The consumer's cancellation: `requested` is polled by the runner.
struct Cancellation {
  const void* context = nullptr;
  bool (*requested)(const void* context) = nullptr;

  // True when the 32-bit word the context points to is not 0.
  static bool requestedAtomic(const void* context);
  static Cancellation ofAtomic(const std::atomic<std::uint32_t>& word) {
    return {&word, &requestedAtomic};
  }
};

// The bound of a whole exchange.
struct Timeout {
  enum class Kind : std::uint8_t { none, deadline, duration };
  Kind kind = Kind::none;
  bool realClock = false;  // a deadline on the real clock, else the awake clock
  std::int64_t nanos = 0;  // the instant, or the duration

  static Timeout after(std::chrono::nanoseconds duration) {
    return {Kind::duration, false, duration.count()};
  }
  static Timeout at(std::int64_t instant, bool realClock = false) {
    return {Kind::deadline, realClock, instant};
  }
};

// How the runner bounds the connect and the response.
struct Budget {
  enum class Kind : std::uint8_t { deadline, connect, phased };
  Kind kind = Kind::deadline;
  // A connection must be attached within this (0: by the operation's
  // deadline). connect and phased.
  std::chrono::nanoseconds connect{0};
  // phased: the response must complete within this once the request is
  // being written.
  std::chrono::nanoseconds response{0};
};

struct RequestOptions {
  // Names must be HTTP tokens and not one of the headers the client sets
  // itself; values without leading or trailing blanks or control bytes.
  std::vector<varnell::http::Header> extraHeaders;
  // Host, Authorization, User-Agent, Connection, Accept-Encoding and
  // Content-Type: default, omitted or replaced. Connection defaults to
  // "keep-alive" and Accept-Encoding to the codings the transport decodes.
  varnell::http::StandardHeaders headers;
  // May the request be sent again on a fresh connection after a reused one
  // failed? Default: GET and HEAD only; never POST.
  std::optional<bool> retryable;
  // Never reuse a pooled connection.
  bool fresh = false;
};

struct Diagnostic {
  std::uint32_t elapsedMs = 0;
  Phase phase = Phase::admission;
  std::uint8_t failureClass = 0;
};

struct RunFailure {
  Failure failure = Failure::InvalidRequest;
  Diagnostic diagnostic;
};

struct RunOptions {
  Consumer consumer = Consumer::update;
  OwnerKey owner;
  bool classOne = false;
  bool classTwo = false;
  Timeout timeout;
  std::optional<Cancellation> cancellation;
  Budget budget;
};

class Engine;
class Operation;
struct Slot;

// One request on an operation's connection. The destructor ends it: the
// connection goes back to its slot when the response was read whole and the
// server allows keeping it, and is closed otherwise. A request ends within
// the body function that opened it.
class Request {
 public:
  Request(Request&&) noexcept;
  Request& operator=(Request&&) = delete;
  ~Request();

  // Writes the request; a body only with POST, PUT and PATCH.
  std::expected<void, Failure> send(std::optional<std::string_view> body = std::nullopt);
  std::expected<const varnell::http::ResponseHead*, Failure> receiveHead();
  // The decoded body into `buffer`; a longer body is ResponseTooLarge.
  std::expected<std::span<char>, Failure> readAll(std::span<char> buffer);
  // The decoded body in pieces; a sink that returns false ends it with
  // ResponseTooLarge.
  std::expected<void, Failure> stream(const std::function<bool(std::string_view)>& sink);

  struct State;

 private:
  friend class Operation;
  explicit Request(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// One exchange of a consumer, created by `Engine::run`.
class Operation {
 public:
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  std::expected<Request, Failure> open(std::string_view method, std::string_view url,
                                       RequestOptions options);
  Diagnostic diagnose(Failure failure) const noexcept;

  std::uint64_t id() const noexcept;
  // This operation's counters so far.
  const ConsumerStats& stats() const noexcept;
  bool reused() const noexcept;
  bool retried() const noexcept;

  // What the connect step did: addresses resolved, attempts started, and
  // attempts that failed in TLS, failed otherwise, or hit their time cap.
  struct ConnectCounts {
    std::uint64_t addresses = 0;
    std::uint64_t attempted = 0;
    std::uint64_t tls = 0;
    std::uint64_t connect = 0;
    std::uint64_t capped = 0;
  };
  ConnectCounts connectCounts() const noexcept;

  struct State;

 private:
  friend class Engine;
  friend class Request;
  explicit Operation(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// How names are looked up; tests give their own.
using Lookup = std::function<std::expected<std::vector<varnell::http::Address>, varnell::Error>(
    const std::string& host, std::uint16_t port)>;

struct EngineOptions {
  // Trusted certificates, rescanned into each slot at most every 300 s.
  varnell::http::TlsSettings tls;
  // Default: the system's resolver.
  Lookup lookup;
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  // Requires that no operation runs; forces a report and closes every
  // pooled connection.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  using Body = std::function<std::expected<void, Failure>(Operation&)>;
  // Runs one exchange; the body's result, or the failure with its
  // diagnostic.
  std::expected<void, RunFailure> run(const RunOptions& options, const Body& body);

  // Closes the pooled connections of this owner now, and its connections in
  // use when their operations end.
  void retire(const OwnerKey& owner);
  // Writes the statistics to the log when something changed and an hour
  // passed since the last report (or at once when forced).
  void report(bool force);
  // The report text of the current statistics (what report would write).
  std::string reportText() const;

  // The result of a lease: the slot, the further slots (marked busy) whose
  // stale connections the caller evicts, whether the slot was picked for
  // reuse and whether its pooled connection is stale.
  struct Lease {
    std::size_t slot = 0;
    std::vector<std::size_t> evict;
    bool reuse = false;
    bool stale = false;
  };
  // ResourceLimit when every slot is busy.
  std::expected<Lease, Failure> lease(const Origin& origin, const OwnerKey& owner, bool fresh);

  struct State;
  State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The idle window a response grants its connection: from "Keep-Alive:
// timeout=n", 0 (no pooling) for n below 2, else n - 1 seconds up to 30;
// 30 s without a usable parameter.
std::chrono::seconds keepAliveWindow(const varnell::http::ResponseHead& head) noexcept;

// The time cap of one connect attempt: min(remaining, max(remaining /
// addresses left including this one, 2 s)).
std::chrono::nanoseconds attemptCap(std::chrono::nanoseconds remaining,
                                    std::size_t addressesLeft) noexcept;

// IPv6 and IPv4 alternate from the first address on, as long as both remain;
// the order within a family is kept.
std::vector<varnell::http::Address> interleaveFamilies(std::vector<varnell::http::Address> found);

}  // namespace transport
