// The constant table of the engine's built-in tools.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/tools/tool_definition.hpp"

namespace varnell::tools::registry {

// Session feature bits: feature index n is bit (1 << n).
enum class SessionFeature : std::uint8_t {
  execute_code = 0,
  teamwork = 1,
  comment_guard = 2,
  background_watchdog = 3,
  monitor_events = 4,
};
inline constexpr std::uint8_t kAllFeatures = 0x1f;

struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  std::uint8_t effectClass = 0;
  std::uint8_t readClass = 0;
  bool requiresTeam = false;
  bool requiresKnowledgeGraph = false;
  std::uint8_t featureIndex = 0;
  bool featureGated = false;
  bool ripgrepAtCreation = false;
  bool ripgrepForListing = false;
  bool additionalPropertiesFalse = false;
};

// The 46 records in table order.
std::span<const BuiltinTool> builtinTools() noexcept;

// The record with exactly this name, or none.
const BuiltinTool* findBuiltin(std::string_view name) noexcept;

}  // namespace varnell::tools::registry
