// The run's tool dispatcher: the tools a host runs for a run (its own tools
// and the extra tools it declares), as the tool core reaches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::run {

// What the dispatcher knows of one tool.
struct ToolClass {
  bool found = false;
  std::uint8_t concurrency = 0;  // 1: the call may run beside others
  std::uint8_t effect = 0;       // 0 none, 1 writes files, 2 runs commands or changes state
  bool earlyStart = false;       // the call may start while the response still streams
};

struct ToolDispatcher {
  void* context = nullptr;
  // Runs the call and fills the outcome with its host outcome byte, or fails.
  std::expected<void, Error> (*execute)(tools::ToolOutcome& out, void* context,
                                        tools::ToolContext& toolContext,
                                        std::string_view toolName,
                                        std::string_view arguments) = nullptr;
  // The other fields of the answer are meaningful only when found.
  ToolClass (*classify)(void* context, std::string_view toolName) = nullptr;
  // The name of an extra tool by position; nothing past the end.
  std::optional<std::string_view> (*nameAt)(void* context, std::size_t index) = nullptr;
  bool present = false;
};

}  // namespace varnell::run
