// Restoring a session: a full round trip through export and restore, the
// re-binding of grants, Skills and MCP tools against what a runtime offers
// now, and the report.
#include "engine/run/checkpoint/restore.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/run/checkpoint/stream_testing.hpp"

namespace varnell::checkpoint {
namespace {

using conversation::Message;
using conversation::Role;
using permissions::Grant;
using testing::ByteSource;
using testing::FakeSession;

constexpr std::string_view kRevision = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kSkillA = "aaaa000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kSkillB = "bbbb000000000000000000000000000000000000000000000000000000000000";

Digest filled(std::uint8_t byte) {
  Digest d;
  d.fill(byte);
  return d;
}

bool isCore(std::string_view name) {
  for (std::string_view core : {"Read", "Write", "Edit", "Bash", "Grep", "Glob", "ReadArtifact"}) {
    if (name == core) return true;
  }
  return false;
}

Grant grantOf(std::string name, permissions::ToolNamespace ns, permissions::GrantScope scope, Digest binding,
              permissions::GrantDecision decision = permissions::GrantDecision::allow) {
  Grant g;
  g.toolName = std::move(name);
  g.toolNamespace = ns;
  g.scope = scope;
  g.decision = decision;
  g.toolBindingDigest = binding;
  g.targetDigest = filled(0x42);
  g.ruleIdDigest = permissions::rules::ruleDigest(static_cast<std::uint8_t>(ns), g.toolName, binding,
                                                  static_cast<std::uint8_t>(scope), g.targetDigest);
  return g;
}

std::shared_ptr<const mcp::CatalogSnapshot> catalogWith(std::uint64_t generation, Digest schema) {
  auto snapshot = std::make_shared<mcp::CatalogSnapshot>();
  snapshot->generation = generation;
  snapshot->digest = filled(0x77);
  mcp::CatalogServer server;
  server.bindingIdentity = filled(0x11);
  server.tools.push_back({"search", "docs", "mcp__docs__search", schema, filled(0x33), 1});
  server.tools.push_back({"fetch", "docs", "mcp__docs__fetch", filled(0x23), filled(0x34), 1});
  snapshot->servers.push_back(std::move(server));
  return snapshot;
}

std::shared_ptr<const skills::Catalog> skillCatalog(std::string_view revision) {
  auto catalog = std::make_shared<skills::Catalog>();
  catalog->revision = std::string(revision);
  catalog->entries.push_back({"alpha", "", 0, std::string(kSkillA)});
  catalog->entries.push_back({"beta", "", 0, std::string(kSkillB)});
  return catalog;
}

skills::SessionSkillBinding bindingOf(std::shared_ptr<const skills::Catalog> catalog, std::vector<std::uint8_t> values) {
  skills::SessionSkillBinding b;
  b.bound = true;
  b.policy.catalog = catalog.get();
  b.policy.values = std::move(values);
  b.catalog = std::move(catalog);
  return b;
}

// The host side of a restore: the settings of now and a runtime that
// records what it is asked to establish.
struct Host final : RestoreRuntime {
  std::vector<std::string> tools = {"Bash", "Read", "ReadArtifact"};
  std::vector<McpRequest> requests = {{"search", filled(0x11)}, {"fetch", filled(0x11)}};
  std::uint8_t mode = 0;
  std::shared_ptr<const mcp::CatalogSnapshot> catalog = catalogWith(9, filled(0x22));
  skills::SessionSkillBinding skillInput = bindingOf(skillCatalog(kRevision), {1, 1});
  bool closing = false;
  int uses = 0;
  Error establishRefusal = Error::None;
  std::optional<RestoredState> established;

  RestoreParameters params() {
    RestoreParameters p;
    p.policy.mode = mode;
    p.policy.workingDirectory = "/work";
    p.policy.toolNames = tools;
    p.allowedTools = tools;
    p.mcpRequests = requests;
    return p;
  }
  std::expected<void, Error> acquireUse() override {
    if (closing) return std::unexpected(Error::RuntimeUnavailable);
    ++uses;
    return {};
  }
  void releaseUse() noexcept override { --uses; }
  RestoreOffer offer() override { return {catalog, &isCore, {}}; }
  std::expected<Established, Error> establish(RestoredState& state) override {
    if (establishRefusal != Error::None) return std::unexpected(establishRefusal);
    Established e{state.checkpoint.checkpointGeneration, state.rebound.policyGeneration,
                  state.rebound.mcpSelection ? state.rebound.mcpSelection->catalogGeneration : 0};
    established = std::move(state);
    return e;
  }
};

// A session with a little of everything, taken under the host's settings:
// every block kind, a summary, a goal, a profile, a builtin and an MCP
// grant, a selection of both catalog tools and a Skill binding.
struct Fixture {
  FakeSession session;
  Host host;

