#include "engine/interface/tool_catalogue.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/interface/host_tools.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::runtime {
namespace {

constexpr std::array<std::string_view, 4> kTeamTools = {"TeamCreate", "TeamDelete", "SendMessage",
                                                        "SpawnTeammate"};
constexpr std::array<std::string_view, 4> kSchedulingTools = {"CronCreate", "CronDelete", "CronList",
                                                              "ScheduleWakeup"};
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// What the plugins contribute. The kernel plugin contributes ReadArtifact;
// plugins found under plugin roots contribute nothing yet.
std::vector<std::string> contributedNames(const RegistrationRequest&) { return {"ReadArtifact"}; }

tools::ToolDefinition hostDefinition(const HostToolDefinition& host, tools::ToolSource source) {
  tools::ToolDefinition def;
  def.name = host.name;
  def.description = host.description;
  def.rawInputSchema = host.inputSchemaJson;
  def.source = source;
  def.effectClass = 2;
  def.readClass = 0;
  def.hostAdapterIndex = host.adapterIndex;
  return def;
}

}  // namespace

std::expected<std::unique_ptr<ToolCatalogue>, Error> ToolCatalogue::registerTools(
    const RegistrationRequest& request) {
  // 1. The names a host may list.
  for (const std::string& name : request.builtinNames) {
    if (contains(kTeamTools, name) || contains(kSchedulingTools, name) || !tools::isCoreTool(name)) {
      return std::unexpected(Error::UnsupportedBuiltinTool);
    }
  }
  // 2-3. Built-in names except ReadArtifact in the host's order, then what
  // the plugins contribute.
  std::vector<std::string> names;
  for (const std::string& name : request.builtinNames) {
    if (name != "ReadArtifact") names.push_back(name);
  }
  for (std::string& name : contributedNames(request)) names.push_back(std::move(name));
  if (!request.hasBuiltinList && listed(names, "Bash") && request.ripgrepFound) {
    // The engine's shell is sh, whose capability flags do not allow the
    // search tools, so nothing is added here.
  }
  // 4-6. Feature, team and scheduling tools.
  if ((request.featureBits & 1) != 0 && !listed(names, "ExecuteCode")) names.emplace_back("ExecuteCode");
  if (request.teamTools) {
    for (std::string_view t : kTeamTools) {
      if (!listed(names, t)) names.emplace_back(t);
    }
  }
  if (request.schedulingTools) {
    for (std::string_view t : kSchedulingTools) {
      if (!listed(names, t)) names.emplace_back(t);
    }
  }
  // 7. Gates.
  for (const std::string& name : names) {
    const tools::registry::BuiltinTool* record = tools::registry::findRecord(name);
    if (record != nullptr && record->featureGated &&
        (request.featureBits & (1u << record->featureIndex)) == 0) {
      return std::unexpected(Error::PreviewFeatureDisabled);
    }
    bool scheduling = request.schedulingTools && contains(kSchedulingTools, name);
    if (!tools::isCoreTool(name) && !scheduling) return std::unexpected(Error::UnsupportedBuiltinTool);
  }
  // 8. Built-in definitions.
  auto catalogue = std::make_unique<ToolCatalogue>();
  std::vector<tools::ToolDefinition>& defs = catalogue->definitions_;
  defs.reserve(names.size() + request.hostTools.size() + request.hostStreamTools.size());
  auto defined = [&defs](std::string_view name) {
    return std::any_of(defs.begin(), defs.end(), [name](const auto& d) { return d.name == name; });
  };
  for (const std::string& name : names) {
    if (defined(name)) return std::unexpected(Error::DuplicateToolName);
    const tools::registry::BuiltinTool* record = tools::registry::findRecord(name);
    if (record == nullptr) return std::unexpected(Error::UnknownBuiltinTool);
    if (record->ripgrepAtCreation && !request.ripgrepFound) {
      return std::unexpected(Error::ToolDependencyUnavailable);
    }
    tools::ToolDefinition def;
    def.name = std::string(record->name);
    def.description = std::string(record->description);
    if (record->additionalPropertiesFalse) def.inputSchema.additionalProperties = false;
    def.source = tools::ToolSource::builtin;
    def.effectClass = record->effectClass & 3;
    def.readClass = record->readClass & 3;
    def.builtin = record;
    defs.push_back(std::move(def));
  }
  // 9. Host tools, then host streaming tools (plugin tools would follow).
  for (const HostToolDefinition& host : request.hostTools) {
    if (host.name.empty()) return std::unexpected(Error::InvalidHostTool);
    if (defined(host.name)) return std::unexpected(Error::DuplicateToolName);
    defs.push_back(hostDefinition(host, tools::ToolSource::host));
  }
  for (const HostToolDefinition& host : request.hostStreamTools) {
    if (host.name.empty()) return std::unexpected(Error::InvalidHostTool);
    if (defined(host.name)) return std::unexpected(Error::DuplicateToolName);
    defs.push_back(hostDefinition(host, tools::ToolSource::hostStream));
  }
  defs.shrink_to_fit();
  catalogue->featureBits_ = request.featureBits;
  catalogue->runOption_ = request.runOption;
  return catalogue;
}

const tools::ToolDefinition* ToolCatalogue::find(std::string_view name) const noexcept {
  for (const auto& def : definitions_) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::expected<void, Error> ToolCatalogue::retain() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(Error::RuntimeUnavailable);
  if (holders_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::ResourceLimit);
  ++holders_;
  return {};
}

void ToolCatalogue::release() {
  std::lock_guard lock(mutex_);
  if (holders_ > 0) --holders_;
}

std::expected<void, Error> ToolCatalogue::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(Error::RuntimeUnavailable);
  if (holders_ != 0) return std::unexpected(Error::RuntimeBusy);
  closed_ = true;
  return {};
}

std::uint32_t statusFromRegistrationError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::UnsupportedBuiltinTool:
    case Error::PreviewFeatureDisabled:
    case Error::DuplicateToolName:
    case Error::UnknownBuiltinTool:
    case Error::ToolDependencyUnavailable:
    case Error::InvalidHostTool: return 1;
    default: return 7;
  }
}

}  // namespace varnell::runtime
