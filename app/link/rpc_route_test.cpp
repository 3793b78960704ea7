#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/peer_testing.hpp"
#include "app/link/record_testing.hpp"
#include "app/link/rpc.hpp"
#include "app/link/samples_testing.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using records::Bytes;

using records::bytesOf;
using records::encoded;

// What the peer answers for a record it decoded: its encoding's length and hash.
using samples::fingerprint;

struct SkillQueryFixture {
  rpc::SkillCatalogQuery query{"/work", rpc::ProjectScope{"/work/project", "label"},
                               {{"/work/skills", true, "mine", 3}}, 17};
};

rpc::SessionRoute fullRoute() {
  rpc::SessionRoute r;
  r.routeKey = {0x1122334455667788, 9};
  r.models = {{"claude-sonnet-4", true, 200'000, std::nullopt},
              {"claude-haiku-4", std::nullopt, std::nullopt, 8192}};
  r.route = {"custom_provider:local", rpc::RouteProtocol::gemini, "http://127.0.0.1:8080", "m"};
  r.credential = varnell::Secret("sk-secret");
  r.permissionMode = 4;
  r.shellPolicy = 2;
  r.nonInteractive = true;
  r.workspace = "/work/project";
  r.trustRoot = "/work";
  r.projectDirectory = "/work/project";
  r.projectLabel = "project";
  r.skillCatalogLease = 5;
  r.skillPolicy = std::vector<std::string>{"review", "deploy"};
  r.mcpSelection = rpc::McpSelection{1, 2, {{{}, "mcp__x__y"}}, {{"a", "b"}}};
  r.lastRunId = 10;
  r.lastCompactId = 11;
  r.lastUiRequestId = 12;
  return r;
}

// A route with nothing optional: the bytes, field by field.
TEST(LinkRouteRecords, BareRouteIsByteExact) {
  rpc::SessionRoute r;
  r.routeKey = {1, 2};
  r.route = {"s", rpc::RouteProtocol::messages_api, "", "m"};
  r.credential = varnell::Secret("k");
  r.workspace = "/w";
  const Bytes expected = {
      1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // route key
      0, 0, 0, 0,                                      // no model declarations
      1, 0, 0, 0, 's', 2, 0, 0, 0, 0, 1, 0, 0, 0, 'm',  // model route
      1, 0, 0, 0, 'k',                                 // credential
      0, 0, 0,                                         // mode, shell policy, non-interactive
      2, 0, 0, 0, '/', 'w',                            // workspace
      1,                                               // no trust root
      0, 0, 0, 0, 0, 0, 0, 0,                          // project directory and label
      0, 0, 0,                                         // no lease, policy or selection
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(encoded(r), expected);
  EXPECT_EQ(*payload::decodeExact<rpc::SessionRoute>(expected), r);

  // Out-of-range bytes at the offsets of the mode, the shell policy, the
  // trust tag and the protocol.
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"permission mode 5", 40, 5}, {"shell policy 3", 41, 3},
      {"trust tag 2", 49, 2},       {"protocol 4", 25, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = expected;
    bad[c.offset] = c.value;
    EXPECT_EQ(payload::decodeExact<rpc::SessionRoute>(bad).error(), Error::Malformed);
  }
}

TEST(LinkRouteRecords, RepliesAndSmallRecords) {
  // Restored session: 57 bytes; a reply one byte longer is refused.
  const rpc::RestoredSession restored{{1, 2}, true, {3, 4, 5}, {6, 7, 8, 9}};
  EXPECT_EQ(encoded(restored).size(), rpc::kRestoredSessionBytes);
  auto reply = rpc::encodeResult(restored);
  Bytes sixty = bytesOf(*reply);
  EXPECT_EQ(**rpc::decodeResponse<rpc::RestoredSession>(sixty), restored);
  sixty.push_back(0);
  EXPECT_EQ(rpc::decodeResponse<rpc::RestoredSession>(sixty).error(), Error::TrailingBytes);

  // Close outcome and reason.
  EXPECT_EQ(encoded(rpc::CloseOutcome{}), Bytes{0});
  const rpc::CloseOutcome busy{false, error_code::PortError::WorkspaceNotTrusted, 2};
  EXPECT_EQ(encoded(busy), (Bytes{1, 3, 0, 2}));
  struct Case {
    const char* name;
    Bytes bytes;
    Error expected;
  };
  const Case outcomes[] = {
      {"state class 3", {1, 3, 0, 3}, Error::Malformed},
      {"tag 2", {2}, Error::Malformed},
      {"tag 0 and a byte", {0, 0}, Error::TrailingBytes},
      {"not a contract code", {1, 0xe8, 0x03, 0}, Error::Malformed},
  };
  for (const Case& c : outcomes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload::decodeExact<rpc::CloseOutcome>(c.bytes).error(), c.expected);
  }
  EXPECT_EQ(payload::decodeExact<rpc::CloseReason>(Bytes{4}).error(), Error::Malformed);
  EXPECT_EQ(payload::decodeExact<rpc::AdmissionAnswer>(Bytes{4}).error(), Error::Malformed);

  // Restore source: the stream-end value follows tag 0 only.
  rpc::RestoreSource source{"ckpt", 1, 2, 3, "logical", "claude-sonnet-4", 0, 99};
  EXPECT_EQ(*payload::decodeExact<rpc::RestoreSource>(encoded(source)), source);
  source.streamEnd = 7;
  source.streamEndValue = 0;
  EXPECT_EQ(encoded(source).size(), 8u + 24 + 11 + 19 + 1);
  Bytes tagEight = encoded(source);
  tagEight.back() = 8;
  EXPECT_EQ(payload::decodeExact<rpc::RestoreSource>(tagEight).error(), Error::Malformed);
  EXPECT_EQ(encoded(rpc::CheckpointLimits{}).size(), rpc::kCheckpointLimitsBytes);
  EXPECT_EQ(payload::decodeExact<rpc::CheckpointLimits>(Bytes(43, 0)).error(), Error::Truncated);
}

