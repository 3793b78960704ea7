#include "engine/interface/file_tool_context.hpp"

#include "engine/agents/agent_config.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/providers/model_catalog.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_descriptions.hpp"

namespace varnell::prompt {
namespace {

// The declared models that take images (host context: the session's
// declarations).
std::expected<std::vector<std::string>, Error> declaredImageModels(const void* hostContext) {
  const auto& declarations = *static_cast<const std::vector<abi::ModelDeclaration>*>(hostContext);
  std::vector<std::string> models;
  for (const abi::ModelDeclaration& declared : declarations) {
    if ((declared.imageInput >> 8) != 0 && (declared.imageInput & 0xff) != 0) models.push_back(declared.name);
  }
  return models;
}

}  // namespace

void attachFileTools(tools::ToolContext& context, session::Session& session) {
  context.readTracker = &session.readTracker();
  context.editSnapshots = &session.editSnapshots();
  context.languageServers = session.languageServers();
  context.snapshotKey = session.identity();
  const provider::ProviderConfig route = session.providerRoute();
  context.modelName = route.model;
  const model_catalog::HostDeclaration* declared =
      model_catalog::findDeclaration(route.settings.declarations, route.model);
  context.imageInputDeclared = declared != nullptr && declared->imageInput.has_value();
  context.imageInput = context.imageInputDeclared && *declared->imageInput;
  context.hostContext = &session.params().extras.modelDeclarations;
  context.listImageModels = &declaredImageModels;
  context.hasImageModelList = true;
}

std::expected<void, Error> describeSessionTools(std::vector<tools::ToolDefinition>& tools) {
  subagent::AgentConfig agent;
  agent.toolNames.reserve(tools.size());
  for (const tools::ToolDefinition& tool : tools) agent.toolNames.push_back(tool.name);
  return subagent::resolveToolNames(tools, agent);
}

}  // namespace varnell::prompt
