// What the transport writes to the log, in a child process that installs
// the UI process's log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/logging/child_testing.hpp"
#include "app/logging/log_testing.hpp"
#include "app/logging/logging.hpp"
#include "app/logging/transport_testing.hpp"
#include "engine/base/test_support.hpp"
#include "engine/testing/https_server.hpp"

namespace transport {
namespace {

namespace srv = varnell::http::testing;
using namespace std::chrono_literals;

// A loopback port nothing listens on.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void transportLog(const std::string& dir) {
  logging::Options options;
  options.directory = dir + "/logs";
  options.session = logging::freshSessionId().value();
  logging::install(engine::ProcessKind::ui, options);
  if (!logging::installed.load()) std::_Exit(3);
  {
    Engine quiet;
    quiet.report(true);  // no traffic: nothing
  }
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  transport_testing::Fixture fixture({});
  RunOptions update;
  update.consumer = Consumer::update;
  auto refused = fixture.exchange("GET", "http://127.0.0.1:" + std::to_string(closedPort()) + "/",
                                  {}, update);
  if (refused.outcome) std::_Exit(4);

  server.push(srv::stallAfter(""));
  std::atomic<std::uint32_t> cancel{0};
  RunOptions cancellable;
  cancellable.consumer = Consumer::inbox;
  cancellable.cancellation = Cancellation::ofAtomic(cancel);
  std::thread canceller = transport_testing::cancelAfter(cancel, 200ms);
  auto cancelled = fixture.exchange("GET", server.url("/"), {}, cancellable);
  canceller.join();
  if (cancelled.outcome) std::_Exit(5);

  server.push(srv::stallAfter(""));
  RunOptions completion;
  completion.consumer = Consumer::completion;
  completion.timeout = Timeout::after(300ms);
  auto late = fixture.exchange("POST", server.url("/"), {}, completion, std::string("{}"));
  if (late.outcome) std::_Exit(6);

  fixture.engine->report(true);
  logging::finish(app::ExitReason::user_quit, logging::deadline(20000));
}

const bool registered = logging_testing::registerScenario("transport-log", &transportLog);

TEST(TransportLog, FailuresAndForcedReports) {
  varnell::testing::TempDir dir("transport-log-");
  logging_testing::ChildProcess child("transport-log", dir.path());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << logging_testing::describeStatus(status);
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
  for (const auto& line : logging_testing::readLines(dir / "logs/ui.log")) {
    if (line["event"] != "legacy.harrowby") continue;
    std::string text = line["fields"]["message"];
    (line["level"] == "warn" ? warnings : infos).push_back(text);
  }
  ASSERT_EQ(warnings.size(), 2U);  // the cancel wrote nothing
  EXPECT_TRUE(std::regex_match(
      warnings[0], std::regex("http id=1 consumer=update phase=connect cause=ConnectFailed "
                              "send=not_sent reused=false retried=false elapsed_ms=[0-9]+ "
                              "addresses=1 attempted=1 tls=0 connect=1 capped=0")))
      << warnings[0];
  EXPECT_TRUE(std::regex_match(
      warnings[1], std::regex("http id=3 consumer=completion phase=head cause=DeadlineExceeded "
                              "send=may_have_been_sent reused=false retried=false "
                              "elapsed_ms=[0-9]+ addresses=1 attempted=1 tls=0 connect=0 "
                              "capped=0")))
      << warnings[1];
  ASSERT_EQ(infos.size(), 4U);  // the quiet engine's report wrote nothing
  EXPECT_EQ(infos[0].rfind("http stats consumer=update requests=1 reused=0 retried=0 ", 0), 0U)
      << infos[0];
  EXPECT_EQ(infos[1].rfind("http stats consumer=completion requests=1 ", 0), 0U) << infos[1];
  EXPECT_EQ(infos[2].rfind("http stats consumer=inbox requests=1 ", 0), 0U) << infos[2];
  EXPECT_EQ(infos[3], "http stats retired=0");
}

}  // namespace
}  // namespace transport
