// The results a tool call gets when its tool does not exist or when it fails
// with an error the model should see: tool error JSON whose detail names the
// missing tool, the nearest offered name, every offered tool and, for an MCP
// tool name, the MCP servers missing from the session.
#pragma once

#include <string>
#include <string_view>

#include "engine/tools/registry.hpp"

namespace varnell::tools::exec {

// Every name the tool name cursor yields, in its order, joined with ", ";
// empty when it yields none.
std::string availableToolNames(const ToolOffer& offer);

// For a name longer than 4 bytes that begins with "mcp__": the status of the
// session's MCP servers that did not connect and of those that changed since
// the session started (asked of the changed-servers hook with the tool name).
// Empty for any other name.
std::string mcpServerStatusFor(const ToolOffer& offer, std::string_view toolName);

struct UnknownToolSuggestion {
  std::string_view toolName;
  std::string_view nearestName;
  std::string_view toolList;
  std::string_view serverStatus;
};

struct UnknownToolPieces {
  std::string_view toolName;
  std::string_view toolList;
  std::string_view serverStatus;
};

struct FailedWith {
  std::string_view subject;  // the tool name
  std::string_view cause;    // the error's name
};

// Tool error JSON classified by the error name, with the detail
// "Tool '<name>' does not exist. Did you mean '<nearest>'? Available tools: "
// followed by the list and the server status.
std::string unknownToolSuggestionResult(std::string_view errorName,
                                        const UnknownToolSuggestion& pieces);

// As above without the "Did you mean" sentence.
std::string unknownToolResult(std::string_view errorName, const UnknownToolPieces& pieces);

// Tool error JSON with the detail "<subject> failed with <cause>".
std::string failedWithResult(std::string_view errorName, const FailedWith& pieces);

}  // namespace varnell::tools::exec
