#include "engine/tools/tool_descriptions.hpp"

#include "engine/tools/registry.hpp"

namespace varnell::subagent {

std::expected<void, Error> resolveToolNames(std::span<tools::ToolDefinition> tools,
                                            const AgentConfig& agent) {
  for (tools::ToolDefinition& tool : tools) {
    if (tool.source != tools::ToolSource::builtin) continue;
    const tools::registry::BuiltinTool* record =
        tool.builtin != nullptr ? tool.builtin : tools::registry::findRecord(tool.name);
    if (record == nullptr) continue;
    const tools::registry::DescribeFn describe = tools::registry::describeOf(*record);
    if (describe == nullptr) continue;
    std::expected<std::string, Error> text = describe(agent);
    if (!text) return std::unexpected(text.error());
    tool.description = std::move(*text);
  }
  return {};
}

}  // namespace varnell::subagent
