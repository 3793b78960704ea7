// The ToolSearch and CallTool records' handlers over the per-run context.
#include <functional>
#include <string>

#include "engine/tools/meta_tools.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::tools::meta {
namespace {

std::expected<std::string, Error> withDetailSlot(
    ToolContext& context, const std::function<std::expected<std::string, Error>(std::string*)>& run) {
  std::string detail;
  auto result = run(&detail);
  if (!result && !detail.empty()) context.errorDetail = std::move(detail);
  return result;
}

}  // namespace

std::expected<std::string, Error> toolSearchHandler(ToolOutcome&, ToolContext& context,
                                                    std::string_view arguments) {
  return withDetailSlot(context, [&](std::string* detail) {
    return runToolSearch(context.offer, arguments, detail);
  });
}

std::expected<std::string, Error> callToolHandler(ToolOutcome&, ToolContext& context,
                                                  std::string_view) {
  return withDetailSlot(context, [](std::string* detail) { return runCallTool(detail); });
}

}  // namespace varnell::tools::meta
