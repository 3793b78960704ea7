// One tool as a session offers it to the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnell::tools {

namespace registry {
struct BuiltinTool;
}

// A parameter of an input schema; properties nest to any depth.
struct ToolProperty {
  std::string name;
  std::string type;  // "string", "integer", "boolean", "array", "object"
  std::string description;
  std::optional<std::string> itemsType;
  std::optional<std::vector<std::string>> enumValues;
  std::optional<std::vector<ToolProperty>> itemProperties;
  std::optional<std::vector<std::string>> itemRequired;
  std::optional<std::vector<ToolProperty>> properties;
  std::optional<std::vector<std::string>> required;
};

struct InputSchema {
  std::string type = "object";
  std::optional<std::vector<ToolProperty>> properties;  // absent and empty differ
  std::optional<std::vector<std::string>> required;     // absent and empty differ
  std::optional<bool> additionalProperties;
};

// Where a runtime tool came from.
enum class ToolSource : std::uint8_t { builtin = 0, host = 1, hostStream = 2, plugin = 3 };

struct ToolDefinition {
  std::string name;
  std::string description;
  InputSchema inputSchema;
  std::string rawInputSchema;  // host tools: the host's JSON schema as given
  ToolSource source = ToolSource::builtin;
  std::uint8_t effectClass = 0;  // 0 none, 1 file write, 2 execution or state change
  std::uint8_t readClass = 0;
  const registry::BuiltinTool* builtin = nullptr;  // built-in tools only
  std::size_t hostAdapterIndex = 0;                // host and host stream tools
  std::uint32_t flags = 0;
  // Per-turn fields the turn loop reads.
  const void* mcpOrigin = nullptr;
  std::string requiredFirstKey;
  std::string requiredFirstValue;
  std::uint8_t requiredFirstOption = 0;
  std::uint8_t requiredFirst = 0;
  std::uint8_t deferred = 0;
  std::uint8_t excluded = 0;
  // Server tools: the type text the tool carries (for example a web-search
  // tool's versioned type); absent for every other tool.
  std::optional<std::string> serverToolType;
};

}  // namespace varnell::tools
