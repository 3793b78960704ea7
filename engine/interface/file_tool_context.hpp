// What a session run gives the file tools: the session's read tracker and
// edit snapshots, the active model as Read sees it (name, declared image
// capability, the declared image models), and the per-session descriptions
// of the tools that write their own.
#pragma once

#include <expected>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::session {
class Session;
}
namespace varnell::tools {
struct ToolContext;
}

namespace varnell::prompt {

// Points the run's tool context at the session's tracker and snapshots
// (snapshots keyed by the session id) and fills the model members from the
// host's declaration of the active model.
void attachFileTools(tools::ToolContext& context, session::Session& session);

// Replaces the descriptions of the built-in tools that have a describe hook
// with the hook's text for this tool set; a hook's error ends the build.
std::expected<void, Error> describeSessionTools(std::vector<tools::ToolDefinition>& tools);

}  // namespace varnell::prompt
