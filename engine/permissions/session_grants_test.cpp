// Session grants: what add refuses, what it takes once, and the checks a
// restored grant must pass.
#include "engine/permissions/session_grants.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnell::permissions {
namespace {

Grant grant(std::string name, ToolNamespace ns = ToolNamespace::builtin, GrantScope scope = GrantScope::exactArguments) {
  Grant g;
  g.toolName = std::move(name);
  g.toolNamespace = ns;
  g.scope = scope;
  if (ns != ToolNamespace::builtin) g.toolBindingDigest.fill(7);
  g.ruleIdDigest.fill(static_cast<std::uint8_t>(g.toolName.size()));
  return g;
}

TEST(SessionGrants, AddRefusesWhatNoAnswerCouldHaveMade) {
  struct Case {
    const char* name;
    std::uint8_t response;
    Grant grant;
    std::uint64_t generation;
    Error error;
  };
  Grant unbound = grant("lint", ToolNamespace::host);
  unbound.toolBindingDigest = {};
  const Case cases[] = {
      {"an ask answer", 2, grant("Bash"), 3, Error::InvalidIdentity},
      {"another generation", SessionGrants::kAllowSession, grant("Bash"), 4, Error::InvalidIdentity},
      {"a control byte in the name", SessionGrants::kAllowSession, grant("Ba\x7fsh"), 3, Error::InvalidIdentity},
      {"an empty name", SessionGrants::kDenySession, grant(""), 3, Error::InvalidIdentity},
      {"a host tool without its binding", SessionGrants::kAllowSession, unbound, 3, Error::InvalidIdentity},
      {"a file target for Read", SessionGrants::kAllowSession,
       grant("Read", ToolNamespace::builtin, GrantScope::fileTarget), 3, Error::InvalidIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionGrants grants(3);
    auto added = grants.add(c.response, c.grant, c.generation);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.error);
  }
}

TEST(SessionGrants, AddKeepsOneGrantPerDecisionAndRuleUpToTheLimit) {
  SessionGrants grants(3);
  ASSERT_TRUE(grants.add(SessionGrants::kAllowSession, grant("Edit", ToolNamespace::builtin, GrantScope::fileTarget), 3));
  ASSERT_TRUE(grants.add(SessionGrants::kAllowSession, grant("Edit", ToolNamespace::builtin, GrantScope::fileTarget), 3));
  ASSERT_TRUE(grants.add(SessionGrants::kDenySession, grant("Edit", ToolNamespace::builtin, GrantScope::fileTarget), 3));
  grants.read([](std::uint64_t generation, const std::vector<Grant>& held) {
    EXPECT_EQ(generation, 3u);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].decision, GrantDecision::allow);
    EXPECT_EQ(held[1].decision, GrantDecision::deny);
    EXPECT_EQ(held[1].policyGeneration, 3u);
  });
  for (int i = 2; i < 128; ++i) {
    Grant g = grant("Bash");
    g.ruleIdDigest[0] = static_cast<std::uint8_t>(i);
    g.ruleIdDigest[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(grants.add(SessionGrants::kAllowSession, g, 3)) << i;
  }
  Grant extra = grant("Grep");
  extra.ruleIdDigest.fill(0xee);
  auto refused = grants.add(SessionGrants::kAllowSession, extra, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::ResourceLimit);
}

TEST(SessionGrants, RestoredGrantsBindOnlyWhatTheSessionHasNow) {
  const std::vector<std::string> allowed = {"lint"};
  GrantDigest selected;
  selected.fill(7);
  const std::vector<GrantDigest> mcp = {selected};
  RestoredGrantContext context{allowed, [](std::string_view name) -> std::optional<GrantDigest> {
                                 if (name != "lint") return std::nullopt;
                                 GrantDigest d;
                                 d.fill(7);
                                 return d;
                               },
                               mcp};
  EXPECT_TRUE(checkRestoredGrant(context, grant("lint", ToolNamespace::host)));
  EXPECT_FALSE(checkRestoredGrant(context, grant("fmt", ToolNamespace::host)));  // not allowed
  EXPECT_TRUE(checkRestoredGrant(context, grant("search", ToolNamespace::mcp)));
  Grant moved = grant("search", ToolNamespace::mcp);
  moved.toolBindingDigest.fill(8);
  EXPECT_FALSE(checkRestoredGrant(context, moved));
  EXPECT_FALSE(checkRestoredGrant(context, grant("Bash")));  // builtin grants are checked elsewhere
}

}  // namespace
}  // namespace varnell::permissions
