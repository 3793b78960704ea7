#include "engine/teams/team_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::team {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

const std::string kSession = "0123456789abcdef01234567";
const std::string kLease = "fedcba9876543210fedcba98";
const std::string kOtherLease = "aaaaaaaaaaaaaaaaaaaaaaaa";

// ---- Paths ----------------------------------------------------------------

TEST(TeamPaths, BuildsTheTeamLayout) {
  EXPECT_EQ(teamDirPath("/s", "alpha"), "/s/teams/alpha");
  EXPECT_EQ(configPath("/s", "Team_1-x"), "/s/teams/Team_1-x/config.json");
  EXPECT_EQ(inboxPath("/s", "alpha", "team-lead"), "/s/teams/alpha/inboxes/team-lead.json");
}

TEST(TeamPaths, RefusesNamesThatAreNotPlain) {
  // clang-format off
  const std::string_view teams[] = {"../x", "..", ".", "", "a/b", "a\\b", "a.b", "a b",
                                    "caf\xc3\xa9", std::string_view("a\0b", 3)};
  // clang-format on
  for (std::string_view team : teams) {
    SCOPED_TRACE(std::string(team));
    EXPECT_EQ(teamDirPath("/s", team).error(), Error::InvalidTeamConfig);
    EXPECT_EQ(configPath("/s", team).error(), Error::InvalidTeamConfig);
    EXPECT_EQ(inboxPath("/s", team, "bob").error(), Error::InvalidTeamConfig);
  }
  for (std::string_view member : {"../../x", "", "a/b", "."}) {
    SCOPED_TRACE(std::string(member));
    EXPECT_EQ(inboxPath("/s", "alpha", member).error(), Error::InvalidTeamConfig);
  }
}

TEST(TeamPaths, RefusesAnEmptyRootAndPathsOver1024Bytes) {
  EXPECT_EQ(teamDirPath("", "alpha").error(), Error::BadPath);
  EXPECT_EQ(configPath("", "alpha").error(), Error::BadPath);
  EXPECT_EQ(inboxPath("", "alpha", "bob").error(), Error::BadPath);

  // 1000 + "/teams/" + 5 + "/config.json" is exactly 1024 bytes.
  const std::string root(1000, 'r');
  auto fits = configPath(root, "abcde");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1024u);
  EXPECT_EQ(configPath(root, "abcdef").error(), Error::BadPath);
  EXPECT_EQ(teamDirPath(std::string(1017, 'r'), "abcdef").error(), Error::BadPath);
  EXPECT_EQ(inboxPath(root, "abcde", "bob").error(), Error::BadPath);
}

TEST(TeamPaths, AgentIdJoinsNameAndTeamWithinItsCapacity) {
  EXPECT_EQ(agentId("team-lead", "alpha"), "team-lead@alpha");
  EXPECT_EQ(agentId(std::string(47, 'm'), std::string(48, 't'))->size(), 96u);
  EXPECT_FALSE(agentId(std::string(64, 'm'), std::string(64, 't')));
  EXPECT_TRUE(agentId(std::string(64, 'm'), std::string(64, 't'), 160));
}

// ---- Reading and writing ----------------------------------------------------

class TeamConfigFile : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "config.json";

  std::optional<TeamConfig> parseText(std::string_view text) {
    writeText(path_, text);
    return TeamConfig::parse(path_);
  }
};

