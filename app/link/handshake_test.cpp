#include "app/link/handshake.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "app/link/peer_testing.hpp"

namespace {

namespace handshake = harrowby::link::handshake;
using handshake::Field;
using handshake::Identity;
using handshake::LocalIdentity;
using handshake::Role;
using handshake::Tag;
using harrowby::link::peers::PeerProcess;
using harrowby::link::peers::peerProgram;

using Body = std::array<std::uint8_t, handshake::kIdentityBytes>;

TEST(LinkHandshake, BodyLayout) {
  const LocalIdentity local = handshake::local();
  ASSERT_EQ(local.productVersion, "0.3.2");
  ASSERT_EQ(local.interfaceRevision, 30);
  const Body body = handshake::encode(local, Role::execution);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "HBXL");
  EXPECT_EQ(body[4] | body[5] << 8, 3);
  EXPECT_EQ(body[6], 2);
  EXPECT_EQ(body[7], 0);
  EXPECT_EQ(body[8] | body[9] << 8, 30);
  EXPECT_EQ(body[10] | body[11] << 8, 5);
  EXPECT_TRUE(std::equal(local.manifestDigest.begin(), local.manifestDigest.end(), body.begin() + 12));
  EXPECT_EQ(std::string(body.begin() + 44, body.begin() + 49), "0.3.2");
  for (std::size_t i = 49; i < body.size(); ++i) EXPECT_EQ(body[i], 0) << i;

  const auto decoded = handshake::decode(body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->linkRevision, 3);
  EXPECT_EQ(decoded->role, Role::execution);
  EXPECT_EQ(decoded->productVersion(), "0.3.2");
  EXPECT_EQ(decoded->manifestDigest, local.manifestDigest);
}

TEST(LinkHandshake, DecodeRefusesBrokenBodies) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    handshake::Error error;
  };
  const Case cases[] = {
      {"magic", 0, 'h', handshake::Error::NotALink},
      {"reserved byte", 7, 1, handshake::Error::Malformed},
      {"role 0", 6, 0, handshake::Error::Malformed},
      {"role 3", 6, 3, handshake::Error::Malformed},
      {"version length 33", 10, 33, handshake::Error::Malformed},
      {"byte after the version text", 44 + 5, 'x', handshake::Error::Malformed},
      {"last byte of the version field", 75, 1, handshake::Error::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body body = handshake::encode(handshake::local(), Role::ui);
    body[c.offset] = c.value;
    const auto decoded = handshake::decode(body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
  // Version length 3 with "0.3" in place and a byte other than 0 at offset 3.
  Body body = handshake::encode(handshake::local(), Role::ui);
  body[10] = 3;
  EXPECT_EQ(handshake::decode(body).error(), handshake::Error::Malformed);
  // The link revision is not decode's business.
  body = handshake::encode(handshake::local(), Role::ui);
  body[4] = 2;
  EXPECT_TRUE(handshake::decode(body));
}

TEST(LinkHandshake, AcceptNamesTheFirstMismatch) {
  const LocalIdentity local = handshake::local();
  const Identity good = *handshake::decode(handshake::encode(local, Role::execution));
  EXPECT_EQ(handshake::accept(good, Role::execution, local), std::nullopt);

  struct Case {
    const char* name;
    void (*change)(Identity&);
    Field field;
  };
  const Case cases[] = {
      {"revision 2 and the same role", [](Identity& p) { p.linkRevision = 2; p.role = Role::ui; },
       Field::link_revision},
      {"same role", [](Identity& p) { p.role = Role::ui; }, Field::role},
      {"interface revision and digest", [](Identity& p) { p.interfaceRevision = 29; p.manifestDigest[0] ^= 1; },
       Field::core_abi_revision},
      {"digest and version", [](Identity& p) { p.manifestDigest[31] ^= 1; p.versionLength = 3; },
       Field::core_manifest},
      {"shorter version", [](Identity& p) { p.versionLength = 3; }, Field::product_version},
      {"other version bytes", [](Identity& p) { p.version[4] = '3'; }, Field::product_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity peer = good;
    c.change(peer);
    EXPECT_EQ(handshake::accept(peer, Role::execution, local), c.field);
  }
}

// ---- The exchange against a second process ----

using Outcome = std::expected<std::expected<Identity, handshake::Failure>, handshake::LocalError>;

Outcome exchangeWith(PeerProcess& peer, const LocalIdentity& local = handshake::local(),
                     Role role = Role::ui) {
  harrowby::link::frame::Reader reader(peer.output());
  return harrowby::link::exchangeIdentityDetailed(peer.input(), reader, role, local);
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

TEST(LinkHandshakeExchange, ReturnsThePeersIdentity) {
  PeerProcess peer({peerProgram(), "serve"});
  const Outcome outcome = exchangeWith(peer);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << handshake::tagName(outcome->error().tag);
  const Identity& identity = **outcome;
  EXPECT_EQ(identity.role, Role::execution);
  EXPECT_EQ(identity.linkRevision, 3);
  EXPECT_EQ(identity.interfaceRevision, 30);
  EXPECT_EQ(identity.productVersion(), "0.3.2");
  EXPECT_EQ(identity.manifestDigest, handshake::local().manifestDigest);
  peer.closeInput();
  EXPECT_EQ(exitCode(peer.wait()), 0);
}

TEST(LinkHandshakeExchange, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    handshake::Failure failure;
  };
  const Case cases[] = {
      {"revision 2 with our own role", {peerProgram(), "identity", "2", "1"},
       {Tag::refused, Field::link_revision}},
      {"two UI processes", {peerProgram(), "identity", "3", "1"}, {Tag::refused, Field::role}},
      {"a shell printing a prompt",
       {"/bin/sh", "-c", "printf 'user@host:~/work$ '; cat >/dev/null"},
       {Tag::not_a_link, std::nullopt}},
      {"a peer that exits silently", {peerProgram(), "silent"},
       {Tag::peer_closed_during_handshake, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(c.argv);
    const Outcome outcome = exchangeWith(peer);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), c.failure);
  }
}

// Both sides check: a UI end that claims the execution role is refused by
// the peer as well, which ends with its refusal status.
TEST(LinkHandshakeExchange, ThePeerRefusesTooAndEnds) {
  PeerProcess peer({peerProgram(), "serve"});
  const Outcome outcome = exchangeWith(peer, handshake::local(), Role::execution);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), (handshake::Failure{Tag::refused, Field::role}));
  EXPECT_EQ(exitCode(peer.wait()), 20 + static_cast<int>(Tag::refused));
}

TEST(LinkHandshakeExchange, VersionTooLongWritesNothing) {
  PeerProcess peer({peerProgram(), "serve"});
  LocalIdentity local = handshake::local();
  const std::string version(33, '9');
  local.productVersion = version;
  const Outcome outcome = exchangeWith(peer, local);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), handshake::LocalError::VersionTooLong);
  // The peer saw its input end before a single byte.
  peer.closeInput();
  EXPECT_EQ(exitCode(peer.wait()), 20 + static_cast<int>(Tag::peer_closed_during_handshake));
}

}  // namespace
