// Hooks that run around tool calls: the PreToolUse hooks, which may block a
// call or replace its arguments, and the PostToolUse hooks, which may add
// context after a call returned. Also the shell wrapping every command text
// gets before the platform shell runs it (hooks, background jobs, the
// generic shell launcher) and that launcher.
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
#include "engine/base/platform_shell.hpp"
#include "engine/base/proc.hpp"

namespace varnell::hooks {

// The command with the preamble of its shell kind in front: none for sh,
// the MSYS PATH export for bash, the UTF-8 console settings for
// powershell, the code-page switch for cmd.
std::string wrapCommandForShell(core::shell::ShellKind kind, std::string_view command);

// The argument vector that starts the shell at `path` on a wrapped
// command: "-c" for sh and bash, "/c" for cmd, "-NoProfile",
// "-NonInteractive", "-Command" for powershell; null-terminated.
proc::ArgvList shellArgv(std::string_view path, core::shell::ShellKind kind,
                         std::string_view wrappedCommand);

// Runs a command text through the platform shell to completion
// (proc::runCollect): standard input from "/dev/null", an empty
// environment, both outputs collected together up to `outputCap`, the
// cancellation flag's bit 0 and the timeout (0: none) stopping the child.
// The result and failures are runCollect's: Timeout, Aborted, OutOfMemory,
// ChildChdirFailed, ChildExecFailed, SpawnError.
std::expected<proc::SpawnResult, Error> spawnShellCommand(
    std::string_view command, const std::atomic<std::uint8_t>* cancel, std::uint64_t timeoutMs,
    const proc::ProgressFn& progress, std::uint64_t outputCap,
    std::optional<std::string_view> workingDirectory);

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
