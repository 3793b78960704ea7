#include "engine/loop/change_reminders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/skills/catalog.hpp"

namespace varnell::agent {
namespace {

using tools::ToolDefinition;

const int kServerTag = 0;

ToolDefinition plainTool(std::string name) {
  ToolDefinition t;
  t.name = std::move(name);
  return t;
}

ToolDefinition mcpTool(std::string name, std::string description, bool deferred = true,
                       bool excluded = false) {
  ToolDefinition t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.mcpOrigin = &kServerTag;
  t.deferred = deferred ? 1 : 0;
  t.excluded = excluded ? 1 : 0;
  return t;
}

constexpr std::string_view kMarker =
    "# Deferred tools\nThe tools below are available but are not in your tools list. To use one, "
    "first call ToolSearch with `select:<name>` (or keywords) to fetch its schema, then call it "
    "through CallTool with its exact name and its arguments.\n\n";
constexpr std::string_view kMcpOpen = "<system-reminder>\nMCP tools changed during this session.\n";
constexpr std::string_view kMcpAdded =
    "The following deferred tools are now available via ToolSearch (load one with "
    "`select:<name>`):\n";
constexpr std::string_view kMcpRemoved =
    "The following deferred tools are no longer available (their MCP server was removed from the "
    "configuration, disconnected, or now offers other tools):\n";
constexpr std::string_view kSkillsOpen = "<system-reminder>\nSkills changed during this session.\n";
constexpr std::string_view kSkillsAdded =
    "The following skills are now available for use with the Skill tool:\n";
constexpr std::string_view kSkillsRemoved =
    "The following skills are no longer available; the Skill tool refuses them:\n";
constexpr std::string_view kSkillsChanged =
    "Skills whose SKILL.md changed (the Skill tool uses the new one):\n";
constexpr std::string_view kClose = "</system-reminder>";
constexpr std::string_view kDash = " \xE2\x80\x94 ";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

class ChangeReminders : public ::testing::Test {
 protected:
  // Runs one turn's phase and returns the reminders it appended.
  std::vector<std::string> turn(const std::vector<ToolDefinition>& usable,
                                std::string_view prompt,
                                const skills::Catalog* catalog = nullptr) {
    const std::size_t before = conversation.size();
    appendChangeReminders(conversation, usable, prompt, refresh, catalog);
    std::vector<std::string> out;
    conversation.read([&](const std::vector<conversation::Message>& messages) {
      for (std::size_t i = before; i < messages.size(); ++i) {
        EXPECT_TRUE(messages[i].engineInjected);
        EXPECT_EQ(messages[i].role, conversation::Role::user);
        out.emplace_back(messages[i].blocks.at(0).text());
      }
    });
    return out;
  }