TEST(LinkRouteRecords, SessionIdsOfAnEarlierProcessAreNotSent) {
  const std::uint64_t floor = std::uint64_t{3} << 32;
  struct Case {
    std::uint64_t id;
    bool inRange;
  };
  const Case cases[] = {{floor, true},
                        {floor + 0xffffffff, true},
                        {floor + (std::uint64_t{1} << 32), false},
                        {floor - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(rpc::sessionIdInRange(floor, c.id), c.inRange);
    const auto request = rpc::admissionRequestFor(floor, c.id);
    EXPECT_EQ(request.sessionId.has_value(), c.inRange);
    auto bytes = rpc::encodeRequest(rpc::Method::restore_admission, 0, request);
    EXPECT_EQ(bytes->size(), c.inRange ? 19u : 11u);
  }
}

// The largest checkpoint crosses; one byte more, or a limit above it, is
// refused before anything is sent and the link stays up.
TEST(LinkRouteAcrossProcesses, CheckpointsUpToTheirCap) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();

  rpc::RestoreRequest request;
  request.route = fullRoute();
  request.limits = {rpc::kMaxCheckpointBytes, 1024, 512, 1, 1, 4096};
  request.source = {std::string(rpc::kMaxCheckpointBytes, 'c'), 4, 5, 6, "logical", "m", 0, 1};
  auto bytes = rpc::encodeRestoreRequest(request);
  ASSERT_TRUE(bytes);
  auto reply = caller.call(bytes->view());
  ASSERT_TRUE(reply);
  const auto restored = rpc::decodeResponse<rpc::RestoredSession>(reply->view());
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->handles, fingerprint(request));
  EXPECT_EQ((*restored)->counts[2], rpc::kMaxCheckpointBytes);

  rpc::RestoreRequest tooLarge = request;
  tooLarge.source.checkpoint.push_back('c');
  EXPECT_EQ(rpc::encodeRestoreRequest(tooLarge).error(), error_code::PortError::InvalidLimits);
  rpc::RestoreRequest limitTooLarge = request;
  limitTooLarge.limits.limit1 = std::uint64_t{1} << 30;
  EXPECT_EQ(rpc::encodeRestoreRequest(limitTooLarge).error(),
            error_code::PortError::InvalidLimits);
  rpc::RestoreRequest restTooLarge = request;
  restTooLarge.route.credential = varnell::Secret(
      std::string(rpc::kMaxCheckpointCallBytes - bytes->size() + request.route.credential.size() + 1, 'k'));
  EXPECT_EQ(rpc::encodeRestoreRequest(restTooLarge).error(), error_code::PortError::InvalidLimits);

  const auto admitted = caller.invoke<rpc::AdmissionAnswer>(rpc::Method::restore_admission, 0,
                                                           rpc::AdmissionRequest{7});
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ(**admitted, rpc::AdmissionAnswer::admitted);
  EXPECT_FALSE(caller.lost());
}

