#include "engine/tools/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/providers/request_body.hpp"

namespace varnell::tools::registry {
namespace {

std::string schemaJson(std::string_view toolName) {
  const BuiltinTool* tool = findRecord(toolName);
  EXPECT_NE(tool, nullptr) << toolName;
  if (tool == nullptr) return {};
  text::Buffer out;
  anthropic::writeJsonSchema(tool->inputSchema, out);
  return out.take();
}

bool ripgrepYes() { return true; }
bool ripgrepNo() { return false; }

// The classes and gates of every record, in table order.
struct Row {
  std::string_view name;
  int effect, read, fills;
  bool describe;  // per-agent describe function expected (owned elsewhere)
  bool team, kg, feature, ripgrep;
};

TEST(BuiltinRegistry, TableOrderClassesAndGates) {
  const std::vector<Row> rows = {
      {"Read", 0, 1, 0, true, false, false, false, false},
      {"Write", 1, 0, 0, true, false, false, false, false},
      {"Edit", 1, 0, 0, true, false, false, false, false},
      {"ApplyPatch", 1, 0, 0, false, false, false, false, false},
      {"Glob", 0, 1, 1, true, false, false, false, true},
      {"Grep", 0, 1, 1, true, false, false, false, true},
      {"CodeMap", 0, 1, 1, true, false, false, false, false},
      {"FindSymbol", 0, 1, 1, false, false, false, false, false},
      {"Bash", 2, 0, 1, true, false, false, false, false},
      {"BashOutput", 0, 1, 0, false, false, false, false, false},
      {"ReadArtifact", 0, 1, 0, false, false, false, false, false},
      {"KillShell", 0, 0, 0, false, false, false, false, false},
      {"Monitor", 2, 0, 0, false, false, false, false, false},
      {"NotebookEdit", 1, 0, 0, false, false, false, false, false},
      {"EnterWorktree", 2, 0, 0, false, false, false, false, false},
      {"ExitWorktree", 2, 0, 0, false, false, false, false, false},
      {"ListMcpResourcesTool", 0, 0, 1, false, false, false, false, false},
      {"ReadMcpResourceTool", 0, 0, 1, false, false, false, false, false},
      {"PushNotification", 0, 0, 0, false, false, false, false, false},
      {"ScheduleWakeup", 0, 0, 0, false, false, false, false, false},
      {"CronCreate", 0, 0, 0, false, false, false, false, false},
      {"CronDelete", 0, 0, 0, false, false, false, false, false},
      {"CronList", 0, 0, 0, false, false, false, false, false},
      {"WebFetch", 0, 0, 1, false, false, false, false, false},
      {"AskUserQuestion", 0, 0, 0, false, false, false, false, false},
      {"KgRemember", 1, 0, 0, false, false, true, false, false},
      {"KgRecall", 0, 0, 0, false, false, true, false, false},
      {"KgContext", 0, 0, 0, false, false, true, false, false},
      {"FormalAuditTask", 0, 0, 0, false, false, true, false, false},
      {"TaskCreate", 0, 0, 0, true, false, false, false, false},
      {"TaskGet", 0, 0, 0, true, false, false, false, false},
      {"TaskList", 0, 0, 0, true, false, false, false, false},
      {"TaskUpdate", 0, 0, 0, true, false, false, false, false},
      {"TaskStop", 0, 0, 0, false, false, false, false, false},
      {"TaskOutput", 0, 0, 0, false, false, false, false, false},
      {"Task", 0, 0, 0, true, false, false, false, false},
      {"TaskBatch", 0, 0, 0, false, false, false, false, false},
      {"Agent", 0, 0, 0, false, false, false, false, false},
      {"ToolSearch", 0, 0, 0, false, false, false, false, false},
      {"CallTool", 0, 0, 0, false, false, false, false, false},
      {"WebSearch", 0, 0, 0, false, false, false, false, false},
      {"TeamCreate", 0, 0, 0, false, true, false, false, false},
      {"TeamDelete", 0, 0, 0, false, true, false, false, false},
      {"SendMessage", 0, 0, 0, false, true, false, false, false},
      {"SpawnTeammate", 0, 0, 0, false, true, false, false, false},
      {"ExecuteCode", 0, 0, 0, false, false, false, true, false},
  };
  std::span<const BuiltinTool> table = builtinTools();
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const BuiltinTool& tool = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tool.name, row.name);
    EXPECT_EQ(tool.effectClass, row.effect);
    EXPECT_EQ(tool.readClass, row.read);
    EXPECT_EQ(tool.fillsOutcome, row.fills != 0);
    EXPECT_EQ(tool.requiresTeam, row.team);
    EXPECT_EQ(tool.requiresKnowledgeGraph, row.kg);
    EXPECT_EQ(tool.featureGated, row.feature);
    EXPECT_EQ(tool.featureIndex, 0);
    EXPECT_EQ(tool.ripgrepAtCreation, row.ripgrep);
    EXPECT_EQ(tool.ripgrepForListing, row.ripgrep);
    EXPECT_EQ(tool.displayName.has_value(), tool.name == "WebSearch");
    EXPECT_EQ(tool.inputSchema.type, "object");
    EXPECT_EQ(tool.additionalPropertiesFalse, tool.name == "ExecuteCode");
    EXPECT_FALSE(tool.description.empty());
    EXPECT_EQ(findRecord(row.name), &tool);
  }
  EXPECT_EQ(findRecord("WebSearch")->displayName, "Web Search");
}