  Fixture() {
    testing::fillEveryKind(session);
    const prompt::ProfileEntry note{"host:notes", 5, "Be brief.", prompt::ProfileOp::add, false};
    session.profile = prompt::encodeProfileSection(std::span(&note, 1));
    session.fingerprint = *permissions::rules::policyFingerprint(host.params().policy);
    auto selection = mcp::SessionSelection::build(
        host.catalog,
        std::vector<mcp::SelectionRequest>{{"search", filled(0x11), {}, false}, {"fetch", filled(0x11), {}, false}},
        false);
    session.selection = std::move(*selection);
    session.catalogGeneration = 9;
    const Digest search = *mcp::toolBindingDigest("search", filled(0x11), filled(0x22));
    std::vector<Grant> grants = {
        grantOf("Bash", permissions::ToolNamespace::builtin, permissions::GrantScope::exactArguments, {}),
        grantOf("search", permissions::ToolNamespace::mcp, permissions::GrantScope::exactArguments, search,
                permissions::GrantDecision::deny)};
    for (Grant& g : grants) g.policyGeneration = session.policyGeneration;
    session.grants = std::make_unique<permissions::SessionGrants>(session.policyGeneration, std::move(grants));
    session.binding = bindingOf(skillCatalog(kRevision), {1, 1});
  }

  RestoreOutcome restore(std::uint64_t perCall = ~std::uint64_t{0}) {
    ByteSource source{testing::exportOf(session), perCall};
    RestoreOutcome outcome;
    const RestoreParameters params = host.params();
    readStream(outcome, host, params, host.skillInput, source.record(), testing::roomyLimits());
    EXPECT_EQ(host.uses, 0);
    return outcome;
  }
};

std::vector<std::pair<std::uint8_t, std::uint8_t>> kindsAndReasons(const RestoreOutcome& o) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (const RestoreIssue& i : o.issues) out.emplace_back(i.kind, i.reason);
  return out;
}

constexpr std::uint8_t kSkill = 0, kPermission = 1, kMcp = 2;
constexpr std::uint8_t kUnavailable = 0, kIdentityChanged = 1, kSchemaChanged = 2, kPolicyChanged = 3,
                       kNarrowed = 4;

TEST(Restore, RoundTripKeepsConversationGenerationsAndSections) {
  Fixture f;
  RestoreOutcome o = f.restore(1);
  ASSERT_EQ(o.error, Error::None) << errorName(o.error);
  ASSERT_TRUE(f.host.established.has_value());
  RestoredState& s = *f.host.established;

  EXPECT_EQ(o.checkpointGeneration, 42u);
  EXPECT_EQ(o.policyGeneration, 5u);
  EXPECT_EQ(o.catalogGeneration, 9u);
  EXPECT_EQ(std::string(o.logicalSessionId.data(), 24), f.session.logicalId);
  EXPECT_EQ(o.disposition, SkillDisposition::restored);
  EXPECT_EQ(o.checkpointEnabled, 2u);
  EXPECT_EQ(o.restoredEnabled, 2u);
  EXPECT_EQ(o.restoredRules, 2u);
  EXPECT_EQ(o.restoredBindings, 2u);
  EXPECT_EQ(o.degraded, 0);
  EXPECT_TRUE(o.issues.empty());
  EXPECT_EQ(s.goal.objective, "finish");

  s.checkpoint.conversation->read([&](const std::vector<Message>& got) {
    f.session.conversation.read([&](const std::vector<Message>& sent) {
      ASSERT_EQ(got.size(), sent.size());  // the summary stands where the compacted message was
      testing::expectSameBlocks(got[0], Message::text(Role::assistant, "summary"));
      for (std::size_t i = 1; i < sent.size(); ++i) testing::expectSameBlocks(got[i], sent[i]);
    });
  });

  // The restored state, checkpointed again, has the very same sections.
  FakeSession again;
  again.mode = s.rebound.permissionModeCode;
  again.fingerprint = s.rebound.policyFingerprint;
  again.policyGeneration = s.rebound.policyGeneration;
  again.grants = std::move(s.rebound.grants);
  again.selection = std::move(s.rebound.mcpSelection);
  again.binding = std::move(s.rebound.skillBinding);
  again.goal = s.goal;
  auto original = encodeSections(*f.session.beginInspection(false));
  f.session.endInspection();
  auto restored = encodeSections(*again.beginInspection(false));
  ASSERT_TRUE(original && restored);
  EXPECT_EQ(restored->skill, original->skill);
  EXPECT_EQ(restored->permission, original->permission);
  EXPECT_EQ(restored->mcp, original->mcp);
  EXPECT_EQ(restored->goal, original->goal);
  EXPECT_EQ(s.checkpoint.profileSection, f.session.profile);

  auto report = writeRestoreReport(o);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            R"({"schema":"varnell.restore-report/v1","health":"complete","session_id":"0123456789abcdef01234567",)"
            R"("checkpoint_generation":42,"policy_generation":5,"catalog_generation":9,)"
            R"("skill":{"disposition":"restored","checkpoint_enabled":2,"restored_enabled":2,"invalidated":0},)"
            R"("permission":{"restored_rules":2,"invalidated_rules":0},)"
            R"("mcp":{"restored_bindings":2,"invalidated_bindings":0},"issues":[]})");
}

