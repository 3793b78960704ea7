// The execution process's side of the link once the identities agree: the
// server record, the delivery of every inbound message by kind (a call gets
// a thread of its own, a reply goes to the waiting call, credit and pings
// are handled, anything else stops the link), the event forwarder that
// sends engine events within the credit granted and the replies that must
// follow them, the shutdown watchdog and the immediate exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/execution_server/registry.hpp"
#include "app/link/channel.hpp"
#include "app/link/frame.hpp"
#include "app/link/payload.hpp"
#include "app/link/pending.hpp"
#include "app/session/port_impl.hpp"

namespace harrowby::execution_server {

// Exit statuses of the execution process.
enum class Exit : std::uint8_t {
  link_closed = 0,
  identity_refused = 10,
  protocol_violation = 11,
  transport_failed = 12,
  resource_unavailable = 13,
  exit_deadline = 14,
};

// Ends the process at once with the status: no log record, no flush, no
// exit handlers.
[[noreturn]] void hardExit(std::uint8_t status) noexcept;
[[noreturn]] inline void hardExit(Exit status) noexcept { hardExit(static_cast<std::uint8_t>(status)); }

// Starts the detached watchdog that ends the process with 14 once the
// deadline has passed; ends it with 14 at once when it cannot be started.
void armWatchdog(std::chrono::milliseconds deadline) noexcept;

// The runtime as the factory hands it over.
struct RuntimePort {
  void* runtime = nullptr;
  const session::port_impl::RuntimeVtable* vtable = nullptr;
  std::function<void()> shutdown;  // shuts the runtime and its sessions down
};

// The run breadcrumbs of fault capture, offered only when it is installed.
struct FaultHooks {
  std::uint32_t (*beginRun)(std::uint64_t sessionRouteId, std::uint64_t runId) noexcept = nullptr;
  void (*finishRun)(std::uint32_t token, std::uint64_t sessionRouteId, std::uint64_t runId) noexcept =
      nullptr;
  bool present = false;
};

// The notification the runtime calls when it queued events.
struct EventNotification {
  void* server = nullptr;
  void (*notify)(void* server) = nullptr;
};

// What the shell hands to serve. The factory creates the runtime (it logs
// why when it cannot) and returns nothing on failure.
struct ServeContext {
  std::function<std::optional<RuntimePort>(EventNotification)> createRuntime;
  std::chrono::milliseconds shutdownDeadline{3000};
  FaultHooks faultHooks;
};

struct OutboundLimits {
  std::size_t dataFrames = 256;
  std::size_t dataBytes = 68'157'440;
  std::size_t controlFrames = 32;
  std::size_t controlBytes = 65'536;
};

// What the link runs on after the identity exchange.
struct LinkDescription {
  link::frame::Reader* reader = nullptr;
  int outputFd = -1;
  link::channel::Limits inbound;
  OutboundLimits outbound;
};

// A reply that must not overtake the events of its session, or an
// observation whose reply is built when it is sent.
struct DeferredReply {
  enum class Kind : std::uint8_t { reply = 0, observation = 1 };
  std::uint64_t sessionKey = 0;
  std::uint64_t requestId = 0;
  link::payload::Buffer reply;       // kind reply
  std::uint64_t valueA = 0;          // kind observation
  std::uint64_t valueB = 0;
  std::optional<std::uint64_t> sequence;
  std::uint32_t valueC = 0;
  Kind kind = Kind::reply;
};

inline constexpr std::size_t kPendingCallSlots = 64;
inline constexpr std::size_t kRequestStackBytes = 4'194'304;
inline constexpr std::size_t kForwarderStackBytes = 262'144;
inline constexpr std::size_t kWatchdogStackBytes = 65'536;

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Allocates the pending-call slots and starts the writer. Resource
  // failures answer false.
  bool start(int outputFd, const OutboundLimits& limits);

  // Every fatal path of the server's threads (statuses 11 and 13).
  [[noreturn]] void fail(Exit status) noexcept { hardExit(status); }

  // The inbound delivery: true asks the reader to stop.
  bool deliver(link::frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message);

  // Queues a reply frame for a call; a queue that refuses it ends the
  // process with 13.
  void sendReply(std::uint64_t requestId, link::payload::Buffer reply);
  // The 2-byte reply of an error (13 when it cannot be allocated).
  link::payload::Buffer replyError(link::error_code::PortError error);
  // Hands a reply to the forwarder, which sends it after the session's
  // events that are queued already.
  void deferReply(DeferredReply reply);

  // The runtime's notification that events were queued.
  void notifyEvents();
  static void notifyEventsThunk(void* server);

  // Starts the detached event forwarder.
  bool startForwarder();

  bool protocolFailed();

  link::channel::Outbound outbound;
  link::pending::Table pending;
  Registry registry;
  RuntimePort runtime;
  FaultHooks faultHooks;
  Leases leases;

 private:
  void forwarderMain();
  // Sends what the credit allows and the deferred replies that may go;
  // true when anything was sent.
  bool forwardStep(std::optional<event_sink::OwnedCoreEvent>& held, std::uint64_t& eventsSent,
                   std::uint64_t& bytesSent);
  bool deferredPass(const std::optional<event_sink::OwnedCoreEvent>& held);
  void sendEvent(event_sink::OwnedCoreEvent event);

  std::uint64_t grantedEvents_ = 0;
  std::uint64_t grantedBytes_ = 0;
  std::vector<DeferredReply> deferred_;
  std::mutex mutex_;
  std::condition_variable forwarderWake_;
  bool protocolFailure_ = false;
  bool wake_ = false;
  bool eventsPending_ = false;
};

// Answers one call of the UI process on the calling thread (which is the
// call's own): checks the frame, decodes the body, finds the target, calls
// the port slot and queues the reply.
void answerRequest(Server& server, std::uint64_t requestId, link::payload::Buffer payload);

// The catalog of a lease id named by a request: nothing when none is named,
// the lease when the table has it; an unknown id ends the process with 11.
catalog::Lease* resolveLease(Server& server, std::optional<std::uint64_t> leaseId);

// Runs the link until it ends: the server, the writer, the runtime from the
// factory, the forwarder, the inbound loop, then the shutdown under the
// watchdog. Returns the exit status.
std::uint8_t serve(const ServeContext& context, const LinkDescription& link);

}  // namespace harrowby::execution_server
