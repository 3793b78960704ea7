// The turn's system prompt: the run's prompt refitted to this turn's tools.
// The run's prompt is written once when the run starts; the tools can change
// from turn to turn, so before every request the sections that describe
// tools are brought in line with the request's tool list. Every turn starts
// again from the run's prompt, so a section removed on one turn comes back
// when its tools return.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {

// The system prompt for this turn's request; empty when the run has none.
// In order: the team collaboration section is added while a team is active;
// the builder's "# Using your tools" section is rewritten for the request
// tools; lines of "# Deferred tools" for tools that are no longer deferred
// and usable (or all of them when the request has no ToolSearch) are dropped,
// with the section when none is left; "# Available skills" and
// "# Available subagents" go when the request has no Skill or Task tool;
// "# Knowledge Graph" is rewritten for the request tools. An allocation
// failure throws std::bad_alloc, except while adding the team section, which
// is then left out.
std::string buildTurnPrompt(std::string_view runPrompt, bool teamActive,
                            std::span<const tools::ToolDefinition> requestTools,
                            std::span<const tools::ToolDefinition> usableTools);

}  // namespace varnell::agent