TEST_F(TeamConfigFile, MinimalFileReadsWithDefaultsAndWritesBackInKeyOrder) {
  auto config = parseText(R"({"leadAgentId":"team-lead@t","name":"t"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->createdAt, 0);
  EXPECT_FALSE(config->description);
  EXPECT_FALSE(config->leadSessionId);
  EXPECT_TRUE(config->members.empty());
  ASSERT_TRUE(config->write(path_));
  EXPECT_EQ(readText(path_),
            R"({"name":"t","createdAt":0,"leadAgentId":"team-lead@t","members":[]})");
}

TEST_F(TeamConfigFile, KeepsUnknownKeysAndEveryKnownFieldThroughARewrite) {
  const std::string text =
      R"({"name":"t","description":"d","createdAt":17,"leadAgentId":"team-lead@t",)"
      R"("leadSessionId":"s","members":[{"agentId":"a@t","name":"a","agentType":"coder",)"
      R"("model":"m","color":"blue","joinedAt":5,"cwd":"/w","worktreePath":"/wt",)"
      R"("sessionId":"s","leaseId":"l","backendType":"process","isActive":false,)"
      R"("mode":"plan","note":{"x":[1,2.5,"\u00e9"]}}],"leadExtra":[true,null],"z":"v"})";
  auto config = parseText(text);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->members.size(), 1u);
  const Member& member = config->members[0];
  EXPECT_EQ(member.mode, "plan");
  EXPECT_FALSE(member.isActive);
  ASSERT_EQ(member.extraFields.size(), 1u);
  EXPECT_EQ(member.extraFields[0].key, "note");
  ASSERT_EQ(config->extraFields.size(), 2u);

  ASSERT_TRUE(config->write(path_));
  const std::string expected =
      R"({"name":"t","description":"d","createdAt":17,"leadAgentId":"team-lead@t",)"
      R"("leadSessionId":"s","members":[{"agentId":"a@t","name":"a","agentType":"coder",)"
      R"("model":"m","color":"blue","joinedAt":5,"cwd":"/w","worktreePath":"/wt",)"
      R"("sessionId":"s","leaseId":"l","backendType":"process","isActive":false,)"
      "\"mode\":\"plan\",\"note\":{\"x\":[1,2.5,\"\xc3\xa9\"]}}],\"leadExtra\":[true,null],\"z\":"
      "\"v\"}";
  EXPECT_EQ(readText(path_), expected);
  auto again = TeamConfig::parse(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
}

TEST_F(TeamConfigFile, UnreadableConfigurationsGiveNothing) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      R"({"name":"t","name":"u","leadAgentId":"l"})",
      R"({"name":"t","leadAgentId":"l","members":[{"agentId":"a","name":"a","cwd":"x",)"
      R"("cwd":"y"}]})",
      R"({"name":"t","leadAgentId":"l","members":[{"agentId":"a","name":"a"},)"
      R"({"agentId":"b","name":"a"}]})",
      R"({"leadAgentId":"l"})",
      R"({"name":"t","leadAgentId":7})",
      R"([{"name":"t","leadAgentId":"l"}])",
      R"({"name":"t","leadAgentId":"l")",
      "",
      // The whole file is the configuration: a NUL byte does not end it.
      "{\"name\":\"t\",\"leadAgentId\":\"l\"}\0"sv,
      "{\"name\":\"t\",\"leadAgentId\":\"l\"}\0{\"name\":\"u\"}"sv,
      "\xEF\xBB\xBF{\"name\":\"t\",\"leadAgentId\":\"l\"}",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parseText(text));
  }
  EXPECT_FALSE(TeamConfig::parse(dir_ / "missing.json"));
}

