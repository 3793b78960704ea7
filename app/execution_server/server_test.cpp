#include "app/execution_server/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <chrono>
#include <thread>

#include "app/execution_half.hpp"
#include "app/execution_server/execution_mode.hpp"
#include "app/execution_server/link_testing.hpp"
#include "app/logging/log_testing.hpp"
#include "engine/base/proc.hpp"

namespace harrowby::execution_server {
namespace {

using execution_testing::callPayload;
using execution_testing::encodedRoute;
using execution_testing::readFrame;
using execution_testing::sampleRoute;
using link::frame::Kind;

void closeEnd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe closed with the test.
struct Pipe {
  varnell::proc::PipeEnds ends = varnell::proc::pipeCloexec().value();
  int& read = ends.read;
  int& write = ends.write;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    closeEnd(ends.read);
    closeEnd(ends.write);
  }
};

// A runtime port whose slots answer what the test sets.
struct Script {
  std::optional<PortError> createError;
  std::optional<PortError> releaseError;
  int creates = 0;
};
Script script;

std::expected<session::port_impl::CreatedSession, PortError> scriptedCreate(
    void*, const session::port_impl::SessionCreateRequest& request) {
  ++script.creates;
  if (script.createError) return std::unexpected(*script.createError);
  return session::port_impl::CreatedSession{.sessionId = 1000 + request.route->routeKey[0], .port = {}};
}

std::expected<void, PortError> scriptedRelease(void*, session::port_impl::SessionPort) {
  if (script.releaseError) return std::unexpected(*script.releaseError);
  return {};
}

std::uint64_t noPending(void*, std::uint64_t, std::optional<std::uint64_t>) { return 0; }
std::optional<event_sink::OwnedCoreEvent> noEvent(void*) { return std::nullopt; }
std::expected<void, PortError> releaseCatalog(void*, catalog::Lease*) { return {}; }

const session::port_impl::RuntimeVtable scriptedPort = {
    .createSessionRoute = &scriptedCreate,
    .releaseClosedSession = &scriptedRelease,
    .takeEvent = &noEvent,
    .pendingEventCount = &noPending,
    .releaseSkillCatalog = &releaseCatalog,
};

// A server writing into a pipe the test reads. Request threads outlive a
// test's scope, so the server is never freed.
struct InProcessServer {
  Pipe pipe;
  Server* server = new Server();
  link::frame::Reader reader{pipe.read};

