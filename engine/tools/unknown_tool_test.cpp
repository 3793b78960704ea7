#include "engine/tools/unknown_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::tools::exec {
namespace {

ToolOffer hostOffer(const std::vector<std::string>& names) {
  ToolOffer offer;
  offer.hostToolNames = [names](std::size_t position) -> std::optional<std::string_view> {
    if (position >= names.size()) return std::nullopt;
    return std::string_view(names[position]);
  };
  return offer;
}

TEST(UnknownToolResult, SuggestsTheNearestName) {
  EXPECT_EQ(unknownToolSuggestionResult("UnknownTool", {"Reed", "Read", "Read, Write", ""}),
            R"({"error":{"code":"unknown_tool","category":"user_error","detail":"Tool 'Reed' does not exist. Did you mean 'Read'? Available tools: Read, Write","recoverable":true}})");
  EXPECT_EQ(unknownToolResult("UnknownTool", {"Nope", "Read", " status"}),
            R"({"error":{"code":"unknown_tool","category":"user_error","detail":"Tool 'Nope' does not exist. Available tools: Read status","recoverable":true}})");
  // Names are escaped into the JSON, not pasted.
  EXPECT_EQ(unknownToolResult("UnknownTool", {"a\"b\n", "", ""}),
            R"({"error":{"code":"unknown_tool","category":"user_error","detail":"Tool 'a\"b\n' does not exist. Available tools: ","recoverable":true}})");
}

TEST(UnknownToolResult, FailedWith) {
  EXPECT_EQ(failedWithResult("Timeout", {"Bash", "Timeout"}),
            R"({"error":{"code":"timeout","category":"system_error","detail":"Bash failed with Timeout","recoverable":true}})");
  EXPECT_EQ(failedWithResult("SomethingElse", {"Read", "SomethingElse"}),
            R"({"error":{"code":"other","category":"system_error","detail":"Read failed with SomethingElse","recoverable":true}})");
}

TEST(UnknownToolResult, AvailableToolNamesFollowTheCursor) {
  EXPECT_EQ(availableToolNames(hostOffer({"A", "B", "C"})), "A, B, C");
  EXPECT_EQ(availableToolNames(hostOffer({"A"})), "A");
  EXPECT_EQ(availableToolNames(hostOffer({})), "");

  ToolOffer builtins;
  const std::string all = availableToolNames(builtins);
  EXPECT_TRUE(all.starts_with("Read, Write, Edit, ApplyPatch, CodeMap, ")) << all;
  EXPECT_TRUE(all.ends_with(", SpawnTeammate")) << all;
}

TEST(UnknownToolResult, McpServerStatusOnlyForMcpNames) {
  ToolOffer offer;
  offer.unconnectedServers = {{"gh", "no token"}};
  std::vector<std::string> asked;
  offer.changedServers = [&asked](std::string_view tool) {
    asked.emplace_back(tool);
    return std::vector<std::string>{};
  };
  const std::string status = mcpServerStatusFor(offer, "mcp__");
  EXPECT_TRUE(status.starts_with(
      " MCP servers configured for this session that did not connect, so none of their tools "
      "exist here: 'gh' (no token);"))
      << status;
  EXPECT_EQ(asked, std::vector<std::string>{"mcp__"});
  EXPECT_EQ(mcpServerStatusFor(offer, "mcp_x__tool"), "");
  EXPECT_EQ(mcpServerStatusFor(offer, "mcp_"), "");
  EXPECT_EQ(mcpServerStatusFor(offer, "Read"), "");
  EXPECT_EQ(asked.size(), 1u);

  // The status goes right after the list.
  const std::string result =
      unknownToolResult("UnknownTool", {"mcp__gh__x", "Read", mcpServerStatusFor(offer, "mcp__gh__x")});
  EXPECT_NE(result.find("Available tools: Read MCP servers configured"), std::string::npos);
}

}  // namespace
}  // namespace varnell::tools::exec