TEST(LinkRouteAcrossProcesses, RouteAdmissionAndClose) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();

  const auto route = fullRoute();
  const auto pair =
      caller.invoke<rpc::SessionHandlePair>(rpc::Method::create_session_route, 0, route);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(**pair, fingerprint(route));
  const rpc::SessionRoute bare;
  const auto barePair =
      caller.invoke<rpc::SessionHandlePair>(rpc::Method::create_session_route, 0, bare);
  ASSERT_TRUE(barePair && *barePair);
  EXPECT_EQ(**barePair, fingerprint(bare));

  const auto none = caller.invoke<rpc::AdmissionAnswer>(rpc::Method::restore_admission, 0,
                                                       rpc::AdmissionRequest{});
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, rpc::AdmissionAnswer::no_free_slot);

  const auto closed = caller.invoke<rpc::CloseOutcome>(
      rpc::Method::close_outcome, 3, rpc::CloseReason{rpc::StopReason::session_close});
  ASSERT_TRUE(closed && *closed);
  EXPECT_TRUE((*closed)->closed);
  const auto refused = caller.invoke<rpc::CloseOutcome>(
      rpc::Method::close_outcome, 3, rpc::CloseReason{rpc::StopReason::application_shutdown});
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(**refused, (rpc::CloseOutcome{false, error_code::PortError::WorkspaceNotTrusted, 0}));
  EXPECT_FALSE(caller.lost());
}

}  // namespace

namespace {

TEST(LinkSkillCatalogRecords, QueryRulesAndRefusals) {
  const SkillQueryFixture fixture;
  EXPECT_TRUE(rpc::checkSkillCatalogQuery(fixture.query));
  struct Case {
    const char* name;
    void (*spoil)(rpc::SkillCatalogQuery&);
    error_code::PortError expected;
  };
  const Case cases[] = {
      {"65 scopes", [](rpc::SkillCatalogQuery& q) { q.scopes.resize(65, q.scopes[0]); },
       error_code::PortError::CatalogResourceLimit},
      {"more than 4 MiB of text",
       [](rpc::SkillCatalogQuery& q) { q.scopes[0].label.assign(4'194'304, 'l'); },
       error_code::PortError::CatalogResourceLimit},
      {"relative root", [](rpc::SkillCatalogQuery& q) { q.workspaceRoot = "w"; },
       error_code::PortError::InvalidCatalogQuery},
      {"NUL in the root", [](rpc::SkillCatalogQuery& q) { q.workspaceRoot.push_back('\0'); },
       error_code::PortError::InvalidCatalogQuery},
      {"relative scope", [](rpc::SkillCatalogQuery& q) { q.scopes[0].directory = "s"; },
       error_code::PortError::InvalidCatalogQuery},
      {"flag without a project",
       [](rpc::SkillCatalogQuery& q) {
         q.project.reset();
         q.scopes[0].flag = true;
       },
       error_code::PortError::InvalidCatalogQuery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::SkillCatalogQuery q = fixture.query;
    c.spoil(q);
    EXPECT_EQ(rpc::checkSkillCatalogQuery(q).error(), c.expected);
  }

  // An issue's kind, class and code are checked when read.
  rpc::SkillCatalogSnapshot snapshot;
  snapshot.issues = {{2, 3, 8, std::nullopt, "", false, ""}};
  Bytes bytes = encoded(snapshot);
  EXPECT_EQ(*payload::decodeExact<rpc::SkillCatalogSnapshot>(bytes), snapshot);
  const std::size_t issueAt = 8 + 4 + 1 + 4 + 4;
  for (const std::size_t offset : {issueAt, issueAt + 1, issueAt + 3}) {
    SCOPED_TRACE(offset);
    Bytes bad = bytes;
    bad[offset] = 9;
    EXPECT_EQ(payload::decodeExact<rpc::SkillCatalogSnapshot>(bad).error(), Error::Malformed);
  }
}

TEST(LinkSkillCatalogAcrossProcesses, QueryAndRelease) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();
  const SkillQueryFixture fixture;
  const auto snapshot = caller.invoke<rpc::SkillCatalogSnapshot>(rpc::Method::query_skill_catalog,
                                                                0, fixture.query);
  ASSERT_TRUE(snapshot && *snapshot);
  rpc::SkillCatalogSnapshot expected;
  expected.leaseId = fingerprint(fixture.query).registryId;
  expected.catalogIdentity = "/work";
  expected.degraded = true;
  rpc::SkillEntry entry;
  entry.identity = {"/work/skills", "mine", "", ""};
  entry.flag = true;
  entry.presentationList = {"mine"};
  entry.value = 3;
  expected.skills = {entry};
  expected.issues = {{2, 3, 8, "label", "/work/project", true, ""}};
  EXPECT_EQ(**snapshot, expected);
  EXPECT_TRUE(*caller.invoke<payload::Empty>(rpc::Method::release_named, (*snapshot)->leaseId,
                                             payload::Empty{}));
  EXPECT_FALSE(caller.lost());
}

}  // namespace
