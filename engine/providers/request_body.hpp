// The Messages-API request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/providers/provider.hpp"

namespace varnell::provider {

struct CacheControl {
  std::string type;  // "ephemeral"
  std::string ttl;
  bool present = false;
};

// One model request as the body writers read it.
struct ModelRequest {
  std::string model;
  Messages messages;
  std::optional<std::string_view> system;
  std::optional<Tools> tools;  // absent: no "tools" member
  ToolChoice toolChoice;
  CacheControl cacheControl;
  std::uint32_t maxTokens = 0;
  bool stream = true;
  ReasoningEffort effort;
};

// The default prompt-cache mark: type "ephemeral", no ttl, present.
CacheControl defaultCacheControl();

}  // namespace varnell::provider

namespace varnell::anthropic {

// Writes the JSON body of a Messages-API call for the request.
std::string writeRequestBody(const provider::ModelRequest& request);

}  // namespace varnell::anthropic
