#include "engine/loop/turn_tools.hpp"

#include <algorithm>

#include "engine/providers/sse.hpp"

namespace varnell::agent {

namespace {

constexpr std::uint8_t kWebSearchCapability = 0;

bool webSearchAllowed(const provider::ProviderInterface& provider) {
  if (provider.supportsCapability == nullptr) return true;
  return provider.supportsCapability(provider.client, kWebSearchCapability);
}

}  // namespace

TurnToolLists filterTurnTools(const std::vector<tools::ToolDefinition>& runTools,
                              const std::function<bool(std::string_view)>& executionPolicy,
                              bool dropDeferred, const provider::ProviderInterface& provider) {
  TurnToolLists lists;
  if (executionPolicy) {
    for (const auto& tool : runTools) {
      if (executionPolicy(tool.name)) lists.usable.push_back(tool);
    }
  } else {
    lists.usable = runTools;
  }
  std::vector<tools::ToolDefinition> current = lists.usable;
  if (dropDeferred && !current.empty()) {
    std::erase_if(current, [](const tools::ToolDefinition& t) { return (t.deferred & 1) != 0; });
  }
  const bool hasWebSearch = std::any_of(current.begin(), current.end(),
                                        [](const auto& t) { return t.name == "WebSearch"; });
  if (hasWebSearch && !webSearchAllowed(provider)) {
    std::erase_if(current, [&provider](const tools::ToolDefinition& t) {
      return t.name == "WebSearch" && !webSearchAllowed(provider);
    });
  }
  lists.request = std::move(current);
  return lists;
}

RequiredFirstRoute requiredFirstTool(const std::vector<tools::ToolDefinition>& requestTools) {
  RequiredFirstRoute route;
  const tools::ToolDefinition* found = nullptr;
  std::size_t count = 0;
  for (const auto& tool : requestTools) {
    if (tool.requiredFirst != 0) {
      if (found == nullptr) found = &tool;
      ++count;
    }
  }
  if (count != 1) return route;
  route.present = true;
  route.tool = found->name;
  route.key = found->requiredFirstKey;
  route.value = found->requiredFirstValue;
  route.option = found->requiredFirstOption;
  return route;
}

bool routeMatches(const RequiredFirstRoute& route, std::string_view name, std::string_view input) {
  if (name != route.tool) return false;
  const bool hasKey = !route.key.empty();
  const bool hasValue = !route.value.empty();
  if (!hasKey && !hasValue) return true;
  if (hasKey != hasValue) return false;
  auto value = jsonscan::valueAfterKey(input, route.key);
  return value.has_value() && *value == route.value;
}

RequiredFirstRoute computeRoute(const conversation::Conversation& conversation,
                                std::vector<tools::ToolDefinition>& requestTools) {
  RequiredFirstRoute route = requiredFirstTool(requestTools);
  if (!route.present) return route;
  route.pending = true;
  conversation.read([&route](const std::vector<conversation::Message>& messages) {
    for (std::size_t i = 0; i < messages.size() && route.pending; ++i) {
      for (const content::Block& block : messages[i].blocks) {
        if (block.kind() != content::BlockKind::tool_use) continue;
        if (!routeMatches(route, block.toolName(), block.toolInput())) continue;
        for (std::size_t j = i + 1; j < messages.size() && route.pending; ++j) {
          for (const content::Block& later : messages[j].blocks) {
            if (later.kind() == content::BlockKind::tool_result &&
                later.resultToolUseId() == block.toolUseId() && !later.resultIsError()) {
              route.pending = false;
              break;
            }
          }
        }
        if (!route.pending) break;
      }
    }
  });
  if (!route.pending) {
    for (auto& tool : requestTools) {
      if (tool.name == route.tool && tool.requiredFirst != 0) {
        tool.requiredFirstOption = 1;
        tool.requiredFirst = 1;
      }
    }
  }
  return route;
}

}  // namespace varnell::agent
