#include "engine/providers/child_providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnell::provider {
namespace {

tools::ToolDefinition tool(std::string name, std::optional<std::string> type = std::nullopt) {
  tools::ToolDefinition definition;
  definition.name = std::move(name);
  definition.serverToolType = std::move(type);
  return definition;
}

std::vector<std::string> names(const std::vector<tools::ToolDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& definition : list) out.push_back(definition.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(FilterSubagentTools, AdmissionRules) {
  const std::vector<tools::ToolDefinition> parent = {
      tool("Task"),
      tool("Agent"),
      tool("KgRemember"),
      tool("WaitForMcpServers"),
      tool("ScheduleWakeup"),
      tool("AskUserQuestion"),
      tool("Bash"),
      tool("Read"),
      tool("Write"),
      tool("Edit"),
      tool("Grep"),
      tool("web_search", "web_search_20250305"),
      tool("mcp__github__issues", "mcp"),
      tool("mcp__plain__tool"),
  };
  struct Case {
    const char* what;
    Names allowed;
    Names disallowed;
    Names types;
    std::uint8_t fileToolsMode;
    Names expected;
  };
  const Names everythingAllowedToChildren = {"Bash",  "Read",       "Write",
                                             "Edit",  "Grep",       "web_search",
                                             "mcp__github__issues", "mcp__plain__tool"};
  const Case cases[] = {
      {"no rules: only the never-for-children tools go", {}, {}, {}, 0, everythingAllowedToChildren},
      {"an allowed list cannot bring them back",
       {"Task", "Agent", "KgRemember", "WaitForMcpServers", "ScheduleWakeup", "AskUserQuestion"},
       {},
       {},
       0,
       {}},
      {"a disallowed entry is compared without its suffix",
       {},
       {"Bash(rm:*)"},
       {},
       0,
       {"Read", "Write", "Edit", "Grep", "web_search", "mcp__github__issues", "mcp__plain__tool"}},
      {"an allowed entry with a suffix names the tool", {"Bash(git:*)"}, {}, {}, 0, {"Bash"}},
      {"Grep and file tools", {"Grep"}, {}, {}, 1, {"Read", "Write", "Edit", "Grep"}},
      {"Grep without file tools", {"Grep"}, {}, {}, 0, {"Grep"}},
      {"an allowed list naming nothing present", {"Nothing", "Else"}, {}, {}, 3, {"Read", "Write", "Edit"}},
      {"an allowed list naming nothing present, no file tools", {"Nothing"}, {}, {}, 0, {}},
      {"a type list drops typed tools it does not name",
       {},
       {},
       {"mcp"},
       0,
       {"Bash", "Read", "Write", "Edit", "Grep", "mcp__github__issues", "mcp__plain__tool"}},
      {"a type entry is compared without its suffix",
       {},
       {},
       {"web_search_20250305(x)"},
       0,
       {"Bash", "Read", "Write", "Edit", "Grep", "web_search", "mcp__plain__tool"}},
      {"a server__tool entry admits the typed MCP tool", {"github__issues"}, {}, {}, 0, {"mcp__github__issues"}},
      {"but not an untyped one", {"plain__tool"}, {}, {}, 0, {}},
      {"an entry that is itself prefixed only matches by name",
       {"mcp__github__issues"},
       {},
       {},
       0,
       {"mcp__github__issues"}},
      {"an entry without __ does not reach MCP tools", {"github"}, {}, {}, 0, {}},
      {"disallowed beats allowed", {"Grep", "Read"}, {"Read"}, {}, 1, {"Write", "Edit", "Grep"}},
  };
  for (const Case& c : cases) {
    SubagentToolRules rules{c.allowed, c.disallowed, c.types, c.fileToolsMode};
    auto child = filterSubagentTools(parent, rules);
    ASSERT_TRUE(child.has_value()) << c.what;
    EXPECT_EQ(names(*child), c.expected) << c.what;
  }
}

TEST(FilterSubagentTools, CopiesDefinitionsWhole) {
  std::vector<tools::ToolDefinition> parent = {tool("web_search", "web_search_20250305")};
  parent[0].description = "search the web";
  parent[0].rawInputSchema = R"({"type":"object"})";
  parent[0].flags = 7;
  auto child = filterSubagentTools(parent, SubagentToolRules{});
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->size(), 1u);
  EXPECT_EQ((*child)[0].description, "search the web");
  EXPECT_EQ((*child)[0].rawInputSchema, R"({"type":"object"})");
  EXPECT_EQ((*child)[0].flags, 7u);
  EXPECT_EQ((*child)[0].serverToolType, "web_search_20250305");
}

ChildProviderSource::Route parentRoute(std::uint8_t kind) {
  ChildProviderSource::Route route;
  route.kind = kind;
  route.credential = Secret("sk-parent-token");
  route.baseUrl = "https://127.0.0.1:9/v1/messages";
  route.model = "parent-model-7";
  route.tls.trustSystemStore = false;
  return route;
}

TEST(ChildProviderSource, BuildsOwnProvidersFromTheStoredRoute) {
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(kind));
    ChildProviderSource source(parentRoute(kind));
    auto first = source.create();
    auto second = source.create();
    ASSERT_TRUE(first.has_value()) << errorName(first.error());
    ASSERT_TRUE(second.has_value()) << errorName(second.error());
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ(static_cast<std::uint8_t>((*first)->kind()), kind);
    ProviderInterface iface = (*first)->interface();
    EXPECT_NE(iface.client, (*second)->interface().client);
    EXPECT_EQ(iface.modelName(iface.client), "parent-model-7");
    EXPECT_EQ(iface.baseUrl(iface.client), "https://127.0.0.1:9/v1/messages");
  }
}

TEST(ChildProviderSource, CatalogSettingsPassOnlyWithModelOptions) {
  ChildProviderSource::Route route = parentRoute(1);
  route.model = "catalog-only-model";
  ChildProviderSource without(route);
  route.modelOptions = ModelOptions{};
  model_catalog::CatalogEntry entry;
  entry.model = "catalog-only-model";
  entry.maxOutputTokens = 1234;
  route.modelOptions->catalog.push_back(entry);
  ChildProviderSource with(std::move(route));

  auto plain = without.create();
  auto catalogued = with.create();
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(catalogued.has_value());
  ProviderInterface a = (*plain)->interface();
  ProviderInterface b = (*catalogued)->interface();
  EXPECT_EQ(b.maxOutputTokens(b.client), 1234u);
  EXPECT_NE(a.maxOutputTokens(a.client), 1234u);
}

TEST(ChildProviderSource, ClosedSourceRefuses) {
  ChildProviderSource source(parentRoute(1));
  auto before = source.create();
  ASSERT_TRUE(before.has_value());
  source.close();
  EXPECT_TRUE(source.isClosed());
  auto after = source.create();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), Error::RegistryClosed);
  // A provider built before the close stays usable.
  ProviderInterface iface = (*before)->interface();
  EXPECT_EQ(iface.modelName(iface.client), "parent-model-7");

  ChildProviderSource never;
  never.close();
  EXPECT_EQ(never.create().error(), Error::RegistryClosed);
}

}  // namespace
}  // namespace varnell::provider
