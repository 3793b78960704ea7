// Per-call permission decisions: the session's permission state, the
// decision for one call, the permission prompt and the decision log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/permissions/hooks.hpp"

namespace varnell::permissions {

enum class Decision : std::uint8_t { allow = 0, deny = 1, ask = 2 };

// "allow", "deny", "ask".
std::string_view decisionName(Decision decision) noexcept;

// A tool's effect class: 0 no effect, 1 writes files, 2 runs commands or
// changes session state.
struct EffectClass {
  std::uint8_t value = 0;
  bool present = false;
};

// A rule of the session: calls of the tool with exactly this name get the
// decision.
struct PermissionRule {
  std::string toolName;
  Decision decision = Decision::allow;
};

// Asked with the call id and the tool name; true when the call must be
// confirmed by the user.
struct ConfirmationHook {
  void* context = nullptr;
  bool (*function)(void* context, std::string_view callId, std::string_view toolName) = nullptr;
  bool present = false;
};

// Permission modes: 0 default, 1 accept_edits, 3 auto, 4 dont_ask,
// 5 bypass_permissions, 6 prompt, 7 bypass (2 is never used).
enum class PermissionMode : std::uint8_t {
  default_ = 0,
  accept_edits = 1,
  auto_ = 3,
  dont_ask = 4,
  bypass_permissions = 5,
  prompt = 6,
  bypass = 7,
};

// One source of permission settings; the flags forbid modes.
struct PermissionSettingsEntry {
  bool disablesBypass = false;  // forbids bypass_permissions and bypass
  bool disablesAuto = false;    // forbids auto
};

// Settings shared with the session's settings source, under their own lock.
struct PermissionSettingsHolder {
  mutable std::mutex mutex;
  bool active = false;
  std::vector<PermissionSettingsEntry> entries;
};

// The session's permission state.
struct PermissionState {
  std::vector<hooks::HookGroup> preToolUseHooks;
  ConfirmationHook confirmationHook;
  std::vector<PermissionRule> rules;
  PermissionMode mode = PermissionMode::default_;
  // The settings that may forbid the mode: a shared holder, or for states
  // without one a list that does not change during the session.
  std::shared_ptr<PermissionSettingsHolder> settingsHolder;
  const std::vector<PermissionSettingsEntry>* settingsEntries = nullptr;
};

// The mode in force: the state's mode, or default when the settings forbid
// it (bypass modes by disablesBypass, auto by disablesAuto; a holder whose
// active flag is clear forbids nothing).
PermissionMode effectiveMode(const PermissionState& state);

// Whether the path names a protected file or lies in a protected directory
// (version control, editor settings, environment and shell start-up files,
// package-manager credentials, key directories). Textual: no file-system
// access, no normalisation, case-sensitive.
bool isProtectedPath(std::string_view path) noexcept;

// Whether `name` occurs in `path` as a run of whole "/"-separated components.
bool hasPathComponents(std::string_view path, std::string_view name) noexcept;

// The decision for one call. Permission modes and compiled rule layers are
// not configured yet: among the state's rules naming the tool, a deny wins
// over an ask and an ask over an allow; without such a rule the call is
// allowed.
Decision decide(const PermissionState& state, std::string_view toolName,
                std::string_view canonicalArguments, EffectClass effectClass);

struct PromptAnswer {
  // PromptUnrenderable, PromptTimedOut, PromptCancelled,
  // PromptAnswerUnreadable, PromptNobodyToAsk or PromptRequestFailed.
  std::optional<Error> failure;
  bool userAllowed = false;
};

// Asks the user whether the call may run. No way to ask is configured yet:
// the answer is PromptNobodyToAsk, not allowed.
PromptAnswer promptOnTerminal(PermissionState& state, std::string_view toolName,
                              std::string_view canonicalArguments, bool confirmRequired);

// WARN, scope "permission": "PreToolUse hook blocked tool=" and the name.
void logDecision(std::string_view requestId, std::string_view toolName);

// A command the run expects the agent to execute. Which commands become
// obligations and when one is met is the run's business; admission only
// records which Bash call looks like carrying one out.
struct CommandObligation {
  std::string command;
  bool met = false;
  std::string recordedCallId;  // at most 64 bytes
  bool callRecorded = false;
};

// The run's command obligations, in their order.
using CommandObligations = std::vector<CommandObligation>;

inline constexpr std::size_t kMaxObligationCallIdBytes = 64;

// For every obligation not yet met whose command text occurs in `command`
// (bytes; the raw JSON value of a Bash call's "command", escapes as they
// stand), records the call id and sets the call-recorded flag; a later
// matching call replaces the id. A call id that is empty or longer than 64
// bytes records nothing.
void markCommandObligations(CommandObligations& obligations, std::string_view callId,
                            std::string_view command);

}  // namespace varnell::permissions
