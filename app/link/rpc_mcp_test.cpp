#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/link/peer_testing.hpp"
#include "app/link/record_testing.hpp"
#include "app/link/rpc.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using records::Bytes;

using records::bytesOf;
using records::encoded;

rpc::McpIdentity identity(std::uint8_t fill) {
  rpc::McpIdentity id;
  id.fill(fill);
  return id;
}

// An activation with something in every field.
rpc::McpActivation fullActivation() {
  rpc::McpActivation a;
  a.activationId = 7;
  a.state = 2;
  a.catalogWord = 0xfeedface;
  a.catalogGeneration = 12;
  a.catalogAgeNs = 1'500'000;
  a.servers = {{identity(1), "files", true, 30'000, 0, 2}, {identity(2), "web", false, 0, 2, 0}};
  a.tools = {{identity(1), "mcp__files__read"}, {identity(1), "mcp__files__list"}};
  a.problems = {{identity(2), std::nullopt}, {identity(1), "mcp__files__gone"}};
  a.selection = rpc::McpSelection{1, 2, {{identity(1), "mcp__files__read"}}, {{"read", "r"}}};
  a.details = {{"files", identity(1), 2, 3, 4, 5}};
  a.pairs = {{"a", "b"}, {"", "c"}};
  return a;
}

rpc::McpMember member(std::uint64_t connection, const std::string& name, std::uint8_t fill) {
  return {connection, name, true, 1, "stdio", "/usr/bin/server", "--flag", 9, identity(fill),
          {"alpha", "beta"}, 77};
}

TEST(LinkMcpRecords, RecordsRoundTripLocally) {
  const rpc::McpActivationOutcome activated{rpc::McpActivationOutcome::Kind::activated,
                                            fullActivation(), 0};
  EXPECT_EQ(*payload::decodeExact<rpc::McpActivationOutcome>(encoded(activated)), activated);
  const rpc::McpMembership membership{3, {member(1, "files", 4), member(2, "web", 5)}};
  EXPECT_EQ(*payload::decodeExact<rpc::McpMembership>(encoded(membership)), membership);
  const rpc::McpRestoreSelectionRequest restore{
      {5, {{identity(1), identity(2), "x", "y", "z"}}}, fullActivation(), {{"p", "q"}}};
  EXPECT_EQ(*payload::decodeExact<rpc::McpRestoreSelectionRequest>(encoded(restore)), restore);
}

TEST(LinkMcpRecords, SizesAndRefusals) {
  EXPECT_EQ(encoded(rpc::McpMembership{}).size(), 12u);
  EXPECT_EQ(encoded(rpc::McpSelection{}).size(), 24u);
  EXPECT_EQ(encoded(rpc::McpActivationOutcome{}), Bytes{0});
  EXPECT_EQ(encoded(std::optional<rpc::McpSelection>{}), Bytes{0});

  // The first byte of an activation record after its id is the state; a
  // detail entry's protocol revision is the byte after its name and identity.
  Bytes stateThree = encoded(fullActivation());
  stateThree[8] = 3;
  rpc::McpActivation oneDetail;
  oneDetail.details = {{"", identity(0), 0, 0, 0, 0}};
  Bytes revisionThree = encoded(oneDetail);
  const std::size_t detailsAt = 8 + 1 + 8 + 8 + 1 + 4 + 4 + 4 + 1;
  revisionThree[detailsAt + 4 + 4 + 32] = 3;
  Bytes kindThree = encoded(rpc::McpMembership{0, {member(1, "", 0)}});
  kindThree[8 + 4 + 8 + 4 + 1] = 3;
  Bytes hugeCount = encoded(rpc::McpMembership{});
  hugeCount[8] = 0xff;

  struct Case {
    const char* name;
    Bytes bytes;
    Error expected;
    bool outcome;  // decoded as an activation outcome, else as a membership
  };
  Bytes inOutcome = stateThree;
  inOutcome.insert(inOutcome.begin(), 1);
  Bytes revisionInOutcome = revisionThree;
  revisionInOutcome.insert(revisionInOutcome.begin(), 1);
  const Case cases[] = {
      {"tag 0 and a byte", {0, 0}, Error::TrailingBytes, true},
      {"tag 2 and no reason", {2}, Error::Truncated, true},
      {"tag 2 reason 7", {2, 7}, Error::Malformed, true},
      {"tag 2 reason 6 and a byte", {2, 6, 0}, Error::TrailingBytes, true},
      {"tag 3", {3}, Error::Malformed, true},
      {"state 3", inOutcome, Error::Malformed, true},
      {"protocol revision 3", revisionInOutcome, Error::Malformed, true},
      {"member kind 3", kindThree, Error::Malformed, false},
      {"count beyond the message", hugeCount, Error::Truncated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome) {
      EXPECT_EQ(payload::decodeExact<rpc::McpActivationOutcome>(c.bytes).error(), c.expected);
    } else {
      EXPECT_EQ(payload::decodeExact<rpc::McpMembership>(c.bytes).error(), c.expected);
    }
  }
  EXPECT_EQ(*payload::decodeExact<rpc::McpActivationOutcome>(Bytes{2, 6}),
            (rpc::McpActivationOutcome{rpc::McpActivationOutcome::Kind::not_activated, {}, 6}));
}

TEST(LinkMcpRecordsDeathTest, EncodersStopOnValuesOutsideTheirRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rpc::McpActivation badState;
  badState.state = 3;
  EXPECT_DEATH(encoded(badState), "state out of range");
  rpc::McpMembership badKind{0, {member(1, "x", 0)}};
  badKind.members[0].kind = 3;
  EXPECT_DEATH(encoded(badKind), "kind out of range");
}

// Every MCP call crosses to the peer program, which decodes the request and
// answers with a record built from what it decoded.
TEST(LinkMcpAcrossProcesses, EveryCallDecodesOnTheOtherSide) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();

  const auto activation = caller.invoke<rpc::McpActivationOutcome>(rpc::Method::activate_mcp, 0,
                                                                   payload::Empty{});
  ASSERT_TRUE(activation && *activation);
  EXPECT_EQ(**activation,
            (rpc::McpActivationOutcome{rpc::McpActivationOutcome::Kind::not_activated, {}, 6}));

  const rpc::McpAdmissionSelectionRequest admission{
      fullActivation(), {{"files", {"read", "list"}}, {"web", {}}}};
  const auto admitted = caller.invoke<std::optional<rpc::McpSelection>>(
      rpc::Method::create_mcp_admission_selection, 0, admission);
  ASSERT_TRUE(admitted && *admitted && **admitted);
  rpc::McpSelection expected = *fullActivation().selection;
  expected.tools.push_back({{}, "files/read"});
  expected.tools.push_back({{}, "files/list"});
  EXPECT_EQ(***admitted, expected);
  rpc::McpAdmissionSelectionRequest noSelection = admission;
  noSelection.activation.selection.reset();
  const auto none = caller.invoke<std::optional<rpc::McpSelection>>(
      rpc::Method::create_mcp_admission_selection, 0, noSelection);
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);

  const rpc::McpRestoreSelectionRequest restore{
      {5, {{identity(1), identity(2), "x", "y", "z"}}}, fullActivation(), {{"p", "q"}}};
  const auto restored =
      caller.invoke<rpc::McpSelection>(rpc::Method::prepare_mcp_restore_selection, 0, restore);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ(**restored, (rpc::McpSelection{5, 12, {{identity(1), "xyz"}}, {{"p", "q"}}}));

  const rpc::McpMembership membership{3, {member(1, "files", 4), member(9, "web", 5)}};
  const auto answer =
      caller.invoke<rpc::McpApplyAnswer>(rpc::Method::apply_mcp_configuration, 0, membership);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, rpc::McpApplyAnswer::refused_2);
  const auto empty = caller.invoke<rpc::McpApplyAnswer>(rpc::Method::apply_mcp_configuration, 0,
                                                        rpc::McpMembership{});
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, rpc::McpApplyAnswer::applied);

  const auto probed =
      caller.invoke<rpc::McpActivationOutcome>(rpc::Method::probe_mcp, 0, membership);
  ASSERT_TRUE(probed && *probed);
  ASSERT_EQ((*probed)->kind, rpc::McpActivationOutcome::Kind::activated);
  const auto& servers = (*probed)->activation.servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1], (rpc::McpServerEntry{identity(5), "web", true, 77, 2, 2}));
  EXPECT_EQ((*probed)->activation.tools[3], (rpc::McpToolEntry{identity(5), "beta"}));
  EXPECT_EQ((*probed)->activation.details[1],
            (rpc::McpDetailEntry{"stdio/usr/bin/server--flag", identity(5), 1, 9, 9, 0}));
  EXPECT_FALSE(caller.lost());
}

}  // namespace