  InProcessServer() {
    static std::vector<Server*> keep;
    keep.push_back(server);
    EXPECT_TRUE(server->start(pipe.write, {}));
    server->runtime = RuntimePort{.runtime = nullptr, .vtable = &scriptedPort, .shutdown = {}};
  }
  std::vector<std::uint8_t> call(std::uint64_t id, const std::vector<std::uint8_t>& payload) {
    EXPECT_FALSE(server->deliver(Kind::call, id, payload));
    auto reply = readFrame(reader);
    if (!reply) return {};
    EXPECT_EQ(reply->header.kind, Kind::reply);
    EXPECT_EQ(reply->header.id, id);
    return reply->payload;
  }
};

TEST(Dispatch, RoutesAreCreatedRegisteredAndRetiredWithTheirSlotsAnswers) {
  InProcessServer fixture;
  script = {};
  const auto routeCall = callPayload(1, 0, encodedRoute(sampleRoute()));

  script.createError = PortError::UnknownSession;
  EXPECT_EQ(fixture.call(4, routeCall), (std::vector<std::uint8_t>{0x22, 0x00}));

  script.createError.reset();
  EXPECT_EQ(fixture.call(5, routeCall),
            (std::vector<std::uint8_t>{0, 0, 0xEF, 0x03, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  script.releaseError = PortError::SessionNotClosed;
  EXPECT_EQ(fixture.call(6, callPayload(3, 1)), (std::vector<std::uint8_t>{35, 0}));
  RegistryEntry* kept = fixture.server->registry.acquire(1);
  ASSERT_NE(kept, nullptr);
  fixture.server->registry.release(kept);

  script.releaseError.reset();
  EXPECT_EQ(fixture.call(7, callPayload(3, 1)), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(fixture.server->registry.acquire(1), nullptr);
}

TEST(Dispatch, ARouteNamingALeaseNeedsTheLeaseAndOpenLeases) {
  InProcessServer fixture;
  script = {};
  auto route = sampleRoute();
  route.skillCatalogLease = 9;
  const auto leasedCall = callPayload(1, 0, encodedRoute(route));
  EXPECT_EQ(fixture.call(1, leasedCall), (std::vector<std::uint8_t>{12, 0}));
  EXPECT_EQ(script.creates, 0);

  fixture.server->leases.close(nullptr, scriptedPort);
  EXPECT_EQ(fixture.call(2, leasedCall), (std::vector<std::uint8_t>{32, 0}));
  EXPECT_EQ(fixture.call(3, callPayload(40, 1)), (std::vector<std::uint8_t>{32, 0}));
  // Without a lease the route does not touch the closed gate.
  EXPECT_EQ(fixture.call(4, callPayload(1, 0, encodedRoute(sampleRoute()))).size(), 18u);
  EXPECT_EQ(script.creates, 1);
}

// An event queue the forwarder takes from: events of session 1, in order.
struct ScriptedQueue {
  std::mutex mutex;
  std::deque<event_sink::OwnedCoreEvent> events;
  std::uint64_t nextSequence = 1;

  void add(std::size_t count) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i) {
      events.push_back({.sessionId = 1, .runId = 1, .sequence = nextSequence++, .body = "{}"});
    }
  }
};
ScriptedQueue queue;

std::optional<event_sink::OwnedCoreEvent> takeQueued(void*) {
  std::lock_guard lock(queue.mutex);
  if (queue.events.empty()) return std::nullopt;
  auto event = std::move(queue.events.front());
  queue.events.pop_front();
  return event;
}

std::uint64_t queuedFor(void*, std::uint64_t session, std::optional<std::uint64_t> through) {
  std::lock_guard lock(queue.mutex);
  return static_cast<std::uint64_t>(std::count_if(queue.events.begin(), queue.events.end(), [&](const auto& e) {
    return e.sessionId == session && (!through || e.sequence <= *through);
  }));
}

const session::port_impl::RuntimeVtable queuePort = {
    .createSessionRoute = &scriptedCreate,
    .releaseClosedSession = &scriptedRelease,
    .takeEvent = &takeQueued,
    .pendingEventCount = &queuedFor,
    .releaseSkillCatalog = &releaseCatalog,
};

TEST(Forwarder, EventsGoWithinTheCreditAndADeferredReplyFollowsItsSessionsEvents) {
  InProcessServer fixture;
  Server& server = *fixture.server;
  server.runtime.vtable = &queuePort;
  ASSERT_TRUE(server.startForwarder());
  auto credit = [&](std::uint64_t events) {
    const auto bytes = execution_testing::controlPayload(
        {.tag = link::control::Tag::credit, .first = events, .second = 4'194'304});
    EXPECT_FALSE(server.deliver(Kind::control, 0, bytes));
  };
  auto expectEvents = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
      auto frame = readFrame(fixture.reader);
      ASSERT_TRUE(frame.has_value());
      ASSERT_EQ(frame->header.kind, Kind::event);
      // Sequence, session, run, body length, then the body and three absent parts.
      ASSERT_EQ(frame->payload.size(), 32u + 4 + 2 + 3);
      EXPECT_EQ(frame->payload[0], sequence);
    }
  };

  queue.add(100);
  server.notifyEvents();
  auto notice = readFrame(fixture.reader);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->header.kind, Kind::notice);

