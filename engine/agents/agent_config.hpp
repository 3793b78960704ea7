// An agent's configuration as the per-agent refresh of tool descriptions
// reads it: the names of the tools in the agent's tool set, in the order the
// model sees them.
#pragma once

#include <string>
#include <vector>

namespace varnell::subagent {

struct AgentConfig {
  std::vector<std::string> toolNames;
};

}  // namespace varnell::subagent
