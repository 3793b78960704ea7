#include "engine/providers/child_providers.hpp"

#include <new>
#include <string_view>
#include <utility>

namespace varnell::provider {
namespace {

// Tools a child never gets, whatever its definition says.
constexpr std::string_view kNeverForChildren[] = {
    "Task", "Agent", "KgRemember", "WaitForMcpServers", "ScheduleWakeup", "AskUserQuestion",
};

constexpr std::string_view kMcpPrefix = "mcp__";

// An entry without its parenthesised suffix.
std::string_view entryName(std::string_view entry) noexcept {
  return entry.substr(0, entry.find('('));
}

bool listNames(std::span<const std::string> list, std::string_view name) noexcept {
  for (const std::string& entry : list) {
    if (entryName(entry) == name) return true;
  }
  return false;
}

// An allowed entry "server__tool" admits the MCP tool "mcp__server__tool".
bool allowsMcpTool(std::span<const std::string> allowed, std::string_view unprefixed) noexcept {
  for (const std::string& full : allowed) {
    std::string_view entry = entryName(full);
    if (entry.size() >= 2 && entry.find("__") != std::string_view::npos &&
        !entry.starts_with(kMcpPrefix) && entry == unprefixed) {
      return true;
    }
  }
  return false;
}

bool admitted(const tools::ToolDefinition& tool, const SubagentToolRules& agent) noexcept {
  std::string_view name = tool.name;
  for (std::string_view never : kNeverForChildren) {
    if (name == never) return false;
  }
  if (listNames(agent.disallowedTools, name)) return false;
  if (!agent.allowedToolTypes.empty() && tool.serverToolType &&
      !listNames(agent.allowedToolTypes, *tool.serverToolType)) {
    return false;
  }
  if (agent.allowedTools.empty()) return true;
  if (listNames(agent.allowedTools, name)) return true;
  if (tool.serverToolType && name.starts_with(kMcpPrefix)) {
    return allowsMcpTool(agent.allowedTools, name.substr(kMcpPrefix.size()));
  }
  if (agent.fileToolsMode != 0) return name == "Read" || name == "Write" || name == "Edit";
  return false;
}

}  // namespace

std::expected<std::vector<tools::ToolDefinition>, Error> filterSubagentTools(
    std::span<const tools::ToolDefinition> parentTools, const SubagentToolRules& agent) {
  try {
    std::vector<tools::ToolDefinition> out;
    for (const tools::ToolDefinition& tool : parentTools) {
      if (admitted(tool, agent)) out.push_back(tool);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::unique_ptr<Provider>, Error> createForSubagent(
    std::uint8_t kind, std::string_view credential, std::string_view baseUrl,
    std::optional<std::string_view> model, bool useResponsesApi, const DialectResolver& resolver,
    ProviderSettings settings, const http::TlsSettings& tls, EnvLookup environment) {
  ProviderConfig config;
  try {
    config.credential = Credential::plainText(credential);
    config.baseUrl = std::string(baseUrl);
    if (model) config.model = std::string(*model);
    config.tls = tls;
  } catch (const std::bad_alloc&) {
    // The copies made so far go with the config; the credential's bytes are
    // wiped by its Secret.
    return std::unexpected(Error::OutOfMemory);
  }
  config.kind = kind;
  config.useResponsesApi = useResponsesApi;
  config.resolver = resolver;
  config.settings = std::move(settings);
  config.environment = environment;
  return makeProvider(config);
}

void ChildProviderSource::setRoute(Route route) {
  std::lock_guard lock(mutex_);
  route_ = std::move(route);
}

std::expected<std::unique_ptr<Provider>, Error> ChildProviderSource::create() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(Error::RegistryClosed);
  ProviderSettings settings;
  try {
    settings.providerOption = route_.providerOption;
    settings.modelOptions = route_.modelOptions;
    settings.streamIdleLimitMs = route_.streamIdleLimitMs;
    settings.bodyIdleLimitMs = route_.bodyIdleLimitMs;
    settings.beforeSendRenewal = route_.beforeSendRenewal;
    settings.afterRejectionRenewal = route_.afterRejectionRenewal;
    settings.familyOverride = route_.familyOverride;
    settings.currentModelFamily = route_.currentModelFamily;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::optional<std::string_view> model;
  if (route_.model) model = *route_.model;
  return createForSubagent(route_.kind, route_.credential.reveal(), route_.baseUrl, model,
                           route_.useResponsesApi, route_.resolver, std::move(settings), route_.tls,
                           route_.environment);
}

void ChildProviderSource::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ChildProviderSource::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace varnell::provider