  credit(64);
  expectEvents(1, 64);
  auto reply = link::payload::Buffer::copyOf(std::vector<std::uint8_t>{0, 0});
  DeferredReply deferredReply;
  deferredReply.sessionKey = 1;
  deferredReply.requestId = 9;
  deferredReply.reply = std::move(*reply);
  server.deferReply(std::move(deferredReply));
  credit(10);  // smaller totals change nothing
  server.notifyEvents();
  notice = readFrame(fixture.reader);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->header.kind, Kind::notice);

  credit(128);
  expectEvents(65, 100);
  auto deferred = readFrame(fixture.reader);
  ASSERT_TRUE(deferred.has_value());
  EXPECT_EQ(deferred->header.kind, Kind::reply);
  EXPECT_EQ(deferred->header.id, 9u);
  EXPECT_EQ(deferred->payload, (std::vector<std::uint8_t>{0, 0}));
}

std::size_t threadCount() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

const VarnellApi* revisionThirtyOne(std::uint32_t) {
  static const VarnellApi patched = [] {
    VarnellApi copy = *velnor_varnell_get_api(1);
    copy.abi_revision = 31;
    return copy;
  }();
  return &patched;
}

TEST(Serve, RefusedEngineTablesEndTheServerWithThirteenBeforeAnyForwarder) {
  logging_testing::processLogRecords();  // installs the log
  app::Factory factory(&revisionThirtyOne, 0);
  const ServeContext context{
      .createRuntime = [&](EventNotification sink) { return factory.create(sink); },
      .shutdownDeadline = std::chrono::milliseconds(3000),
      .faultHooks = {},
  };
  Pipe input;
  Pipe output;
  link::frame::Reader reader(input.read);
  const std::size_t before = threadCount();
  EXPECT_EQ(serve(context, LinkDescription{.reader = &reader, .outputFd = output.write, .inbound = {},
                                           .outbound = {}}),
            13);
  EXPECT_EQ(threadCount(), before);
  const auto messages = logging_testing::processLogMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "execution half cannot create the Agent Runtime: UnsupportedAbi"),
            messages.end());
}

// Serves a link whose input has ended with a runtime whose shutdown hangs.
void serveWithHangingShutdown() {
  const ServeContext context{
      .createRuntime =
          [](EventNotification) {
            return std::optional(RuntimePort{
                .runtime = nullptr,
                .vtable = &scriptedPort,
                .shutdown = [] { std::this_thread::sleep_for(std::chrono::hours(1)); },
            });
          },
      .shutdownDeadline = std::chrono::milliseconds(3000),
      .faultHooks = {},
  };
  Pipe input;
  Pipe output;
  closeEnd(input.write);
  link::frame::Reader reader(input.read);
  serve(context, LinkDescription{.reader = &reader, .outputFd = output.write, .inbound = {},
                                 .outbound = {}});
  std::_Exit(0);
}

TEST(Serve, AShutdownThatNeverReturnsEndsTheProcessWithFourteenAfterTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(serveWithHangingShutdown(), testing::ExitedWithCode(14), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST(ExecutionMode, OutputAfterTheMoveGoesToDevNullNotToTheLink) {
  Pipe link;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::dup2(link.write, 1) != 1) ::_exit(2);
    ::close(link.write);
    ::close(link.read);
    const auto moved = execution_mode::moveLinkDescriptors();
    if (!moved) ::_exit(3);
    const char noise[] = "printed by the engine";
    const char framed[] = "link";
    if (::write(1, noise, sizeof noise - 1) != sizeof noise - 1) ::_exit(4);
    if (::write(moved->output, framed, sizeof framed - 1) != sizeof framed - 1) ::_exit(5);
    ::_exit(0);
  }
  closeEnd(link.write);
  std::string received;
  std::array<char, 256> buffer{};
  ssize_t got = 0;
  while ((got = ::read(link.read, buffer.data(), buffer.size())) > 0) received.append(buffer.data(), got);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received, "link");
}

}  // namespace
}  // namespace harrowby::execution_server
