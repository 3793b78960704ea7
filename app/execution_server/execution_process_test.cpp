// The execution process as the UI process meets it: the real program,
// started with "--execution-host" on a pair of pipes, spoken to frame by
// frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/execution_server/link_testing.hpp"
#include "app/link/handshake.hpp"
#include "app/link/peer_testing.hpp"
#include "app/logging/log_testing.hpp"
#include "engine/base/test_support.hpp"

namespace harrowby::execution_server {
namespace {

using execution_testing::callPayload;
using execution_testing::controlPayload;
using execution_testing::encodedRoute;
using execution_testing::readFrame;
using execution_testing::sampleRoute;
using execution_testing::writeFrame;
using link::control::Message;
using link::control::Tag;
using link::frame::Kind;
namespace handshake = link::handshake;

constexpr std::string_view kLogSession = "0123456789abcdef0123456789abcdef";

class ExecutionChild {
 public:
  explicit ExecutionChild(const std::vector<std::string>& extra = {})
      : process_(arguments(extra)), reader_(process_.output()) {}

  // The exchange as the UI process; true when both sides agreed.
  bool exchange() {
    auto result = link::exchangeIdentityDetailed(process_.input(), reader_, handshake::Role::ui,
                                                 handshake::local());
    if (!result || !*result) return false;
    peer_ = **result;
    return true;
  }
  // Writes an identity frame of our choosing instead.
  bool sendIdentity(const handshake::LocalIdentity& identity, handshake::Role role) {
    const auto body = handshake::encode(identity, role);
    return writeFrame(process_.input(), Kind::handshake, 0, body);
  }
  bool send(Kind kind, std::uint64_t id, std::span<const std::uint8_t> payload) {
    return writeFrame(process_.input(), kind, id, payload);
  }
  std::optional<execution_testing::Frame> next() { return readFrame(reader_); }
  void closeLink() { process_.closeInput(); }
  // The exit status, or -1 when the process did not exit normally.
  int exitStatus() {
    const int status = process_.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const handshake::Identity& peer() const { return peer_; }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& extra) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {HARROWBY_EXECUTABLE, "--execution-host", "--session-id-floor=1000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  link::peers::PeerProcess process_;
  link::frame::Reader reader_;
  handshake::Identity peer_;
};

TEST(ExecutionProcess, ClosingTheLinkEndsWithLinkClosedAndSaysSoInTheLog) {
  varnell::testing::TempDir dir("execution-log-");
  ExecutionChild child({"--log-dir=" + dir.path(), "--log-session=" + std::string(kLogSession)});
  ASSERT_TRUE(child.exchange());
  EXPECT_EQ(child.peer().role, handshake::Role::execution);
  child.closeLink();
  EXPECT_FALSE(child.next().has_value());
  EXPECT_EQ(child.exitStatus(), 0);

  std::vector<std::string> events;
  std::string reason;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    for (const auto& line : logging_testing::readLines(entry.path().string())) {
      if (!line.is_object()) continue;
      events.push_back(line["event"].get<std::string>());
      if (line["event"] == "app.exited") reason = line["fields"]["reason"].get<std::string>();
    }
  }
  EXPECT_EQ(reason, "link_closed");
  EXPECT_EQ(events.back(), "app.exited");
}

TEST(ExecutionProcess, AStopFrameEndsWithZero) {
  ExecutionChild child;
  ASSERT_TRUE(child.exchange());
  ASSERT_TRUE(child.send(Kind::stop, 0, {}));
  EXPECT_FALSE(child.next().has_value());
  EXPECT_EQ(child.exitStatus(), 0);
}

TEST(ExecutionProcess, APeerOfTheSameRoleOrAnotherEngineRevisionIsRefusedWithTen) {
  handshake::LocalIdentity otherRevision = handshake::local();
  otherRevision.interfaceRevision = 31;
  const struct {
    const char* name;
    handshake::LocalIdentity identity;
    handshake::Role role;
  } cases[] = {
      {"role 2", handshake::local(), handshake::Role::execution},
      {"revision 31", otherRevision, handshake::Role::ui},
  };
  for (const auto& c : cases) {
    ExecutionChild child;
    ASSERT_TRUE(child.sendIdentity(c.identity, c.role)) << c.name;
    EXPECT_EQ(child.exitStatus(), 10) << c.name;
  }
}

struct Violation {
  const char* name;
  Kind kind;
  std::uint64_t id;
  std::vector<std::uint8_t> payload;
};

std::vector<Violation> violations() {
  // A route whose trust union says "unrestricted" (tag 1) but still carries
  // the root's text after it.
  auto trustRoute = encodedRoute(sampleRoute());
  const std::vector<std::uint8_t> trustTail = {0, 1, 0, 0, 0, 'T'};
  auto at = std::search(trustRoute.begin(), trustRoute.end(), trustTail.begin(), trustTail.end());
  *at = 1;
  std::vector<std::uint8_t> tenByteControl(10, 0);
  tenByteControl[0] = 1;
  const auto identity = handshake::encode(handshake::local(), handshake::Role::ui);
  return {
      {"9-byte call", Kind::call, 1, std::vector<std::uint8_t>(9, 0)},
      {"method 0", Kind::call, 1, callPayload(0, 0)},
      {"method 44", Kind::call, 1, callPayload(44, 0)},
      {"kind 6", Kind::reserved6, 1, {1}},
      {"second identity", Kind::handshake, 0, {identity.begin(), identity.end()}},
      {"10-byte ping", Kind::control, 0, tenByteControl},
      {"pong", Kind::control, 0, controlPayload(Message{.tag = Tag::pong, .first = 7})},
      {"method 6 with a body", Kind::call, 1, callPayload(6, 1, std::vector<std::uint8_t>{0})},
      {"method 10 before any route", Kind::call, 1, callPayload(10, 1)},
      {"trust tag 1 with a root", Kind::call, 1, callPayload(1, 0, trustRoute)},
      {"method 40 naming lease 5", Kind::call, 1, callPayload(40, 5)},
  };
}

TEST(ExecutionProcess, ProtocolViolationsEndWithElevenAndNoReply) {
  for (const Violation& v : violations()) {
    ExecutionChild child;
    ASSERT_TRUE(child.exchange()) << v.name;
    ASSERT_TRUE(child.send(v.kind, v.id, v.payload)) << v.name;
    EXPECT_FALSE(child.next().has_value()) << v.name;
    EXPECT_EQ(child.exitStatus(), 11) << v.name;
  }
}

TEST(ExecutionProcess, PingsAreAnsweredAndCreditAndStrayRepliesChangeNothing) {
  ExecutionChild child;
  ASSERT_TRUE(child.exchange());
  ASSERT_TRUE(child.send(Kind::control, 0, controlPayload(Message{.tag = Tag::ping, .first = 7})));
  auto pong = child.next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header.kind, Kind::control);
  EXPECT_EQ(pong->header.id, 0u);
  EXPECT_EQ(pong->payload, (std::vector<std::uint8_t>{2, 7, 0, 0, 0, 0, 0, 0, 0}));

