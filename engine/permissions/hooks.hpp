// Hooks that run around tool calls: the PreToolUse hooks, which may block a
// call or replace its arguments, and the PostToolUse hooks, which may add
// context after a call returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::hooks {

// One configured group of hook commands.
struct HookGroup {
  std::string matcher;                  // which tools the group applies to
  std::vector<std::string> commands;    // shell command lines, run in order
  std::vector<std::uint32_t> timeouts;  // per command, milliseconds; missing or 0 means 5000
};

struct PreToolUseResult {
  std::optional<std::string> updatedInput;  // a JSON object text
  bool blocked = false;
};

// Runs the PreToolUse hooks that match the tool name. Running hook commands
// is not configured yet: no hook runs, and the call keeps its arguments and
// is not blocked.
PreToolUseResult runPreToolUse(std::span<const HookGroup> groups, std::string_view toolName,
                               std::string_view canonicalArguments,
                               const std::atomic<std::uint8_t>* cancel);

// Runs the PostToolUse hooks that match the tool name and answers their
// additional context. Running hook commands is not configured yet: no hook
// runs and there is no additional context.
std::expected<std::optional<std::string>, Error> runPostToolUse(
    std::span<const HookGroup> groups, std::string_view toolName, std::string_view arguments,
    std::string_view resultText, const std::atomic<std::uint8_t>* cancel);

}  // namespace varnell::hooks