TEST(Restore, RebindsAgainstWhatTheHostOffersNow) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
    std::uint64_t policyGeneration;
    std::uint32_t restoredRules;
    std::uint32_t restoredBindings;
    SkillDisposition disposition;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> issues;
  };
  const std::vector<Case> cases = {
      {"another mode", [](Fixture& f) { f.host.mode = 1; }, 6, 0, 2, SkillDisposition::restored,
       {{kPermission, kPolicyChanged}, {kPermission, kPolicyChanged}}},
      {"Bash no longer allowed",
       [](Fixture& f) {
         // The same policy without Bash in the session's tools.
         f.host.tools = {"Read", "ReadArtifact"};
         f.session.fingerprint = *permissions::rules::policyFingerprint(f.host.params().policy);
       },
       5, 1, 2, SkillDisposition::restored, {{kPermission, kUnavailable}}},
      {"no Skill catalog now", [](Fixture& f) { f.host.skillInput = {}; }, 5, 2, 2, SkillDisposition::unavailable,
       {{kSkill, kUnavailable}, {kSkill, kUnavailable}}},
      {"another Skill catalog",
       [](Fixture& f) { f.host.skillInput = bindingOf(skillCatalog(kSkillA), {1, 1}); }, 5, 2, 2,
       SkillDisposition::changed, {{kSkill, kIdentityChanged}, {kSkill, kIdentityChanged}}},
      {"one Skill disabled now",
       [](Fixture& f) { f.host.skillInput = bindingOf(skillCatalog(kRevision), {1, 0}); }, 5, 2, 2,
       SkillDisposition::narrowed, {{kSkill, kNarrowed}}},
      {"no Skill binding in the checkpoint", [](Fixture& f) { f.session.binding = {}; }, 5, 2, 2,
       SkillDisposition::notBound, {}},
      {"an MCP tool no longer requested",
       [](Fixture& f) { f.host.requests = {{"search", filled(0x11)}}; }, 5, 2, 1, SkillDisposition::restored,
       {{kMcp, kNarrowed}}},
      {"an MCP schema changed", [](Fixture& f) { f.host.catalog = catalogWith(10, filled(0x99)); }, 5, 1, 1,
       SkillDisposition::restored, {{kPermission, kUnavailable}, {kMcp, kSchemaChanged}}},
      {"no MCP catalog now", [](Fixture& f) { f.host.catalog = nullptr; }, 5, 1, 0, SkillDisposition::restored,
       {{kPermission, kUnavailable}, {kMcp, kUnavailable}, {kMcp, kUnavailable}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    RestoreOutcome o = f.restore();
    ASSERT_EQ(o.error, Error::None) << errorName(o.error);
    EXPECT_EQ(o.policyGeneration, c.policyGeneration);
    EXPECT_EQ(o.restoredRules, c.restoredRules);
    EXPECT_EQ(o.invalidatedRules, 2 - c.restoredRules);
    EXPECT_EQ(o.restoredBindings, c.restoredBindings);
    EXPECT_EQ(o.disposition, c.disposition);
    EXPECT_EQ(kindsAndReasons(o), c.issues);
    EXPECT_EQ(o.degraded, c.issues.empty() ? 0 : 1);
    const bool bound = c.disposition == SkillDisposition::restored || c.disposition == SkillDisposition::narrowed;
    EXPECT_EQ(f.host.established->rebound.skillBinding.bound, bound);
    std::size_t kept = 0;
    f.host.established->rebound.grants->read([&](std::uint64_t generation, const std::vector<Grant>& grants) {
      EXPECT_EQ(generation, c.policyGeneration);
      kept = grants.size();
    });
    EXPECT_EQ(kept, c.restoredRules);
    for (const RestoreIssue& issue : o.issues) EXPECT_NE(issue.issueId, Digest{});
  }
}

TEST(Restore, RefusesStateItCannotTakeBack) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
    Error error;
  };
  const Case cases[] = {
      {"a host-namespace grant",
       [](Fixture& f) {
         std::vector<Grant> grants = {
             grantOf("lint", permissions::ToolNamespace::host, permissions::GrantScope::exactArguments, filled(5))};
         grants[0].policyGeneration = 5;
         f.session.grants = std::make_unique<permissions::SessionGrants>(5, std::move(grants));
       },
       Error::Corrupt},
      {"a file-target grant for Read",
       [](Fixture& f) {
         std::vector<Grant> grants = {
             grantOf("Read", permissions::ToolNamespace::builtin, permissions::GrantScope::fileTarget, {})};
         grants[0].policyGeneration = 5;
         f.session.grants = std::make_unique<permissions::SessionGrants>(5, std::move(grants));
       },
       Error::Corrupt},
      {"a grant list of another generation",
       [](Fixture& f) { f.session.grants = std::make_unique<permissions::SessionGrants>(4); },
       Error::PermissionStateUnsupported},
      {"a selection without its generation in the header", [](Fixture& f) { f.session.catalogGeneration = 0; },
       Error::McpStateUnsupported},
      {"a logical id already open", [](Fixture& f) { f.host.establishRefusal = Error::SessionAlreadyOpen; },
       Error::SessionAlreadyOpen},
      {"a runtime that is closing", [](Fixture& f) { f.host.closing = true; }, Error::RuntimeUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    RestoreOutcome o = f.restore();
    EXPECT_EQ(o.error, c.error) << errorName(o.error);
    EXPECT_FALSE(f.host.established.has_value());
  }
}

