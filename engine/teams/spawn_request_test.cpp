#include "engine/teams/spawn_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/text.hpp"

namespace {

using namespace std::string_view_literals;
using varnell::team::putSpawnRequest;
using varnell::team::SpawnRequest;
using varnell::team::SpawnRequestList;
using varnell::text::sanitizeName;

TEST(SanitizeName, KeepsLettersDigitsUnderscoreOnly) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  const std::string seventy = std::string(60, 'a') + "0123456789";
  const std::string cutInsideE = std::string(63, 'x') + "\xC3\xA9";  // é straddles byte 64
  const std::string cutInsideESanitized = std::string(63, 'x') + "-";
  const Case cases[] = {
      {"dev ops.\xC3\xA9"sv, "dev-ops---"sv},  // each byte of é becomes "-"
      {"team-lead"sv, "team-lead"sv},
      {"Agent_07"sv, "Agent_07"sv},
      {""sv, ""sv},
      {"a/b\\c\0d\n\x7f\xff"sv, "a-b-c-d---"sv},
      {"@[`{"sv, "----"sv},  // neighbours of the kept ASCII ranges
      {seventy, std::string_view(seventy).substr(0, 64)},
      {cutInsideE, cutInsideESanitized},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeName(c.name), c.expected) << c.name;
  }
  EXPECT_EQ(sanitizeName(seventy).size(), varnell::text::kMaxNameBytes);
}

TEST(SpawnRequests, AppendFindAndReplaceInPlace) {
  SpawnRequestList list;
  ASSERT_TRUE(putSpawnRequest(list, "alice", "write the parser", "general-purpose", "high"));
  ASSERT_TRUE(putSpawnRequest(list, "bob", "review", std::nullopt, std::nullopt));
  ASSERT_TRUE(putSpawnRequest(list, "carol", "test", "tester", std::nullopt));
  ASSERT_EQ(list.size(), 3u);

  // Same name again: new prompt, agent type and effort where the old one was;
  // absent texts replace present ones.
  ASSERT_TRUE(putSpawnRequest(list, "alice", "write the lexer", std::nullopt, "low"));
  ASSERT_TRUE(putSpawnRequest(list, "bob", "review again", "reviewer", "max"));
  ASSERT_EQ(list.size(), 3u);
  auto r = list.requests();
  EXPECT_EQ(r[0].name, "alice");
  EXPECT_EQ(r[0].prompt, "write the lexer");
  EXPECT_EQ(r[0].agentType, std::nullopt);
  EXPECT_EQ(r[0].reasoningEffort, "low");
  EXPECT_EQ(r[1].name, "bob");
  EXPECT_EQ(r[1].prompt, "review again");
  EXPECT_EQ(r[1].agentType, "reviewer");
  EXPECT_EQ(r[1].reasoningEffort, "max");
  EXPECT_EQ(r[2].name, "carol");
  EXPECT_EQ(r[2].prompt, "test");

  ASSERT_NE(list.find("bob"), nullptr);
  EXPECT_EQ(list.find("bob"), &r[1]);
  EXPECT_EQ(list.find("dave"), nullptr);
}

TEST(SpawnRequests, NamesCompareByteForByte) {
  SpawnRequestList list;
  ASSERT_TRUE(putSpawnRequest(list, "Alice", "1", std::nullopt, std::nullopt));
  ASSERT_TRUE(putSpawnRequest(list, "alice", "2", std::nullopt, std::nullopt));
  ASSERT_TRUE(putSpawnRequest(list, "alice "sv, "3", std::nullopt, std::nullopt));
  ASSERT_TRUE(putSpawnRequest(list, "alice\0x"sv, "4", std::nullopt, std::nullopt));
  ASSERT_TRUE(putSpawnRequest(list, ""sv, "5", std::nullopt, std::nullopt));
  EXPECT_EQ(list.size(), 5u);
  ASSERT_NE(list.find("alice\0x"sv), nullptr);
  EXPECT_EQ(list.find("alice\0x"sv)->prompt, "4");
  EXPECT_EQ(list.find("alice")->prompt, "2");
}

}  // namespace