  conversation::Conversation conversation;
  ToolsRefreshResult refresh;
};

using Texts = std::vector<std::string>;

TEST(KnownToolSetTest, RemovalMovesTheLastNameIntoPlace) {
  KnownToolSet set;
  for (std::string_view n : {"a", "b", "c", "d"}) EXPECT_TRUE(set.insert(n));
  EXPECT_FALSE(set.insert("b"));
  EXPECT_TRUE(set.remove("b"));
  EXPECT_FALSE(set.remove("b"));
  EXPECT_EQ(std::vector<std::string_view>(set.names().begin(), set.names().end()),
            (std::vector<std::string_view>{"a", "d", "c"}));
  set.removeAt(2);
  EXPECT_TRUE(set.contains("d"));
  EXPECT_FALSE(set.contains("c"));
  EXPECT_TRUE(set.insert("c"));
  EXPECT_EQ(set.names().back(), "c");
}

TEST_F(ChangeReminders, McpToolsAnnouncedOnceAndWithdrawn) {
  const std::string prompt =
      cat({"# Intro\n\n", kMarker, "- mcp__srv__old ", kDash, "Old one.\n- plain_tool", kDash,
           "Not MCP-named.\nx\n- mcp__pruned_unused\n\n- mcp__srv__later ", kDash,
           "beyond the section"});
  std::vector<ToolDefinition> usable{
      plainTool("ToolSearch"),
      mcpTool("mcp__srv__old", "Old one."),
      mcpTool("plain_tool", "Was in the prompt without the mcp__ prefix."),
      mcpTool("mcp__srv__new", "  Does\n\tthings.  "),
      mcpTool("mcp__srv__new", "duplicate entry"),
      mcpTool("mcp__srv__hidden", "excluded", true, true),
      mcpTool("mcp__srv__loaded", "not deferred", false),
      mcpTool("mcp__srv__later", "Later."),
      plainTool("mcp__srv__local_deferred"),
  };
  usable.back().deferred = 1;  // deferred but no MCP origin

  // The prompt already told about mcp__srv__old; plain_tool's line did not
  // count, and the section ended before mcp__srv__later, so both are new.
  const std::string first = cat({kMcpOpen, kMcpAdded, "- plain_tool", kDash,
                                 "Was in the prompt without the mcp__ prefix.\n- mcp__srv__new",
                                 kDash, "Does things.\n- mcp__srv__later", kDash, "Later.\n",
                                 kClose});
  EXPECT_EQ(turn(usable, prompt), Texts{first});
  // The next turn sees the reminder and says nothing.
  EXPECT_EQ(turn(usable, prompt), Texts{});

  // mcp__srv__new is no longer deferred but still usable: removed. The
  // prompt's mcp__srv__old vanished from the list: dropped silently.
  auto setDeferred = [&](std::string_view name, std::uint8_t deferred) {
    for (ToolDefinition& t : usable) {
      if (t.name == name) t.deferred = deferred;
    }
  };
  setDeferred("mcp__srv__new", 0);
  usable.erase(usable.begin() + 1);
  EXPECT_EQ(turn(usable, prompt), Texts{cat({kMcpOpen, kMcpRemoved, "- mcp__srv__new\n", kClose})});
  EXPECT_EQ(turn(usable, prompt), Texts{});

  // It comes back deferred: announced again.
  setDeferred("mcp__srv__new", 1);
  EXPECT_EQ(turn(usable, prompt), Texts{cat({kMcpOpen, kMcpAdded, "- mcp__srv__new", kDash,
                                             "Does things.\n", kClose})});
}

TEST_F(ChangeReminders, McpServersAloneAndPreconditions) {
  const std::vector<ToolDefinition> withSearch{plainTool("ToolSearch")};
  refresh.mcpServers = {"alpha", "beta"};
  const std::string servers =
      cat({kMcpOpen, "MCP servers:\n- alpha\n- beta\n", kClose});
  EXPECT_EQ(turn(withSearch, ""), Texts{servers});
  // Sent again every turn that names servers; the servers block does not
  // feed the known set.
  EXPECT_EQ(turn(withSearch, ""), Texts{servers});

  // Without ToolSearch (or with no usable tools) there is no MCP reminder.
  EXPECT_EQ(turn({mcpTool("mcp__a", "x")}, ""), Texts{});
  EXPECT_EQ(turn({}, ""), Texts{});
}

TEST_F(ChangeReminders, OnlyLiveInjectedRemindersCount) {
  const std::vector<ToolDefinition> usable{plainTool("ToolSearch"), mcpTool("mcp__a", "A.")};
  const std::string announce = cat({kMcpOpen, kMcpAdded, "- mcp__a", kDash, "A.\n", kClose});
  // The same text typed by the user is not a reminder.
  conversation.appendText(conversation::Role::user, announce);
  EXPECT_EQ(turn(usable, ""), Texts{announce});
  EXPECT_EQ(turn(usable, ""), Texts{});

  // Compaction dropped the reminder from the live messages: told again.
  std::vector<conversation::Message> kept;
  conversation.read([&](const std::vector<conversation::Message>& messages) {
    for (const auto& m : messages) {
      conversation::Message copy = conversation::newTextMessage(m.role, m.blocks.at(0).text());
      copy.engineInjected = m.engineInjected;
      kept.push_back(std::move(copy));
    }
  });
  const std::size_t liveStart = kept.size();
  kept.push_back(conversation::newTextMessage(conversation::Role::user, "summary"));
  conversation.replaceMessages(std::move(kept), liveStart);
  EXPECT_EQ(turn(usable, ""), Texts{announce});
}

skills::Catalog makeCatalog() {
  skills::Catalog catalog;
  catalog.entries = {
      {"alpha", "Alpha\n skill.", 0, ""}, {"byname", "Has a summary.", 0, ""}, {"secret", "Policy 2.", 0, ""},
      {"hidden", "Hidden.", 1, ""},       {"nodesc", "", 0, ""},
  };
  catalog.policy = std::make_unique<skills::OfferPolicy>();
  catalog.policy->set(1, "byname", 1);
  catalog.policy->set(2, "byname", 3);  // the first map holding the name wins
  catalog.policy->set(0, "secret", 2);
  return catalog;
}

TEST_F(ChangeReminders, SkillsFollowCatalogAndPolicy) {
  const skills::Catalog catalog = makeCatalog();
  const std::vector<ToolDefinition> usable{plainTool("Skill")};
  const std::string prompt =
      "# Intro\n\n# Available skills\n\nYou have access to the following skills.\n"
      "- **alpha**: Alpha skill.\n- **secret**: Policy 2.\n- ****\n- **unterminated\n"
      "- **gone**: No longer in the catalog.\nAfter the list.\n- **notread**: x";
  refresh.changedSkills = {"alpha", "hidden", "missing", "byname"};
  EXPECT_EQ(turn(usable, prompt, &catalog),
            Texts{cat({kSkillsOpen, kSkillsAdded, "- byname\n- nodesc\n", kSkillsRemoved,
                       "- secret\n- gone\n", kSkillsChanged, "- alpha\n- byname\n", kClose})});

  // Told now; only the changed list (given again) is repeated.
  refresh.changedSkills = {};
  EXPECT_EQ(turn(usable, prompt, &catalog), Texts{});

  // An empty prompt: the known set comes from the reminders alone.
  skills::Catalog grown = makeCatalog();
  grown.entries.push_back({"fresh", "Brand new.", 0, ""});
  EXPECT_EQ(turn(usable, "", &grown),
            Texts{cat({kSkillsOpen, kSkillsAdded, "- alpha", kDash, "Alpha skill.\n- fresh", kDash,
                       "Brand new.\n", kClose})});
}

TEST_F(ChangeReminders, McpFirstThenSkillsAndPreconditions) {
  skills::Catalog catalog;
  catalog.entries = {{"s", "S.", 0, ""}};
  const std::vector<ToolDefinition> both{plainTool("Skill"), plainTool("ToolSearch"),
                                         mcpTool("mcp__t", "T.")};
  // No catalog, or no Skill tool: no skills reminder.
  EXPECT_EQ(turn({plainTool("Skill")}, "", nullptr), Texts{});
  EXPECT_EQ(turn({plainTool("ToolSearch")}, "", &catalog), Texts{});
  EXPECT_EQ(turn(both, "", &catalog),
            (Texts{cat({kMcpOpen, kMcpAdded, "- mcp__t", kDash, "T.\n", kClose}),
                   cat({kSkillsOpen, kSkillsAdded, "- s", kDash, "S.\n", kClose})}));
}

}  // namespace
}  // namespace varnell::agent
