// The per-agent refresh of tool descriptions: while the tool set of a
// session or of a sub-agent is built, each built-in tool with a describe hook
// gets the description its hook writes for that agent.
#pragma once

#include <expected>
#include <span>

#include "engine/agents/agent_config.hpp"
#include "engine/base/error.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::subagent {

// For every definition that names a built-in tool with a describe hook, the
// hook's text (written for `agent`) becomes the definition's description.
// The first error of a hook ends the refresh and is returned; definitions
// refreshed before it keep their new text.
std::expected<void, Error> resolveToolNames(std::span<tools::ToolDefinition> tools,
                                            const AgentConfig& agent);

}  // namespace varnell::subagent
