#include "engine/tools/meta_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/providers/request_body.hpp"

namespace varnell::tools::meta {
namespace {

constexpr std::string_view kClosing =
    "</functions>\nCall a tool above through CallTool: {\"name\": \"<tool name>\", \"arguments\": "
    "{<its arguments>}}.";

McpTool mcpTool(std::string name, std::string description, bool deferred) {
  McpTool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.deferred = deferred;
  return tool;
}

std::size_t countOf(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class ToolSearchTest : public ::testing::Test {
 protected:
  ToolSearchTest() {
    offer.writeDefinition = &anthropic::writeToolDefinition;
    offer.mcpTools = &mcp;
  }

  std::expected<std::string, Error> search(std::string_view arguments) {
    detail.clear();
    return runToolSearch(offer, arguments, &detail);
  }

  McpToolRegistry mcp;
  ToolOffer offer;
  std::string detail;
};

TEST_F(ToolSearchTest, SelectReadGivesOneFunctionBlock) {
  auto result = search(R"({"query":"select:Read"})");
  ASSERT_TRUE(result) << detail;
  const std::string_view text = *result;
  EXPECT_TRUE(text.starts_with(
      "<functions>\n<function>{\"name\":\"Read\",\"description\":\"Read a file from the local "
      "filesystem.\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"file_path\":"))
      << text;
  EXPECT_TRUE(text.ends_with(std::string(R"(,"required":["file_path"]}})") + "</function>\n" +
                             std::string(kClosing)))
      << text;
  EXPECT_EQ(countOf(text, "<function>"), 1u);
  EXPECT_EQ(countOf(text, "</function>\n"), 1u);

  // ExecuteCode's definition keeps additionalProperties.
  offer.featureBits = 1;
  auto exec = search(R"({"query":"select:ExecuteCode"})");
  ASSERT_TRUE(exec);
  EXPECT_NE(exec->find(R"("additionalProperties":false}}</function>)"), std::string::npos);
}

TEST_F(ToolSearchTest, SelectionKeepsRepeatsAndSkipsWhatIsNotOffered) {
  mcp.append(mcpTool("A", "first", true));
  mcp.append(mcpTool("B", "second", false));
  auto result = search(R"({"query":"select: A ,B,,A , Nope ,Glob,ExecuteCode","max_results":1})");
  ASSERT_TRUE(result) << detail;
  EXPECT_EQ(countOf(*result, "<function>"), 3u);
  const std::size_t a1 = result->find(R"({"name":"A")");
  const std::size_t b = result->find(R"({"name":"B")");
  const std::size_t a2 = result->find(R"({"name":"A")", a1 + 1);
  EXPECT_TRUE(a1 < b && b < a2 && a2 != std::string::npos) << *result;
  // An MCP tool without a schema is written as an object without members.
  EXPECT_NE(result->find(R"("input_schema":{"type":"object","properties":{}}})"), std::string::npos);
}

TEST_F(ToolSearchTest, SelectTakesTheNewestVisibleMcpEntry) {
  mcp.append(mcpTool("T", "old", true));
  std::size_t newer = mcp.append(mcpTool("T", "new", true));
  auto result = search(R"({"query":"select:T"})");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("description":"new")"), std::string::npos);
  mcp.setHidden(newer, true);
  result = search(R"({"query":"select:T"})");
  ASSERT_TRUE(result);
  EXPECT_NE(result->find(R"("description":"old")"), std::string::npos);
}

TEST_F(ToolSearchTest, KeywordsFindOnlyDeferredToolsInListOrder) {
  mcp.append(mcpTool("mcp__db__query", "Run a SQL query", true));
  mcp.append(mcpTool("mcp__db__schema", "Show the SQL schema", true));
  mcp.append(mcpTool("mcp__db__direct", "SQL too, but offered directly", false));
  std::size_t hidden = mcp.append(mcpTool("mcp__db__gone", "SQL, hidden", true));
  mcp.setHidden(hidden, true);

  auto all = search(R"({"query":"sql"})");
  ASSERT_TRUE(all);
  EXPECT_EQ(countOf(*all, "<function>"), 2u);
  EXPECT_LT(all->find("mcp__db__query"), all->find("mcp__db__schema"));

  // Every keyword must match, in the name or in the description.
  auto both = search(R"({"query":"SQL, schema"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(countOf(*both, "<function>"), 1u);
  EXPECT_NE(both->find("mcp__db__schema"), std::string::npos);

  auto one = search(R"({"query":"sql","max_results":"1"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(countOf(*one, "<function>"), 1u);
  auto unparsable = search(R"({"query":"sql","max_results":"x1"})");
  ASSERT_TRUE(unparsable);
  EXPECT_EQ(countOf(*unparsable, "<function>"), 2u);

  EXPECT_EQ(search(R"({"query":"sql","max_results":0})").error(), Error::NoToolMatch);
  // Built-in records are never found by keywords.
  EXPECT_EQ(search(R"({"query":"Read"})").error(), Error::NoToolMatch);
}

TEST_F(ToolSearchTest, MissingQueryAndNoDetailSlot) {
  EXPECT_EQ(search(R"({"max_results":3})").error(), Error::MissingQuery);
  EXPECT_EQ(search("not json").error(), Error::MissingQuery);
  EXPECT_EQ(runToolSearch(offer, R"({"query":"select:"})", nullptr).error(), Error::NoToolMatch);
}

TEST_F(ToolSearchTest, SessionToolSetSuppliesDeferredDefinitions) {
  SessionTools set;
  set.direct = {"Read", "ToolSearch"};
  DeferredTool allowed;
  allowed.definition.name = "mcp__kb__lookup";
  allowed.definition.description = "Look up an article";
  allowed.allowed = 1;
  DeferredTool refused = allowed;
  refused.definition.name = "mcp__kb__delete";
  refused.definition.description = "Delete an article";
  refused.allowed = 0;
  set.deferred = {allowed, refused};
  offer.sessionTools = &set;

  auto found = search(R"({"query":"article"})");
  ASSERT_TRUE(found);
  EXPECT_EQ(countOf(*found, "<function>"), 1u);
  EXPECT_NE(found->find(R"({"name":"mcp__kb__lookup","description":"Look up an article")"),
            std::string::npos);

  // A directly offered tool has no deferred definition to hand out.
  EXPECT_EQ(search(R"({"query":"select:Read"})").error(), Error::UnknownTool);
}

TEST_F(ToolSearchTest, NoMatchMessageWithNothingOffered) {
  SessionTools empty;
  offer.sessionTools = &empty;
  offer.unconnectedServers = {{"github", "needs login"}};
  EXPECT_EQ(search(R"({"query":"select:"})").error(), Error::NoToolMatch);
  EXPECT_EQ(detail,
            "No deferred tool matched query \"select:\": no deferred tools are registered in this "
            "session (no MCP server or plugin tool is connected). Use the tools already in your "
            "tool list. MCP servers configured for this session that did not connect, so none of "
            "their tools exist here: 'github' (needs login); One is connected automatically once "
            "a login is stored for it or its configuration changes; `/mcp reconnect <name>` "
            "retries one at once. Tell the user what each one needs; do not reach these servers "
            "another way (hand-written requests, tokens copied from other programs or credential "
            "stores).");
}

TEST_F(ToolSearchTest, NoMatchMessageListsDirectAndDeferredTools) {
  mcp.append(mcpTool("mcp__x__deferred", "d", true));
  offer.nameFilter = [](std::string_view name, bool) {
    return name == "Read" || name == "ReadArtifact" || name == "Bash" || name == "ToolSearch" ||
           name.starts_with("mcp__");
  };
  EXPECT_EQ(search(R"({"query":"read zz"})").error(), Error::NoToolMatch);
  EXPECT_EQ(detail,
            "No deferred tool matched query \"read zz\". ToolSearch only searches deferred tools; "
            "the tools already in your tool list are directly callable without it. Already in "
            "your tool list and matching your keywords: Read, ReadArtifact. Call them directly. "
            "Available directly: Read, Bash, ReadArtifact. Deferred tools available right now: "
            "mcp__x__deferred. Use select:<exact_name> to fetch one, or fewer keywords (every "
            "keyword must appear in one tool's name or description).");

  // Deferred tools but nothing direct: straight to the deferred list.
  offer.nameFilter = [](std::string_view name, bool) { return name.starts_with("mcp__"); };
  EXPECT_EQ(search(R"({"query":"zz"})").error(), Error::NoToolMatch);
  EXPECT_EQ(detail,
            "No deferred tool matched query \"zz\". Deferred tools available right now: "
            "mcp__x__deferred. Use select:<exact_name> to fetch one, or fewer keywords (every "
            "keyword must appear in one tool's name or description).");

  // Direct tools but nothing deferred; the changed-servers hook is asked.
  offer.mcpTools = nullptr;
  offer.nameFilter = [](std::string_view name, bool) { return name == "Bash"; };
  offer.changedServers = [](std::string_view) { return std::vector<std::string>{"new"}; };
  EXPECT_EQ(search(R"({"query":"\"quoted\""})").error(), Error::NoToolMatch);
  EXPECT_EQ(detail,
            "No deferred tool matched query \"\\\"quoted\\\"\": no deferred tools are registered in "
            "this session (no MCP server or plugin tool is connected). ToolSearch only searches "
            "deferred tools; the tools already in your tool list are directly callable without "
            "it. Available directly: Bash. MCP servers that changed after this session started, "
            "so their tools are not here yet: 'new' (added to the configuration); Each is "
            "connected before the next request (a system reminder then lists its tools), unless "
            "it is defined inside the working directories: then the user loads it with `/mcp "
            "reconnect <name>`. Tell the user what each one needs; do not reach these servers "
            "another way (hand-written requests, tokens copied from other programs or credential "
            "stores).");
}

TEST(ToolNameLists, FortyNamesThenACount) {
  McpToolRegistry mcp;
  for (int i = 0; i < 45; ++i) mcp.append(mcpTool("d" + std::to_string(i), "", true));
  ToolOffer offer;
  offer.mcpTools = &mcp;
  std::string deferred = listToolNames(offer, ToolListKind::deferred, "");
  EXPECT_TRUE(deferred.starts_with("d0, d1, "));
  EXPECT_TRUE(deferred.ends_with(", d39, \xE2\x80\xA6 (5 more)")) << deferred;

  // Keywords shorter than 3 bytes do not count for the keyword list, and
  // ToolSearch is never listed as direct.
  EXPECT_EQ(listToolNames(offer, ToolListKind::keyword, "select:ta,zz"), "");
  const std::string tasks = listToolNames(offer, ToolListKind::keyword, "select:TASK");
  EXPECT_TRUE(tasks.starts_with("TaskCreate, TaskGet")) << tasks;
  EXPECT_EQ(listToolNames(offer, ToolListKind::keyword, "tool,search"), "ListMcpResourcesTool, ReadMcpResourceTool, CallTool");
  EXPECT_EQ(listToolNames(offer, ToolListKind::direct, "").find("ToolSearch"), std::string::npos);
}

TEST(ToolNameLists, GatesOfSearchListsDifferFromTheCursor) {
  ToolOffer offer;
  offer.webSearchAvailable = [] { return true; };
  std::string direct = listToolNames(offer, ToolListKind::direct, "");
  EXPECT_EQ(direct.find("KgRecall"), std::string::npos);
  EXPECT_EQ(direct.find("TeamCreate"), std::string::npos);
  EXPECT_NE(direct.find("WebSearch"), std::string::npos);
  offer.knowledgeGraphClient = true;
  offer.teamContext = true;
  direct = listToolNames(offer, ToolListKind::direct, "");
  EXPECT_NE(direct.find("KgRecall"), std::string::npos);
  EXPECT_NE(direct.find("TeamCreate"), std::string::npos);
}

TEST(IsToolAllowed, WebSearchNeedsItsHook) {
  ToolOffer offer;
  EXPECT_TRUE(isToolAllowed(offer, "Read", false));
  EXPECT_FALSE(isToolAllowed(offer, "WebSearch", false));
  offer.webSearchAvailable = [] { return false; };
  EXPECT_FALSE(isToolAllowed(offer, "WebSearch", false));
  offer.webSearchAvailable = [] { return true; };
  EXPECT_TRUE(isToolAllowed(offer, "WebSearch", false));
  offer.nameFilter = [](std::string_view, bool deferred) { return !deferred; };
  EXPECT_FALSE(isToolAllowed(offer, "Read", true));
  EXPECT_TRUE(isToolAllowed(offer, "Read", false));

  SessionTools set;
  set.direct = {"WebSearch"};
  DeferredTool first;
  first.definition.name = "X";
  first.allowed = 0;
  DeferredTool second = first;
  second.allowed = 1;
  set.deferred = {first, second};
  offer.sessionTools = &set;
  offer.webSearchAvailable = nullptr;
  EXPECT_TRUE(isToolAllowed(offer, "WebSearch", false));
  EXPECT_FALSE(isToolAllowed(offer, "Read", false));
  EXPECT_FALSE(isToolAllowed(offer, "X", true));  // the first entry decides
  EXPECT_FALSE(isToolAllowed(offer, "Y", true));
}

TEST(UnconnectedServers, NamesEightAndCountsTheRest) {
  std::vector<UnconnectedServer> servers;
  for (int i = 0; i < 10; ++i) servers.push_back({"s" + std::to_string(i), "r"});
  servers[0].reason = std::string(299, 'x') + "yz";
  std::vector<std::string> changed = {"s9"};
  text::Buffer out;
  describeUnconnectedServers(out, servers, changed);
  const std::string_view text = out.view();
  EXPECT_NE(text.find(" 's0' (" + std::string(299, 'x') + "y);"), std::string::npos);
  EXPECT_NE(text.find(" 's7' (r); and 1 more; One is connected"), std::string::npos) << text;
  EXPECT_EQ(text.find("'s8'"), std::string::npos);
  EXPECT_NE(text.find("not here yet: 's9' (added to the configuration); Each"), std::string::npos);
  EXPECT_EQ(countOf(text, "'s9'"), 1u);

  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("c" + std::to_string(i));
  text::Buffer onlyChanged;
  describeUnconnectedServers(onlyChanged, {}, nine);
  EXPECT_NE(onlyChanged.view().find("'c7' (added to the configuration); and 1 more; Each"),
            std::string::npos);
  EXPECT_EQ(onlyChanged.view().find("did not connect"), std::string::npos);

  text::Buffer nothing;
  describeUnconnectedServers(nothing, {}, {});
  EXPECT_TRUE(nothing.empty());
}

TEST(MatchesAllKeywords, EveryPieceInNameOrDescription) {
  EXPECT_TRUE(matchesAllKeywords("git HUB", "mcp__github__pr", "Pull requests"));
  EXPECT_TRUE(matchesAllKeywords("pull,github", "mcp__github__pr", "Pull requests"));
  EXPECT_FALSE(matchesAllKeywords("pull issue", "mcp__github__pr", "Pull requests"));
  EXPECT_FALSE(matchesAllKeywords(" ,\t", "anything", "anything"));
  EXPECT_FALSE(matchesAllKeywords("", "anything", "anything"));
}

TEST(FindMcpTool, NewestVisibleWins) {
  McpToolRegistry mcp;
  mcp.append(mcpTool("t", "old", false));
  std::size_t newer = mcp.append(mcpTool("t", "new", false));
  EXPECT_EQ(findMcpTool(mcp, "t")->tool.description, "new");
  mcp.setHidden(newer, true);
  EXPECT_EQ(findMcpTool(mcp, "t")->tool.description, "old");
  EXPECT_EQ(findMcpTool(mcp, "T"), nullptr);
}

TEST(CallTool, HandlerRefusesToRunUnwrapped) {
  std::string detail;
  EXPECT_EQ(runCallTool(&detail).error(), Error::InvalidCallTool);
  EXPECT_EQ(detail, "CallTool runs only as a tool call of the model");
  EXPECT_EQ(runCallTool(nullptr).error(), Error::InvalidCallTool);
}

TEST(CallTool, Unwrap) {
  const CallToolUnwrap ok =
      unwrapCallTool("id7", "CallTool", R"({"name":"mcp__x__y","arguments":{"a":[1,{"b":2}]}})");
  EXPECT_TRUE(ok.isCallTool);
  EXPECT_EQ(ok.outcome, CallToolUnwrap::Outcome::unwrapped);
  EXPECT_EQ(ok.callId, "id7");
  EXPECT_EQ(ok.innerName, "mcp__x__y");
  EXPECT_EQ(ok.innerArguments, R"({"a":[1,{"b":2}]})");

  const CallToolUnwrap other = unwrapCallTool("id", "Read", R"({"name":"x","arguments":{}})");
  EXPECT_FALSE(other.isCallTool);
  EXPECT_TRUE(other.callId.empty() && other.innerName.empty() && other.misuseMessage.empty());

  constexpr std::string_view kNeedsName = "CallTool needs `name`: the exact name of the tool to call";
  constexpr std::string_view kBadName = "CallTool `name` must be the exact name of another tool";
  constexpr std::string_view kNeedsArgs =
      "CallTool needs `arguments`: a JSON object with the called tool's own arguments";
  struct Case {
    std::string_view arguments;
    std::string_view message;
  };
  for (const Case& c : {
           Case{R"({"arguments":{}})", kNeedsName},
           Case{R"({"name":7,"arguments":{}})", kNeedsName},
           Case{R"({"name":null,"arguments":{}})", kNeedsName},
           Case{R"([])", kNeedsName},
           Case{R"({"name":"","arguments":{}})", kBadName},
           Case{R"({"name":"CallTool","arguments":{}})", kBadName},
           Case{R"({"name":"R\u0065ad","arguments":{}})", kBadName},
           Case{R"({"name":"Read"})", kNeedsArgs},
           Case{R"({"name":"Read","arguments":[{}]})", kNeedsArgs},
           Case{R"({"name":"Read","arguments":"{}"})", kNeedsArgs},
       }) {
    const CallToolUnwrap misuse = unwrapCallTool("id", "CallTool", c.arguments);
    EXPECT_TRUE(misuse.isCallTool) << c.arguments;
    EXPECT_EQ(misuse.outcome, CallToolUnwrap::Outcome::misuse) << c.arguments;
    EXPECT_EQ(misuse.misuseMessage, c.message) << c.arguments;
    EXPECT_TRUE(misuse.innerName.empty());
  }
}

TEST(FindObjectMember, OnlyObjects) {
  EXPECT_EQ(exec::findObjectMember(R"({"a":{"b":1},"c":[1]})", "a"), R"({"b":1})");
  EXPECT_EQ(exec::findObjectMember(R"({"a":{"b":1},"c":[1]})", "c"), std::nullopt);
  EXPECT_EQ(exec::findObjectMember(R"({"a":{"b":1}})", "b"), std::nullopt);
}

}  // namespace
}  // namespace varnell::tools::meta