TEST(BuiltinRegistry, SchemaKeysAsTheModelSeesThem) {
  const std::string executeCode = schemaJson("ExecuteCode");
  EXPECT_TRUE(executeCode.ends_with(R"(,"required":["code"],"additionalProperties":false})"))
      << executeCode;
  for (const BuiltinTool& tool : builtinTools()) {
    if (tool.name == "ExecuteCode") continue;
    EXPECT_EQ(schemaJson(tool.name).find("additionalProperties"), std::string::npos) << tool.name;
  }

  EXPECT_EQ(schemaJson("ScheduleWakeup").find(R"("required")"), std::string::npos);
  for (std::string_view name :
       {"EnterWorktree", "ListMcpResourcesTool", "CronList", "TaskList", "TeamDelete"}) {
    EXPECT_TRUE(schemaJson(name).ends_with(R"(,"required":[]})")) << name;
  }
  for (std::string_view name : {"CronList", "TaskList", "TeamDelete"}) {
    EXPECT_EQ(schemaJson(name), R"({"type":"object","properties":{},"required":[]})") << name;
  }

  EXPECT_EQ(schemaJson("Write"),
            R"({"type":"object","properties":{"file_path":{"type":"string","description":"The absolute path to the file to write"},)"
            R"("content":{"type":"string","description":"The content to write to the file"}},"required":["file_path","content"]})");
  // An object parameter without members, arrays without an items type.
  EXPECT_EQ(schemaJson("CallTool"),
            R"({"type":"object","properties":{"name":{"type":"string","description":"Exact name of the deferred tool, as ToolSearch returned it."},)"
            R"("arguments":{"type":"object","description":"The deferred tool's own arguments, following the schema ToolSearch returned.","properties":{}}},)"
            R"("required":["name","arguments"]})");
  EXPECT_NE(schemaJson("WebSearch").find(
                R"("allowed_domains":{"type":"array","description":"Restrict search results to these domains."})"),
            std::string::npos);
  // Arrays of objects nest their own members and required names; enums come last.
  const std::string ask = schemaJson("AskUserQuestion");
  EXPECT_NE(ask.find(R"("options":{"type":"array","description":"The available choices (2-4). Each a distinct option object.","items":{"type":"object","properties":{"label":)"),
            std::string::npos)
      << ask;
  EXPECT_NE(ask.find(R"(},"required":["label","description"]}})"), std::string::npos) << ask;
  EXPECT_NE(ask.find(R"(},"required":["question","header","options"]}})"), std::string::npos) << ask;
  EXPECT_NE(schemaJson("TaskUpdate").find(
                R"("addBlocks":{"type":"array","description":"Task ids that this task blocks","items":{"type":"string"}})"),
            std::string::npos);
  const std::string recall = schemaJson("KgRecall");
  EXPECT_NE(recall.find(R"("schema_version":{"type":"string","enum":["lexical-query-plan-v3"]})"),
            std::string::npos)
      << recall;
  EXPECT_NE(recall.find(R"(},"required":["schema_version","intent","stage","variants"]})"),
            std::string::npos);
  EXPECT_TRUE(recall.ends_with(R"(,"required":["query","lexical_plan"]})"));
  EXPECT_NE(schemaJson("Grep").find(
                R"("output_mode":{"type":"string","description":"Output mode","enum":["content","files_with_matches","count"]})"),
            std::string::npos);
}

