#include "app/execution_server/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "app/execution_half.hpp"
#include "app/execution_server/execution_mode.hpp"
#include "app/execution_server/link_testing.hpp"
#include "app/logging/log_testing.hpp"

namespace harrowby::execution_server {
namespace {

using execution_testing::callPayload;
using execution_testing::encodedRoute;
using execution_testing::readFrame;
using execution_testing::sampleRoute;
using link::frame::Kind;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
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
  ::close(input.write);
  input.write = -1;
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
  ::close(link.write);
  link.write = -1;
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