TEST(Restore, ClosingRuntimeIsRefusedBeforeTheLimitsAreLookedAt) {
  Host host;
  host.closing = true;
  ByteSource source{"never read"};
  RestoreOutcome o;
  const RestoreParameters params = host.params();
  readStream(o, host, params, host.skillInput, source.record(), Limits{});  // limits that fail validation
  EXPECT_EQ(o.error, Error::RuntimeUnavailable);
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(host.skillInput.bound);  // still the caller's
}

TEST(Restore, DeclaredTotalAboveTheSessionBudgetIsRefusedBeforeTheBody) {
  Fixture f;
  ByteSource source{testing::exportOf(f.session)};
  RestoreParameters params = f.host.params();
  params.budgetHardBytes = source.bytes.size() - 1;
  RestoreOutcome o;
  readStream(o, f.host, params, f.host.skillInput, source.record(), testing::roomyLimits());
  EXPECT_EQ(o.error, Error::ResourceLimit);
  EXPECT_EQ(source.at, kHeaderBytes);
}

TEST(RestoreReport, PrintsIssuesByTheirFields) {
  RestoreOutcome o;
  o.degraded = 1;
  o.checkpointGeneration = ~std::uint64_t{0};
  std::memcpy(o.logicalSessionId.data(), "0123456789abcdef01234567", 24);
  RestoreIssue skill;
  skill.issueId = filled(0xab);
  std::memcpy(skill.skillId.data(), kSkillA.data(), 64);
  skill.reason = kNarrowed;
  RestoreIssue mcpIssue;
  mcpIssue.issueId = filled(0x01);
  mcpIssue.kind = kMcp;
  mcpIssue.reason = kSchemaChanged;
  mcpIssue.serverBindingIdentity = filled(0x11);
  mcpIssue.canonicalName = "hi\xff";  // not UTF-8
  o.issues = {skill, mcpIssue};
  auto report = writeRestoreReport(o);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, std::string(R"({"schema":"varnell.restore-report/v1","health":"degraded",)") +
                         R"("session_id":"0123456789abcdef01234567","checkpoint_generation":18446744073709551615,)"
                         R"("policy_generation":0,"catalog_generation":0,)"
                         R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                         R"("permission":{"restored_rules":0,"invalidated_rules":0},)"
                         R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[)"
                         R"({"issue_id":"abababababababababababababababababababababababababababababababab",)"
                         R"("subsystem":"skill","reason":"authority_narrowed",)"
                         R"("skill_id":")" + std::string(kSkillA) +
                         R"(","permission_rule_id":null,"server_binding_identity":null,"authority_binding":null,)"
                         R"("canonical_name":null},)"
                         R"({"issue_id":"0101010101010101010101010101010101010101010101010101010101010101",)"
                         R"("subsystem":"mcp","reason":"schema_changed","skill_id":null,"permission_rule_id":null,)"
                         R"("server_binding_identity":"1111111111111111111111111111111111111111111111111111111111111111",)"
                         R"("authority_binding":null,"canonical_name":[104,105,255]}]})");
}

}  // namespace
}  // namespace varnell::checkpoint