TEST(BuiltinRegistry, PerAgentVariants) {
  const auto& taskUpdate = inSessionTaskUpdateProperties();
  ASSERT_EQ(taskUpdate.size(), 8u);
  EXPECT_EQ(taskUpdate[0].description, "The id of the in-session task to update");
  EXPECT_EQ(taskUpdate[1].enumValues,
            (std::vector<std::string>{"pending", "in_progress", "completed", "deleted"}));
  EXPECT_EQ(taskUpdate[7].name, "addBlockedBy");
  const auto& monitor = monitorEventsProperties();
  ASSERT_EQ(monitor.size(), 4u);
  EXPECT_EQ(monitor[2].name, "timeout_ms");
  EXPECT_FALSE(monitorEventsDescription().empty());
}

TEST(BuiltinRegistry, SearchToolsNeedAWindowsShellAndRipgrep) {
  const BuiltinTool& glob = *findRecord("Glob");
  const AvailabilityInputs all{kAllFeatures, true, true};
  struct Case {
    ShellKind kind;
    bool (*ripgrep)();
    bool offered;
  };
  for (const Case& c : {Case{ShellKind::sh, &ripgrepYes, false}, Case{ShellKind::bash, &ripgrepYes, false},
                        Case{ShellKind::powershell, &ripgrepYes, true},
                        Case{ShellKind::cmd, &ripgrepYes, true},
                        Case{ShellKind::powershell, &ripgrepNo, false},
                        Case{ShellKind::cmd, nullptr, false}}) {
    ShellEnvironment shell{c.kind, c.ripgrep};
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(isAvailable(glob, all, shell), c.offered);
    EXPECT_EQ(findBuiltin("Grep", shell) != nullptr, c.offered);
  }
  // The engine's own shell is sh: never offered, whatever is installed.
  EXPECT_EQ(engineShellKind(), ShellKind::sh);
  EXPECT_EQ(findBuiltin("Glob"), nullptr);
  EXPECT_EQ(findBuiltin("Grep"), nullptr);
  EXPECT_FALSE(isAvailable(glob, all));
  EXPECT_NE(findBuiltin("Read"), nullptr);
  EXPECT_EQ(findBuiltin("read"), nullptr);
}

TEST(BuiltinRegistry, FeatureTeamAndGraphGates) {
  const BuiltinTool& exec = *findRecord("ExecuteCode");
  EXPECT_FALSE(isAvailable(exec, {0x1e, true, true}));
  EXPECT_TRUE(isAvailable(exec, {0x01, false, false}));
  const BuiltinTool& team = *findRecord("SendMessage");
  EXPECT_FALSE(isAvailable(team, {kAllFeatures, false, true}));
  EXPECT_TRUE(isAvailable(team, {0, true, false}));
  const BuiltinTool& kg = *findRecord("KgRecall");
  EXPECT_FALSE(isAvailable(kg, {kAllFeatures, true, false}));
  EXPECT_TRUE(isAvailable(kg, {0, false, true}));
  EXPECT_TRUE(isAvailable(*findRecord("Read"), {0, false, false}));

  ToolOffer offer;
  EXPECT_FALSE(searchInputs(offer).teamAvailable);
  EXPECT_FALSE(searchInputs(offer).knowledgeGraphAvailable);
  SessionTools set;
  offer.sessionTools = &set;
  EXPECT_TRUE(searchInputs(offer).teamAvailable);
  EXPECT_TRUE(searchInputs(offer).knowledgeGraphAvailable);
  EXPECT_EQ(featureName(SessionFeature::monitor_events), "monitor_events");
  EXPECT_EQ(featureName(SessionFeature::execute_code), "execute_code");
}

