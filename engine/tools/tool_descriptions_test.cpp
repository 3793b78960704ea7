#include "engine/tools/tool_descriptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tools/registry.hpp"

namespace varnell::subagent {
namespace {

std::expected<std::string, Error> countingDescribe(const AgentConfig& agent) {
  return "one of " + std::to_string(agent.toolNames.size()) + " tools";
}
std::expected<std::string, Error> failingDescribe(const AgentConfig&) {
  return std::unexpected(Error::OutOfMemory);
}

tools::ToolDefinition definition(std::string name, tools::ToolSource source) {
  tools::ToolDefinition d;
  d.name = std::move(name);
  d.description = "static";
  d.source = source;
  return d;
}

TEST(ResolveToolNames, BuiltinToolsWithAHookGetItsTextForTheAgent) {
  using tools::registry::HandlerBinding;
  const HandlerBinding bindings[] = {{"EnterWorktree", nullptr, &countingDescribe},
                                     {"ExitWorktree", nullptr, &failingDescribe}};
  tools::registry::bindHandlers(bindings);

  std::vector<tools::ToolDefinition> set = {
      definition("EnterWorktree", tools::ToolSource::builtin),
      definition("KillShell", tools::ToolSource::builtin),      // no hook
      definition("EnterWorktree", tools::ToolSource::host),     // a host tool of that name
  };
  const AgentConfig agent{{"EnterWorktree", "KillShell", "lookup"}};
  ASSERT_TRUE(resolveToolNames(set, agent).has_value());
  EXPECT_EQ(set[0].description, "one of 3 tools");
  EXPECT_EQ(set[1].description, "static");
  EXPECT_EQ(set[2].description, "static");

  set.push_back(definition("ExitWorktree", tools::ToolSource::builtin));
  auto failed = resolveToolNames(set, agent);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace varnell::subagent
