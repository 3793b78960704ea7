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

enum class HookEvent : std::uint8_t { PreToolUse, PostToolUse, Stop, PreCompact, PostCompact };

// An agent's hooks, one list per event; an empty list runs nothing.
struct HookConfig {
  std::vector<HookGroup> preToolUse;
  std::vector<HookGroup> postToolUse;
  std::vector<HookGroup> stop;
  std::vector<HookGroup> preCompact;
  std::vector<HookGroup> postCompact;
};

inline constexpr std::uint32_t kDefaultHookTimeoutMs = 5000;
inline constexpr std::int64_t kMinimumEventBudgetMs = 15000;
inline constexpr std::size_t kHookOutputCap = 4096;
inline constexpr std::size_t kStopFeedbackCap = 4096;

// What one hook answered.
struct HookVerdict {
  std::optional<std::string> updatedInput;       // a JSON object text
  std::optional<std::string> additionalContext;  // unescaped
  std::optional<std::string> reason;             // only when asked for and blocked
  bool blocked = false;
};

// Spaces and tabs trimmed; empty or "*" matches every tool, otherwise one of
// the "|"-separated names (each trimmed) must equal the tool name.
bool matchesTool(std::string_view matcher, std::string_view toolName) noexcept;

// Now (monotonic ms) plus the larger of 15000 and the sum of the timeouts of
// the hooks that may run: the groups matching the tool, or all groups for an
// empty tool name.
std::int64_t budgetDeadline(std::span<const HookGroup> groups, std::string_view toolName);
// The smaller of the command's timeout and the time left.
std::int64_t remainingBudget(std::int64_t deadline, std::uint32_t timeoutMs);

// Runs one hook through the platform shell in its own process group, with
// the engine's environment and working directory and the payload on its
// standard input; at most 4096 bytes of output are read. Exit status 2
// blocks (unless the hook was stopped by its timeout); so does a "decision"
// of "block" or "deny" or a "permissionDecision" of "deny" in its output.
// Standard error is read only with `wantReason`. Never fails: a hook that
// cannot start gives an empty verdict.
HookVerdict runHookCommand(std::string_view command, std::string_view payload, std::uint32_t timeoutMs,
                           const std::atomic<std::uint8_t>* cancel, bool wantReason);

struct PreToolUseResult {
  std::optional<std::string> updatedInput;  // a JSON object text
  bool blocked = false;
};

// The matching PreToolUse hooks in order: the last updated input wins; the
// first block ends the event.
PreToolUseResult runPreToolUse(std::span<const HookGroup> groups, std::string_view toolName,
                               std::string_view toolInput, const std::atomic<std::uint8_t>* cancel);

// The matching PostToolUse hooks: their additional context joined by line
// feeds (none when no hook gave any); a block is only logged. Never fails.
std::expected<std::optional<std::string>, Error> runPostToolUse(
    std::span<const HookGroup> groups, std::string_view toolName, std::string_view arguments,
    std::string_view resultText, const std::atomic<std::uint8_t>* cancel);

struct StopResult {
  std::optional<std::string> feedback;  // the blocking hooks' reasons, at most 4096 bytes
  bool blocked = false;
};

// Every Stop hook, matcher ignored, reasons collected.
StopResult runStop(std::span<const HookGroup> groups, std::string_view payload,
                   const std::atomic<std::uint8_t>* cancel);

// PreCompact, PostCompact and the advisory Stop: every hook, blocks only
// logged; the additional context joined by line feeds.
std::optional<std::string> runLifecycleHooks(std::span<const HookGroup> groups, std::string_view eventName,
                                             std::string_view payload);

// {"hook_event_name":"PreToolUse","tool_name":...,"tool_input":<raw>}
std::string preToolUsePayload(std::string_view toolName, std::string_view toolInput);
// {"hook_event_name":"PostToolUse","tool_name":...,"tool_input":<raw>,"tool_response":<raw>}
std::string postToolUsePayload(std::string_view toolName, std::string_view toolInput,
                               std::string_view toolResponse);
// {"hook_event_name":"PreCompact","trigger":"<as is>","active_messages":n,"tokens":n}
std::string preCompactPayload(std::string_view trigger, std::int64_t activeMessages, std::uint64_t tokens);
// {"hook_event_name":"PostCompact","trigger":...,"summary":...}
std::string postCompactPayload(std::string_view trigger, std::string_view summary);

}  // namespace varnell::hooks