  ASSERT_TRUE(child.send(Kind::control, 0,
                         controlPayload(Message{.tag = Tag::credit, .first = 64, .second = 4'194'304})));
  ASSERT_TRUE(child.send(Kind::control, 0, controlPayload(Message{.tag = Tag::credit, .first = 1, .second = 1})));
  ASSERT_TRUE(child.send(Kind::reply, 99, std::vector<std::uint8_t>{0, 0}));
  ASSERT_TRUE(child.send(Kind::control, 0, controlPayload(Message{.tag = Tag::ping, .first = 8})));
  pong = child.next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header.kind, Kind::control);
  EXPECT_EQ(pong->payload, (std::vector<std::uint8_t>{2, 8, 0, 0, 0, 0, 0, 0, 0}));

  // The runtime offers no sessions yet: a well-formed route is refused.
  ASSERT_TRUE(child.send(Kind::call, 3, callPayload(1, 0, encodedRoute(sampleRoute()))));
  auto reply = child.next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.kind, Kind::reply);
  EXPECT_EQ(reply->header.id, 3u);
  EXPECT_EQ(reply->payload, (std::vector<std::uint8_t>{32, 0}));

  child.closeLink();
  EXPECT_FALSE(child.next().has_value());
  EXPECT_EQ(child.exitStatus(), 0);
}

}  // namespace
}  // namespace harrowby::execution_server
