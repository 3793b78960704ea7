// The tools a turn offers the model: the run's list narrowed by the
// execution policy, the deferred filter and the WebSearch gate, and the
// required-first route (the one tool the run must call successfully before
// anything else).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/providers/provider.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {

struct TurnToolLists {
  std::vector<tools::ToolDefinition> usable;   // after the execution policy
  std::vector<tools::ToolDefinition> request;  // what the request offers
};

// The three filters in order: the execution policy (when given), the
// deferred filter (when asked for), and the WebSearch gate (WebSearch stays
// only while the provider answers capability 0; a missing query keeps it).
TurnToolLists filterTurnTools(const std::vector<tools::ToolDefinition>& runTools,
                              const std::function<bool(std::string_view)>& executionPolicy,
                              bool dropDeferred, const provider::ProviderInterface& provider);

struct RequiredFirstRoute {
  bool present = false;  // exactly one required-first tool in the request list
  std::string tool;
  std::string key;    // empty: none
  std::string value;  // empty: none
  std::uint8_t option = 0;
  bool pending = false;  // the route has not succeeded yet
};

// The request list's required-first tool, when exactly one is marked.
RequiredFirstRoute requiredFirstTool(const std::vector<tools::ToolDefinition>& requestTools);

// True when a call of `name` with arguments `input` is the route's call:
// same name and, when the route has both a key and a value, the raw string
// value after the key equals the route's value; a route with only one of the
// two never matches.
bool routeMatches(const RequiredFirstRoute& route, std::string_view name, std::string_view input);

// The route of this turn: present with exactly one required-first tool;
// pending until the conversation holds a successful result (in a later
// message) of a matching call. When it has succeeded the request list's
// route tool is marked (option and required-first bytes set to 1).
RequiredFirstRoute computeRoute(const conversation::Conversation& conversation,
                                std::vector<tools::ToolDefinition>& requestTools);

}  // namespace varnell::agent
