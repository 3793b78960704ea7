#include "app/execution_server/server.hpp"

#include <unistd.h>

#include <new>
#include <thread>

#include "app/link/rpc.hpp"
#include "app/logging/logging.hpp"
#include "engine/base/thread.hpp"

namespace harrowby::execution_server {

namespace frame = link::frame;
namespace payload = link::payload;
namespace control = link::control;

void hardExit(std::uint8_t status) noexcept { ::_exit(status); }

void armWatchdog(std::chrono::milliseconds deadline) noexcept {
  try {
    auto started = varnell::thread::startDetached(kWatchdogStackBytes, [deadline] {
      std::this_thread::sleep_for(deadline);
      hardExit(Exit::exit_deadline);
    });
    if (started) return;
  } catch (const std::bad_alloc&) {
  }
  hardExit(Exit::exit_deadline);
}

bool Server::start(int outputFd, const OutboundLimits& limits) {
  if (!pending.init(kPendingCallSlots)) return false;
  return outbound
      .start(outputFd, link::channel::Config{.dataCapacity = limits.dataFrames,
                                              .dataBytes = limits.dataBytes,
                                              .controlCapacity = limits.controlFrames,
                                              .controlBytes = limits.controlBytes})
      .has_value();
}

bool Server::protocolFailed() {
  std::lock_guard lock(mutex_);
  return protocolFailure_;
}

bool Server::deliver(frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message) {
  auto violation = [this] {
    std::lock_guard lock(mutex_);
    protocolFailure_ = true;
    return true;
  };
  switch (kind) {
    case frame::Kind::call: {
      struct Task {
        Server* server;
        std::uint64_t id;
        payload::Buffer payload;
      };
      auto copy = payload::Buffer::copyOf(message);
      if (!copy) fail(Exit::resource_unavailable);
      auto* task = new (std::nothrow) Task{this, id, std::move(*copy)};
      if (task == nullptr) fail(Exit::resource_unavailable);
      try {
        auto started = varnell::thread::startDetached(kRequestStackBytes, [task] {
          std::unique_ptr<Task> owned(task);
          answerRequest(*owned->server, owned->id, std::move(owned->payload));
        });
        if (!started) fail(Exit::resource_unavailable);
      } catch (const std::bad_alloc&) {
        fail(Exit::resource_unavailable);
      }
      return false;
    }
    case frame::Kind::reply: {
      auto copy = payload::Buffer::copyOf(message);
      if (!copy) fail(Exit::resource_unavailable);
      pending.deposit(id, std::move(*copy));
      return false;
    }
    case frame::Kind::control: {
      auto decoded = payload::decodeExact<control::Message>(message);
      if (!decoded) return violation();
      if (decoded->tag == control::Tag::credit) {
        std::lock_guard lock(mutex_);
        grantedEvents_ = std::max(grantedEvents_, decoded->first);
        grantedBytes_ = std::max(grantedBytes_, decoded->second);
        wake_ = true;
        forwarderWake_.notify_one();
        return false;
      }
      if (decoded->tag == control::Tag::ping) {
        // A pong that does not fit the control queue now is dropped.
        auto pong = payload::encode(control::Message{.tag = control::Tag::pong, .first = decoded->first});
        if (pong) outbound.submit(frame::Kind::control, 0, std::move(*pong), false);
        return false;
      }
      return violation();
    }
    default:
      return violation();
  }
}

void Server::sendReply(std::uint64_t requestId, payload::Buffer reply) {
  if (outbound.submit(frame::Kind::reply, requestId, std::move(reply), true) !=
      link::channel::Submitted::queued) {
    fail(Exit::resource_unavailable);
  }
}

payload::Buffer Server::replyError(link::error_code::PortError error) {
  auto reply = link::rpc::encodeError(error);
  if (!reply) fail(Exit::resource_unavailable);
  return std::move(*reply);
}

void Server::deferReply(DeferredReply reply) {
  std::lock_guard lock(mutex_);
  try {
    deferred_.push_back(std::move(reply));
  } catch (const std::bad_alloc&) {
    fail(Exit::resource_unavailable);
  }
  wake_ = true;
  forwarderWake_.notify_one();
}

void Server::notifyEvents() {
  std::lock_guard lock(mutex_);
  wake_ = true;
  eventsPending_ = true;
  forwarderWake_.notify_one();
}

void Server::notifyEventsThunk(void* server) { static_cast<Server*>(server)->notifyEvents(); }

bool Server::startForwarder() {
  try {
    return varnell::thread::startDetached(kForwarderStackBytes, [this] { forwarderMain(); }).has_value();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Server::forwarderMain() {
  std::optional<event_sink::OwnedCoreEvent> held;
  std::uint64_t eventsSent = 0;
  std::uint64_t bytesSent = 0;
  for (;;) {
    bool notified = false;
    {
      std::unique_lock lock(mutex_);
      forwarderWake_.wait(lock, [this] { return wake_; });
      notified = eventsPending_;
      wake_ = false;
      eventsPending_ = false;
    }
    const std::uint64_t cycleStart = eventsSent;
    while (forwardStep(held, eventsSent, bytesSent)) {
    }
    if (notified && eventsSent == cycleStart) {
      if (outbound.submit(frame::Kind::notice, 0, payload::Buffer{}, true) !=
          link::channel::Submitted::queued) {
        fail(Exit::resource_unavailable);
      }
    }
  }
}

bool Server::forwardStep(std::optional<event_sink::OwnedCoreEvent>& held, std::uint64_t& eventsSent,
                         std::uint64_t& bytesSent) {
  std::uint64_t grantedEvents = 0;
  std::uint64_t grantedBytes = 0;
  {
    std::lock_guard lock(mutex_);
    grantedEvents = grantedEvents_;
    grantedBytes = grantedBytes_;
  }
  bool sentEvent = false;
  if (!held && eventsSent < grantedEvents) held = runtime.vtable->takeEvent(runtime.runtime);
  if (held && eventsSent < grantedEvents && held->body.size() <= grantedBytes &&
      bytesSent <= grantedBytes - held->body.size()) {
    const std::uint64_t bytes = held->body.size();
    sendEvent(std::move(*held));
    held.reset();
    ++eventsSent;
    bytesSent += bytes;
    sentEvent = true;
  }
  const bool sentReply = deferredPass(held);
  return sentEvent || sentReply;
}

void Server::sendEvent(event_sink::OwnedCoreEvent event) {
  link::rpc::EventFrame frame;
  frame.sequence = event.sequence;
  frame.sessionId = event.sessionId;
  frame.runId = event.runId;
  frame.accountedSize = event.body.size();
  try {
    frame.text = std::move(event.body);
  } catch (const std::bad_alloc&) {
    fail(Exit::resource_unavailable);
  }
  auto encoded = link::rpc::encodeEvent(frame);
  payload::wipe(frame.text.data(), frame.text.size());
  if (!encoded) fail(Exit::resource_unavailable);
  if (outbound.submit(frame::Kind::event, 0, std::move(*encoded), true) !=
      link::channel::Submitted::queued) {
    fail(Exit::resource_unavailable);
  }
}

bool Server::deferredPass(const std::optional<event_sink::OwnedCoreEvent>& held) {
  std::vector<DeferredReply> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(deferred_);
  }
  if (items.empty()) return false;
  bool sent = false;
  std::vector<DeferredReply> kept;
  try {
    kept.reserve(items.size());
  } catch (const std::bad_alloc&) {
    fail(Exit::resource_unavailable);
  }
  for (DeferredReply& item : items) {
    bool delivered = true;
    if (held && held->sessionId == item.sessionKey &&
        (!item.sequence || held->sequence <= *item.sequence)) {
      delivered = false;
    } else {
      delivered = runtime.vtable->pendingEventCount(runtime.runtime, item.sessionKey, item.sequence) == 0;
    }
    if (item.kind == DeferredReply::Kind::observation) {
      auto reply = payload::Buffer::allocate(32);
      if (!reply) fail(Exit::resource_unavailable);
      payload::Writer writer(reply->span());
      writer.u16(0);
      writer.u8(1);
      writer.u64(item.valueA);
      writer.u64(item.valueB);
      writer.u64(item.sequence.value_or(0));
      writer.u8(delivered ? 1 : 0);
      writer.u32(item.valueC);
      writer.finish();
      sendReply(item.requestId, std::move(*reply));
      sent = true;
    } else if (delivered) {
      sendReply(item.requestId, std::move(item.reply));
      sent = true;
    } else {
      kept.push_back(std::move(item));
    }
  }
  if (!kept.empty()) {
    std::lock_guard lock(mutex_);
    try {
      kept.insert(kept.end(), std::make_move_iterator(deferred_.begin()),
                  std::make_move_iterator(deferred_.end()));
    } catch (const std::bad_alloc&) {
      fail(Exit::resource_unavailable);
    }
    deferred_.swap(kept);
  }
  return sent;
}

catalog::Lease* resolveLease(Server& server, std::optional<std::uint64_t> leaseId) {
  if (!leaseId) return nullptr;
  auto lease = server.leases.find(*leaseId);
  if (!lease) server.fail(Exit::protocol_violation);
  return *lease;
}

std::uint8_t serve(const ServeContext& context, const LinkDescription& link) {
  std::unique_ptr<Server> server(new (std::nothrow) Server());
  if (!server) return static_cast<std::uint8_t>(Exit::resource_unavailable);
  server->faultHooks = context.faultHooks;
  if (!server->start(link.outputFd, link.outbound)) {
    return static_cast<std::uint8_t>(Exit::resource_unavailable);
  }
  auto port = context.createRuntime(EventNotification{server.get(), &Server::notifyEventsThunk});
  if (!port) return static_cast<std::uint8_t>(Exit::resource_unavailable);
  server->runtime = std::move(*port);
  logging::message(engine::Level::info, "execution half serving an Agent Runtime");

  // From here on threads that are never joined use the server: it lives
  // until the process ends.
  Server& live = *server.release();
  if (!live.startForwarder()) return static_cast<std::uint8_t>(Exit::resource_unavailable);

  link::channel::Inbound inbound;
  auto initialised = inbound.init(
      *link.reader, link.inbound,
      [&live](frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message) {
        return live.deliver(kind, id, message);
      });
  if (!initialised) return static_cast<std::uint8_t>(Exit::resource_unavailable);
  const link::channel::EndReason end = inbound.run();

  armWatchdog(context.shutdownDeadline);
  live.pending.close();
  live.leases.close(live.runtime.runtime, *live.runtime.vtable);
  if (live.runtime.shutdown) live.runtime.shutdown();

  switch (end.end) {
    case link::channel::End::ended:
    case link::channel::End::stopped:
      return static_cast<std::uint8_t>(live.protocolFailed() ? Exit::protocol_violation
                                                             : Exit::link_closed);
    case link::channel::End::read_failed:
      return static_cast<std::uint8_t>(Exit::transport_failed);
    case link::channel::End::out_of_memory:
      return static_cast<std::uint8_t>(Exit::resource_unavailable);
    case link::channel::End::violation:
      break;
  }
  return static_cast<std::uint8_t>(Exit::protocol_violation);
}

}  // namespace harrowby::execution_server