TEST_F(TeamConfigFile, SkipsBadMembersAndReadsNumbersAndFlagsByTheirRules) {
  auto config = parseText(
      R"({"name":"t","leadAgentId":"l","createdAt":1.7e12,"members":["a",{"agentId":"x"},)"
      R"({"agentId":"b@t","name":"b","joinedAt":1e19,"isActive":"false"},)"
      R"({"agentId":"c@t","name":"c","joinedAt":"5","backendType":"process"},)"
      R"({"agentId":"d@t","name":"d","joinedAt":9223372036854775808},)"
      R"({"agentId":"e@t","name":"e","joinedAt":-42.9}]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->createdAt, 1700000000000);
  ASSERT_EQ(config->members.size(), 4u);
  EXPECT_EQ(config->members[0].name, "b");
  EXPECT_EQ(config->members[0].joinedAt, 0);
  EXPECT_TRUE(config->members[0].isActive);
  EXPECT_EQ(config->members[0].backendType, "in-process");
  EXPECT_EQ(config->members[0].cwd, "");
  EXPECT_EQ(config->members[1].joinedAt, 0);
  EXPECT_EQ(config->members[1].backendType, "process");
  EXPECT_EQ(config->members[2].joinedAt, 0);
  EXPECT_EQ(config->members[3].joinedAt, -42);
}

TEST_F(TeamConfigFile, FailedWritesLeaveTheOldFileAndNoTemporary) {
  TeamConfig config;
  config.name = "t";
  config.leadAgentId = "team-lead@t";
  EXPECT_EQ(config.write(dir_ / "gone/config.json").error(), Error::OpenFailed);

  // A non-empty folder in the file's place cannot be renamed over.
  const std::string blocked = dir_ / "blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  writeText(blocked + "/keep", "x");
  EXPECT_EQ(config.write(blocked).error(), Error::RenameFailed);
  EXPECT_EQ(testing::listDir(dir_.path()), std::vector<std::string>{"blocked"});
}

// ---- Registration -----------------------------------------------------------

class RegisterMember : public TeamConfigFile {
 protected:
  void SetUp() override {
    writeText(path_,
              R"({"name":"alpha","createdAt":3,"leadAgentId":"team-lead@alpha",)"
              R"("leadSessionId":"0123456789abcdef01234567","members":[{"agentId":"old@alpha",)"
              R"("name":"old","joinedAt":0,"cwd":"","sessionId":"0123456789abcdef01234567",)"
              R"("leaseId":"fedcba9876543210fedcba98","backendType":"process","isActive":true,)"
              R"("hint":1}],"custom":{"k":"v"}})");
  }
  Membership membership(std::string_view name, std::string_view lease = kLease) {
    return {name, "alpha", kSession, lease};
  }
};

TEST_F(RegisterMember, AppendsANewProcessMemberAndKeepsEverythingElse) {
  ASSERT_TRUE(registerMember(path_, membership("bob")));
  auto config = TeamConfig::parse(path_);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->members.size(), 2u);
  EXPECT_EQ(config->members[0].extraFields.size(), 1u);
  ASSERT_EQ(config->extraFields.size(), 1u);
  EXPECT_EQ(config->extraFields[0].json, R"({"k":"v"})");
  Member expected;
  expected.agentId = "bob@alpha";
  expected.name = "bob";
  expected.sessionId = kSession;
  expected.leaseId = kLease;
  expected.backendType = "process";
  EXPECT_EQ(config->members[1], expected);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(RegisterMember, ARegisteredMemberMustCarryTheSameIds) {
  // The same ids: written back as it was, unknown keys included.
  const std::string before = readText(path_);
  EXPECT_TRUE(registerMember(path_, membership("old")));
  EXPECT_EQ(readText(path_), before);

  EXPECT_EQ(registerMember(path_, membership("old", kOtherLease)).error(),
            Error::InvalidTeamConfig);
  Membership otherSession{"old", "alpha", kOtherLease, kLease};
  EXPECT_EQ(registerMember(path_, otherSession).error(), Error::InvalidTeamConfig);

  writeText(path_,
            R"({"name":"alpha","leadAgentId":"l","members":[{"agentId":"n@alpha","name":"n"}]})");
  EXPECT_EQ(registerMember(path_, membership("n")).error(), Error::InvalidTeamConfig);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(RegisterMember, RefusesBadPathsMissingTeamsAndOverlongAgentIds) {
  EXPECT_EQ(registerMember("", membership("bob")).error(), Error::BadPath);
  EXPECT_EQ(registerMember(testing::deepPath(dir_.path(), 1024), membership("bob")).error(),
            Error::BadPath);
  EXPECT_EQ(registerMember(dir_ / "none/config.json", membership("bob")).error(),
            Error::TeamNotFound);

  const std::string before = readText(path_);
  const std::string member(64, 'm');
  const std::string team(64, 't');
  const Membership longNames{member, team, kSession, kLease};
  EXPECT_EQ(registerMember(path_, longNames).error(), Error::InvalidTeamConfig);
  EXPECT_EQ(readText(path_), before);

  writeText(path_, "{not json");
  EXPECT_EQ(registerMember(path_, membership("bob")).error(), Error::TeamNotFound);
  EXPECT_EQ(readText(path_), "{not json");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

}  // namespace
}  // namespace varnell::team
