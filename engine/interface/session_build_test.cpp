#include "engine/interface/session_build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/fs.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/base/test_support.hpp"
#include "engine/teams/team_context.hpp"

namespace varnell::authority {
namespace {

TEST(ReserveSessionId, GeneratedIdsAreUniqueAmongOpenSessions) {
  runtime::Runtime rt;
  const std::string taken(24, 'a');
  ASSERT_TRUE(rt.registerSessionId(taken));

  int calls = 0;
  auto stuck = [&] {
    ++calls;
    return taken;
  };
  auto broken = reserveSessionId(rt, std::nullopt, stuck);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), Error::SessionIdGeneratorBroken);
  EXPECT_EQ(calls, 8);

  // The ninth would have been free: eight tries is the limit, not nine.
  int n = 0;
  auto eventually = [&] { return ++n < 8 ? taken : std::string(24, 'b'); };
  auto id = reserveSessionId(rt, std::nullopt, eventually);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::string(24, 'b'));

  // A given id that is open is refused and the set is left alone.
  EXPECT_EQ(reserveSessionId(rt, std::string_view(taken), nullptr).error(),
            Error::SessionAlreadyOpen);
  EXPECT_TRUE(rt.sessionIdOpen(taken));

  // A closed session's id can be used again.
  rt.unregisterSessionId(taken);
  EXPECT_TRUE(reserveSessionId(rt, std::string_view(taken), nullptr));

  const std::string fresh = generateSessionId();
  EXPECT_EQ(fresh.size(), 24U);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CheckModelDeclarations, RefusesEmptyAndDuplicateEntries) {
  auto model = [](std::string name, std::uint32_t window, std::uint16_t image) {
    abi::ModelDeclaration m;
    m.name = std::move(name);
    m.contextWindow = window;
    m.contextWindowPresent = window != 0;
    m.imageInput = image;
    return m;
  };
  struct Case {
    std::vector<abi::ModelDeclaration> models;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {{model("duvide-haiku-4", 1000, 0), model("duvide-opus-4-6", 0, 0x0101)}, std::nullopt},
      {{model("", 1000, 0)}, Error::EmptyModel},
      {{model("duvide-haiku-4", 0, 0)}, Error::EmptyDeclaration},
      {{model("Duvide-Haiku-4", 1000, 0), model("duvide-haiku-4", 2000, 0)}, Error::DuplicateModel},
  };
  for (const Case& c : cases) {
    auto checked = checkModelDeclarations(c.models);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(SanitizeMemberName, KeepsPlainBytesAndCutsAt64) {
  EXPECT_EQ(sanitizeMemberName("team lead"), "team-lead");
  EXPECT_EQ(sanitizeMemberName("a/b.c_d-e"), "a-b-c_d-e");
  EXPECT_EQ(sanitizeMemberName(std::string(70, 'x')), std::string(64, 'x'));
}

TEST(SetUpTeamRole, LeadsWriteNothingAndTeammatesAreChecked) {
  testing::TempDir root{"teamrole"};
  abi::TeamMembership lead;
  lead.present = true;
  lead.teamName = "alpha";
  auto leader = setUpTeamRole(lead, root.path());
  ASSERT_TRUE(leader);
  EXPECT_TRUE((*leader)->isLead);
  EXPECT_EQ((*leader)->memberName, "team-lead");
  EXPECT_EQ((*leader)->leaseId, std::string(24, '0'));
  EXPECT_TRUE(testing::listDir(root.path()).empty());

  EXPECT_EQ(setUpTeamRole(lead, "").error(), Error::TeamStateRootRequired);
  EXPECT_EQ(setUpTeamRole({}, "").value(), nullptr);  // no membership, no team

  abi::TeamMembership mate;
  mate.present = true;
  mate.teammate = true;
  mate.teamName = "alpha";
  mate.memberName = "team lead";  // sanitises to the lead's name
  mate.sessionId = std::string(24, 'a');
  mate.leaseId = std::string(24, 'b');
  EXPECT_EQ(setUpTeamRole(mate, root.path()).error(), Error::InvalidTeamConfig);
  mate.memberName = "reviewer";
  mate.leaseId = std::string(24, 'B');  // not lower-case hex
  EXPECT_EQ(setUpTeamRole(mate, root.path()).error(), Error::InvalidTeamConfig);
  mate.leaseId = std::string(24, 'b');
  EXPECT_EQ(setUpTeamRole(mate, root.path()).error(), Error::TeamNotFound);  // no team yet
}

}  // namespace
}  // namespace varnell::authority
