#include "engine/tools/unknown_tool.hpp"

#include <vector>

#include "engine/base/text.hpp"
#include "engine/tools/meta_tools.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::tools::exec {

std::string availableToolNames(const ToolOffer& offer) {
  text::Buffer out;
  registry::ToolNameCursor cursor{&offer};
  bool first = true;
  while (std::optional<std::string_view> name = registry::nextToolName(cursor)) {
    if (!first) out.appendSlice(", ");
    out.appendSlice(*name);
    first = false;
  }
  return out.take();
}

std::string mcpServerStatusFor(const ToolOffer& offer, std::string_view toolName) {
  if (toolName.size() <= 4 || !toolName.starts_with("mcp__")) return {};
  std::vector<std::string> changed;
  if (offer.changedServers) changed = offer.changedServers(toolName);
  text::Buffer out;
  meta::describeUnconnectedServers(out, offer.unconnectedServers, changed);
  return out.take();
}

std::string unknownToolSuggestionResult(std::string_view errorName,
                                        const UnknownToolSuggestion& pieces) {
  text::Buffer detail;
  detail.appendSlice("Tool '");
  detail.appendSlice(pieces.toolName);
  detail.appendSlice("' does not exist. Did you mean '");
  detail.appendSlice(pieces.nearestName);
  detail.appendSlice("'? Available tools: ");
  detail.appendSlice(pieces.toolList);
  detail.appendSlice(pieces.serverStatus);
  return validate::toolErrorJsonForName(errorName, detail.view());
}

std::string unknownToolResult(std::string_view errorName, const UnknownToolPieces& pieces) {
  text::Buffer detail;
  detail.appendSlice("Tool '");
  detail.appendSlice(pieces.toolName);
  detail.appendSlice("' does not exist. Available tools: ");
  detail.appendSlice(pieces.toolList);
  detail.appendSlice(pieces.serverStatus);
  return validate::toolErrorJsonForName(errorName, detail.view());
}

std::string failedWithResult(std::string_view errorName, const FailedWith& pieces) {
  text::Buffer detail;
  detail.appendSlice(pieces.subject);
  detail.appendSlice(" failed with ");
  detail.appendSlice(pieces.cause);
  return validate::toolErrorJsonForName(errorName, detail.view());
}

}  // namespace varnell::tools::exec