std::vector<std::string> allNames(const ToolOffer& offer) {
  std::vector<std::string> names;
  ToolNameCursor cursor{&offer};
  while (auto name = nextToolName(cursor)) names.emplace_back(*name);
  return names;
}

McpTool mcpTool(std::string name, bool deferred = false) {
  McpTool tool;
  tool.name = std::move(name);
  tool.deferred = deferred;
  return tool;
}

TEST(ToolNameCursor, BuiltinsThenVisibleMcpTools) {
  McpToolRegistry mcp;
  mcp.append(mcpTool("mcp__a__one"));
  std::size_t hidden = mcp.append(mcpTool("mcp__a__two"));
  mcp.append(mcpTool("mcp__b__three", true));
  mcp.setHidden(hidden, true);

  ToolOffer offer;
  offer.mcpTools = &mcp;
  std::vector<std::string> names = allNames(offer);
  // 46 records less Glob, Grep (sh) and ExecuteCode (feature bit off); team
  // and knowledge-graph tools are listed regardless.
  ASSERT_EQ(names.size(), 43u + 2u);
  EXPECT_EQ(names.front(), "Read");
  EXPECT_EQ(names[4], "CodeMap");
  EXPECT_EQ(names[42], "SpawnTeammate");
  EXPECT_EQ(names[43], "mcp__a__one");
  EXPECT_EQ(names[44], "mcp__b__three");

  offer.featureBits = 1;
  offer.nameFilter = [](std::string_view name, bool) {
    return name == "ExecuteCode" || name.starts_with("mcp__");
  };
  EXPECT_EQ(allNames(offer),
            (std::vector<std::string>{"ExecuteCode", "mcp__a__one", "mcp__b__three"}));
}

TEST(ToolNameCursor, HostNamesReplaceEverythingElse) {
  McpToolRegistry mcp;
  mcp.append(mcpTool("mcp__a__one"));
  const std::vector<std::string> host{"HostA", "HostB", "HostC"};
  ToolOffer offer;
  offer.mcpTools = &mcp;
  offer.hostToolNames = [&host](std::size_t position) -> std::optional<std::string_view> {
    if (position >= host.size()) return std::nullopt;
    return host[position];
  };
  EXPECT_EQ(allNames(offer), host);
  offer.nameFilter = [](std::string_view name, bool) { return name != "HostB"; };
  EXPECT_EQ(allNames(offer), (std::vector<std::string>{"HostA", "HostC"}));
}

