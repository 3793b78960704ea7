// The program's entry after main: the role of this process is chosen from
// its arguments.
#pragma once

#include <span>
#include <string_view>

namespace harrowby::app {

inline constexpr std::string_view kExecutionHostFlag = "--execution-host";

// Runs the process; returns its exit status when it returns at all.
int run(std::span<const std::string_view> arguments);

}  // namespace harrowby::app
