// Per-call permission decisions: the session's permission context, the
// decision for one call (allow, deny or ask, weighed in a fixed order), the
// approval of an ask, and the decision log lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/permissions/arguments.hpp"
#include "engine/permissions/decision.hpp"
#include "engine/permissions/hooks.hpp"
#include "engine/permissions/legacy_rules.hpp"
#include "engine/permissions/rule_match.hpp"

namespace varnell::shell::sandbox {
struct SandboxSettings;
}

namespace varnell::permissions {

// A tool's effect class as the tool registry declares it: 0 no effect,
// 1 writes files, 2 runs commands or changes session state.
struct EffectClass {
  std::uint8_t value = 0;
  bool present = false;
};

enum class ToolCategory : std::uint8_t { read = 0, write = 1, execute = 2 };

// "Write", "Edit", "ApplyPatch", "NotebookEdit", "KgRemember" write;
// "EnterWorktree", "ExitWorktree", "Bash", "Monitor" execute; every other
// tool reads.
ToolCategory toolCategory(std::string_view toolName) noexcept;
std::string_view categoryName(ToolCategory category) noexcept;   // "read", ...
std::string_view riskLevelName(ToolCategory category) noexcept;  // "low", "medium", "high"

// Why a decision was forced; each source has a fixed outcome.
enum class DecisionSource : std::uint8_t {
  none = 0,
  denyRule = 1,
  askRule = 2,
  allowRule = 3,
  preToolUseHook = 4,  // deny
  safetyCheck = 5,     // ask: protected path or credential-store read
  activeSkill = 6,     // deny
  external = 7,        // allow; never produced by the decision
  sessionDeny = 8,     // deny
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

std::string_view modeName(PermissionMode mode);

// The engine interface's mode codes 1 to 5 as internal modes 0, 1, 3, 4, 5.
std::optional<PermissionMode> modeFromInterfaceCode(std::uint8_t code) noexcept;

// One layer of compiled rules; a deny rule of any layer beats every allow
// rule, an allow rule every ask rule.
struct RuleLayer {
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  bool disablesBypass = false;  // bypass_permissions and bypass become default
  bool disablesAuto = false;    // auto becomes default
};

// Rules shared with the session's settings source: while a decision runs
// its mutex is held; with hasLayers its layers (and its extra working
// directories) replace the context's, without it there are no layers.
struct LiveRuleState {
  mutable std::mutex mutex;
  bool hasLayers = false;
  std::vector<RuleLayer> layers;
  std::vector<std::string> extraWorkingDirectories;
};

// The tools an active skill permits, as one rule list.
struct ActiveSkill {
  std::string name;
  std::vector<std::string> toolNames;  // the tools the list is for
  std::vector<Rule> allow;
  std::vector<Rule> deny;
};

// The call's tool is among the skill's tools, one of its allow rules (when
// it has any) matches and none of its deny rules.
bool ruleListFirstMatch(const ActiveSkill& skill, const MatchContext& context,
                        std::string_view toolName, std::string_view arguments);
// The skill's "Skill" allow rules and the MCP rules that cover "Skill":
// when there are such rules one must match the call, and no deny rule may.
bool matchSkillRules(const ActiveSkill& skill, const MatchContext& context, std::string_view arguments);

// Tools the user allowed or denied for the rest of the session.
class SessionToolLists {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kPoolSlots = 128;
  static constexpr std::size_t kMaxNameBytes = 64;

  bool allows(std::string_view toolName) const;
  bool denies(std::string_view toolName) const;
  // Skipped (the answer then holds for one call) when the list holds 64
  // names, the 128 name slots are used or the name is longer than 64 bytes.
  void addAllowed(std::string_view toolName);
  void addDenied(std::string_view toolName);