TEST(LooseToolNames, NormalForm) {
  EXPECT_EQ(looseNormalForm("webSearch"), "web_search");
  EXPECT_EQ(looseNormalForm("WebSearch"), "web_search");
  EXPECT_EQ(looseNormalForm("web search"), "web_search");
  EXPECT_EQ(looseNormalForm("-Web-Search"), "_web_search");
  EXPECT_EQ(looseNormalForm("Read2File"), "read2_file");
  EXPECT_EQ(looseNormalForm("HTTPGet"), "httpget");
  EXPECT_EQ(looseNormalForm("snake_Case"), "snake_case");
  EXPECT_EQ(looseNormalForm(""), std::nullopt);
  EXPECT_EQ(looseNormalForm(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(looseNormalForm(std::string(129, 'a')), std::nullopt);
  // "aB" repeated grows by one byte per capital.
  std::string camel;
  for (int i = 0; i < 43; ++i) camel += "aB";
  EXPECT_EQ(looseNormalForm(camel), std::nullopt);
}

TEST(LooseToolNames, ResolvesToOfferedTools) {
  McpToolRegistry mcp;
  mcp.append(mcpTool("fetch_page_tool"));
  ToolOffer offer;
  offer.mcpTools = &mcp;
  struct Case {
    std::string_view input;
    std::optional<std::string_view> expected;
  };
  for (const Case& c : {
           Case{"web-search", "WebSearch"},
           Case{"web search", "WebSearch"},
           Case{"webSearch", "WebSearch"},
           Case{"bash_tool", "Bash"},
           Case{"BashTool", "Bash"},
           Case{"bash", "Bash"},
           Case{"list_mcp_resources", "ListMcpResourcesTool"},
           Case{"read_mcp_resource_tool", "ReadMcpResourceTool"},
           Case{"tool_search", "ToolSearch"},
           Case{"fetch_page", "fetch_page_tool"},
           Case{"FetchPageTool", "fetch_page_tool"},
           Case{"tool", std::nullopt},
           Case{"glob", std::nullopt},  // not offered with the engine's shell
           Case{"execute_code", std::nullopt},  // feature bit off
           Case{"", std::nullopt},
           Case{"unknown", std::nullopt},
       }) {
    EXPECT_EQ(resolveLooseToolName(offer, c.input), c.expected) << c.input;
  }
  std::string longName(130, 'a');
  EXPECT_EQ(resolveLooseToolName(offer, longName), std::nullopt);

  // Only offered names resolve: the name filter hides WebSearch.
  offer.nameFilter = [](std::string_view name, bool) { return name != "WebSearch"; };
  EXPECT_EQ(resolveLooseToolName(offer, "web_search"), std::nullopt);
}

TEST(McpToolRegistryTest, EntriesStayWhereTheyAre) {
  McpToolRegistry mcp;
  EXPECT_EQ(mcp.count(), 0u);
  EXPECT_EQ(mcp.entryAt(0), nullptr);
  std::size_t first = mcp.append(mcpTool("a"));
  const McpToolRegistry::Entry* entry = mcp.entryAt(first);
  for (int i = 0; i < 100; ++i) mcp.append(mcpTool("b" + std::to_string(i)));
  EXPECT_EQ(mcp.entryAt(first), entry);
  EXPECT_EQ(entry->tool.name, "a");
  EXPECT_EQ(mcp.count(), 101u);
}

}  // namespace
}  // namespace varnell::tools::registry

namespace varnell::tools::registry {
namespace {

std::expected<std::string, Error> boundHandler(ToolOutcome&, ToolContext&, std::string_view) {
  return std::string("bound");
}
std::expected<std::string, Error> otherHandler(ToolOutcome&, ToolContext&, std::string_view) {
  return std::string("other");
}
std::expected<std::string, Error> boundDescribe(const subagent::AgentConfig&) {
  return std::string("described");
}

// A row of a tool that lives above this folder gets its functions bound once;
// the same binding again changes nothing, another one stops the process.
TEST(BuiltinRegistry, BindsHandlersOfToolsOwnedElsewhere) {
  const BuiltinTool* row = findRecord("NotebookEdit");
  ASSERT_NE(row, nullptr);
  const HandlerBinding binding{"NotebookEdit", &boundHandler, &boundDescribe};
  bindHandlers({&binding, 1});
  bindHandlers({&binding, 1});
  EXPECT_EQ(handlerOf(*row), &boundHandler);
  EXPECT_EQ(describeOf(*row), &boundDescribe);
  // A record outside the table keeps only what it has itself.
  BuiltinTool copy = *row;
  EXPECT_EQ(handlerOf(copy), nullptr);
  copy.execute = &otherHandler;
  EXPECT_EQ(handlerOf(copy), &otherHandler);
  // Rows with their own handler keep it.
  EXPECT_EQ(handlerOf(*findRecord("ToolSearch")), findRecord("ToolSearch")->execute);

  const HandlerBinding conflicting{"NotebookEdit", &otherHandler, nullptr};
  EXPECT_DEATH(bindHandlers({&conflicting, 1}), "bound twice");
  const HandlerBinding unknown{"Nope", &otherHandler, nullptr};
  EXPECT_DEATH(bindHandlers({&unknown, 1}), "no built-in tool");
}

}  // namespace
}  // namespace varnell::tools::registry