 private:
  void add(std::vector<std::string>& list, std::string_view toolName);
  mutable std::mutex mutex_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::size_t slotsUsed_ = 0;
};

// Asked before a call the rules did not force, with the rule result
// (allowRule, askRule or none); its answer, when present, is the decision.
// Forced decisions are reported to it too, their answer ignored.
struct ConsumerCallback {
  void* context = nullptr;
  std::optional<Decision> (*function)(void* context, std::string_view toolName,
                                      std::string_view arguments, DecisionSource source) = nullptr;
  bool present = false;
};

// Asked with the call id and the tool name; true when the call must be
// confirmed by the user.
struct ConfirmationHook {
  void* context = nullptr;
  bool (*function)(void* context, std::string_view callId, std::string_view toolName) = nullptr;
  bool present = false;
};

namespace requests {

// How the host took a request.
enum class Delivery : std::uint8_t { answered = 0, nobodyToAsk = 1, nobodyToAskEither = 2, cannotShow = 3 };
enum class Choice : std::uint8_t { allowOnce = 0, allowAlways = 1, denyOnce = 2, denyAlways = 3 };

inline constexpr std::uint8_t kPermissionRequest = 1;
inline constexpr std::uint8_t kPermissionAnswer = 1;

struct HostRequest {
  std::string_view toolName;
  std::string_view arguments;
  std::uint8_t kind = kPermissionRequest;
};

struct HostAnswer {
  std::uint8_t kind = 0;  // kPermissionAnswer for a permission answer
  Choice choice = Choice::denyOnce;
};

// How the host callback failed.
enum class HostFailure : std::uint8_t { UiRequestTimedOut, UiRequestCancelled, UiAnswerUnreadable, other };

// The host's reply: a failure or none, and how the request was delivered.
struct HostReply {
  std::optional<HostFailure> failure;
  Delivery delivery = Delivery::answered;
  HostAnswer answer;
};

// The host's request callback. A host that keeps session-wide answers as
// grants of its own reports them as allow once / deny once, so they never
// become whole-tool list entries or settings lines here.
struct AskHost {
  void* context = nullptr;
  HostReply (*function)(void* context, const std::array<std::uint8_t, 24>& requestIdentity,
                        const HostRequest& request) = nullptr;
  bool present = false;
};

}  // namespace requests

// The session's permission context.
struct PermissionContext {
  const LegacyRules* legacyRules = nullptr;
  std::optional<ActiveSkill> activeSkill;
  std::vector<RuleLayer> ruleLayers;
  MatchContext matchContext;
  const shell::sandbox::SandboxSettings* sandboxSettings = nullptr;
  std::vector<hooks::HookGroup> preToolUseHooks;
  std::string memoryDirectory;  // empty: none
  SessionToolLists* sessionLists = nullptr;
  std::shared_ptr<LiveRuleState> liveRules;
  ConsumerCallback consumer;
  requests::AskHost askHost;
  ConfirmationHook confirmationHook;
  PermissionMode mode = PermissionMode::default_;
  bool persistAllowAlways = false;  // allow always may be written to a settings file
  // Sessions made through the engine's C interface have no terminal of
  // their own: their standard input may be the host's link.
  bool forbidTerminalPrompt = true;
  std::array<std::uint8_t, 24> requestIdentity{};
  // Whether the platform has a sandbox launcher (the sandbox choice of the
  // Bash auto-allow); none: look on disk.
  std::optional<bool> sandboxLauncherPresent;
};

// The context under the name the tool execution core forward-declares.
struct PermissionState : PermissionContext {};

// The mode in force: bypass_permissions and bypass become default when a
// rule layer disables them, auto when a layer disables auto.
PermissionMode effectiveMode(const PermissionContext& context);

// Whether the path names a protected file or lies in a protected directory
// (version control, editor settings, environment and shell start-up files,
// package-manager credentials, key directories). Textual: no file-system
// access, no normalisation, case-sensitive.
bool isProtectedPath(std::string_view path) noexcept;

// Whether `name` occurs in `path` as a run of whole "/"-separated components.
bool hasPathComponents(std::string_view path, std::string_view name) noexcept;

// The decision for one call: mode check, PreToolUse hooks, active skill,
// rule layers, session lists, protected paths, credential-store reads, the
// consumer, memory directory, legacy rules, Bash auto-allow and the mode's
// default, in that order. Never fails.
Decision decide(const PermissionContext& context, std::string_view toolName,
                std::string_view arguments);
// The same without the PreToolUse hooks, for a caller that ran them itself.
Decision decideAfterHooks(const PermissionContext& context, std::string_view toolName,
                          std::string_view arguments);

// Reports the source to the consumer (its answer ignored) and returns the
// source's fixed outcome.
Decision finishDecision(const PermissionContext& context, std::string_view toolName,
                           std::string_view arguments, DecisionSource source);

// The user's answer to an ask: the session lists, then the host, then the
// terminal. Failures: PromptUnrenderable, PromptTimedOut, PromptCancelled,
// PromptAnswerUnreadable, PromptNobodyToAsk, PromptRequestFailed.
std::expected<bool, Error> resolveAsk(PermissionContext& context, std::string_view toolName,
                                      std::string_view arguments, bool confirmRequired);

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
