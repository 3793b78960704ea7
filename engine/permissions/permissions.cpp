#include "engine/permissions/permissions.hpp"

#include <algorithm>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/permissions/auto_allow.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/permissions/shell_command_view.hpp"

namespace varnell::permissions {
namespace {

using std::string_view;
constexpr string_view kScope = "permission";

// Protected names; a trailing "/" marks a directory.
constexpr string_view kProtected[] = {
    ".git/",    ".gitignore", ".vscode/",  ".idea/",  ".env",   ".env.local",          ".env.production",
    ".bashrc",  ".bash_profile", ".zshrc", ".zprofile", ".profile", ".npmrc",            ".yarnrc",
    ".ssh/",    ".aws/",      ".docker/config.json", ".kube/config", ".gnupg/", ".pypirc",
};

bool isFileWrite(string_view tool) noexcept {
  return tool == "Write" || tool == "Edit" || tool == "NotebookEdit";
}

// The target path decoded, or the raw text when its escapes do not decode.
std::optional<std::string> targetPathOrRaw(string_view arguments) {
  const string_view raw = targetPathRaw(arguments);
  if (raw.empty()) return std::nullopt;
  if (auto decoded = targetPath(arguments)) return decoded;
  return std::string(raw);
}

// The path as written, and its normalised form: a protected file reached
// through "." or ".." components is still protected.
bool targetIsProtected(const PermissionContext& context, string_view path) {
  if (isProtectedPath(path)) return true;
  auto normal = mutations::normalizePath(path, context.matchContext.homeDirectory,
                                         context.matchContext.workingDirectory, true);
  return normal && isProtectedPath(*normal);
}

struct Decider {
  const PermissionContext& context;
  string_view tool;
  string_view arguments;
  const std::vector<RuleLayer>* layers = nullptr;
  MatchContext matchContext;  // with the live extra working directories

  Decision finish(DecisionSource source) const {
    return finishDecision(context, tool, arguments, source);
  }

  // The rule layers' verdict: deny, then allow, then ask.
  DecisionSource ruleVerdict() const {
    if (layers == nullptr) return DecisionSource::none;
    const ShellCommandView shell(arguments);  // read once for every rule
    const auto any = [&](std::vector<Rule> RuleLayer::*list, ListKind kind) {
      for (const RuleLayer& layer : *layers) {
        for (const Rule& rule : layer.*list) {
          if (matchRule(rule, matchContext, tool, arguments, kind, shell)) return true;
        }
      }
      return false;
    };
    if (any(&RuleLayer::deny, ListKind::deny)) return DecisionSource::denyRule;
    if (any(&RuleLayer::allow, ListKind::allow)) return DecisionSource::allowRule;
    if (any(&RuleLayer::ask, ListKind::ask)) return DecisionSource::askRule;
    return DecisionSource::none;
  }

  PermissionMode mode() const {
    PermissionMode mode = context.mode;
    if (layers == nullptr) return mode;
    const bool bypass = mode == PermissionMode::bypass_permissions || mode == PermissionMode::bypass;
    const bool autoMode = mode == PermissionMode::auto_;
    if (!bypass && !autoMode) return mode;
    for (const RuleLayer& layer : *layers) {
      if ((bypass && layer.disablesBypass) || (autoMode && layer.disablesAuto)) {
        util::log::debug(kScope, "mode ", modeName(mode), " is disabled by settings; deciding tool=", tool,
                         " as default");
        return PermissionMode::default_;
      }
    }
    return mode;
  }

  Decision modeDefault(PermissionMode mode) const {
    const ToolCategory category = toolCategory(tool);
    Decision outcome = Decision::ask;
    switch (mode) {
      case PermissionMode::dont_ask:
        outcome = Decision::deny;
        break;
      case PermissionMode::bypass_permissions:
      case PermissionMode::bypass:
        outcome = Decision::allow;
        break;
      case PermissionMode::accept_edits:
        if (category == ToolCategory::read) {
          outcome = Decision::allow;
        } else if (isFileWrite(tool)) {
          outcome = Decision::allow;
          if (!matchContext.workingDirectory.empty()) {
            if (auto path = targetPathOrRaw(arguments); path && !matchContext.isInsideWorkingDirs(*path)) {
              util::log::debug(kScope, "accept_edits: ", *path, " outside working dirs -> ask");
              outcome = Decision::ask;
            }
          }
        }
        break;
      default:
        outcome = category == ToolCategory::read ? Decision::allow : Decision::ask;
        break;
    }
    util::log::debug(kScope, "decide tool=", tool, " mode=", modeName(mode), " category=", categoryName(category),
                     " risk=", riskLevelName(category), " -> ", decisionName(outcome));
    return outcome;
  }

  Decision run(bool runHooks) {
    const PermissionMode mode = this->mode();
    if (runHooks && !context.preToolUseHooks.empty()) {
      const hooks::PreToolUseResult hook = hooks::runPreToolUse(context.preToolUseHooks, tool, arguments, nullptr);
      if (hook.blocked) {
        logDecision({}, tool);
        return finish(DecisionSource::preToolUseHook);
      }
    }
    if (context.activeSkill) {
      const ActiveSkill& skill = *context.activeSkill;
      const bool permitted = tool == "Skill" ? matchSkillRules(skill, matchContext, arguments)
                                             : ruleListFirstMatch(skill, matchContext, tool, arguments);
      if (!permitted) {
        util::log::debug(kScope, "active skill '", skill.name, "' disallowed tool=", tool);
        return finish(DecisionSource::activeSkill);
      }
    }
    const DecisionSource rules = ruleVerdict();
    const bool sessionDenied = context.sessionLists != nullptr && context.sessionLists->denies(tool);
    const bool sessionAllowed = context.sessionLists != nullptr && context.sessionLists->allows(tool);
    if (rules == DecisionSource::denyRule || sessionDenied) {
      util::log::debug(kScope, "imported/session deny tool=", tool);
      return finish(rules == DecisionSource::denyRule ? DecisionSource::denyRule : DecisionSource::sessionDeny);
    }
    if (isFileWrite(tool)) {
      if (auto path = targetPathOrRaw(arguments); path && targetIsProtected(context, *path)) {
        util::log::debug(kScope, "protected path tool=", tool, " -> ask");
        return finish(DecisionSource::safetyCheck);
      }
    }
    if (tool == "Bash" || tool == "Monitor") {
      if (auto command = commandArgument(arguments); command && readsCredentialStore(*command)) {
        util::log::debug(kScope, "credential store read tool=", tool, " -> ask");
        return finish(DecisionSource::safetyCheck);
      }
    }
    if (context.consumer.present && context.consumer.function != nullptr) {
      const DecisionSource asked = rules == DecisionSource::allowRule || rules == DecisionSource::askRule
                                       ? rules
                                       : DecisionSource::none;
      if (auto answer = context.consumer.function(context.consumer.context, tool, arguments, asked)) {
        util::log::debug(kScope, "consumer override tool=", tool, " -> ", decisionName(*answer));
        return *answer;
      }
    }
    if (sessionAllowed) {
      util::log::debug(kScope, "session allow tool=", tool);
      return Decision::allow;
    }
    if (rules == DecisionSource::askRule) {
      util::log::debug(kScope, "settings ask tool=", tool);
      return Decision::ask;
    }
    if (rules == DecisionSource::allowRule) {
      util::log::debug(kScope, "settings allow tool=", tool);
      return Decision::allow;
    }
    if (!context.memoryDirectory.empty() && (tool == "Write" || tool == "Edit")) {
      if (auto path = targetPath(arguments); path && isInsideMemoryDir(context.memoryDirectory, *path)) {
        util::log::debug(kScope, "memdir auto-mem write allow: ", *path);
        return Decision::allow;
      }
    }
    if (context.legacyRules != nullptr) {
      if (auto legacy = context.legacyRules->decide(tool, arguments)) {
        util::log::debug(kScope, "legacy rule tool=", tool, " -> ", decisionName(*legacy));
        return *legacy;
      }
    }
    if (tool == "Bash" && mode != PermissionMode::dont_ask) {
      const bool launcher = context.sandboxLauncherPresent ? *context.sandboxLauncherPresent
                                                           : sandboxLauncherPresent();
      if (autoAllowBash(context.sandboxSettings, arguments, launcher)) return Decision::allow;
    }
    return modeDefault(mode);
  }
};

Decision decideWith(const PermissionContext& context, string_view tool, string_view arguments, bool runHooks) {
  const auto value = static_cast<std::uint8_t>(context.mode);
  if (value > 7 || value == 2) panic("permission mode out of range");
  Decider decider{context, tool, arguments, nullptr, {}};
  std::unique_lock<std::mutex> live;
  if (context.liveRules) {
    live = std::unique_lock(context.liveRules->mutex);
    decider.layers = context.liveRules->hasLayers ? &context.liveRules->layers : nullptr;
    decider.matchContext = context.matchContext;
    decider.matchContext.extraWorkingDirectories = context.liveRules->extraWorkingDirectories;
  } else {
    decider.layers = context.ruleLayers.empty() ? nullptr : &context.ruleLayers;
    decider.matchContext = context.matchContext;
  }
  return decider.run(runHooks);
}

bool anyMatches(const std::vector<Rule>& rules, const MatchContext& context, string_view tool,
                string_view arguments, ListKind kind) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const Rule& rule) { return matchRule(rule, context, tool, arguments, kind); });
}

}  // namespace

std::string_view decisionName(Decision decision) noexcept {
  switch (decision) {
    case Decision::allow: return "allow";
    case Decision::deny: return "deny";
    case Decision::ask: return "ask";
  }
  panic("permission decision out of range");
}

ToolCategory toolCategory(std::string_view toolName) noexcept {
  if (toolName == "Write" || toolName == "Edit" || toolName == "ApplyPatch" || toolName == "NotebookEdit" ||
      toolName == "KgRemember") {
    return ToolCategory::write;
  }
  if (toolName == "EnterWorktree" || toolName == "ExitWorktree" || toolName == "Bash" || toolName == "Monitor") {
    return ToolCategory::execute;
  }
  return ToolCategory::read;
}

std::string_view categoryName(ToolCategory category) noexcept {
  switch (category) {
    case ToolCategory::read: return "read";
    case ToolCategory::write: return "write";
    case ToolCategory::execute: return "execute";
  }
  return "read";
}

std::string_view riskLevelName(ToolCategory category) noexcept {
  switch (category) {
    case ToolCategory::read: return "low";
    case ToolCategory::write: return "medium";
    case ToolCategory::execute: return "high";
  }
  return "low";
}

std::string_view modeName(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::default_: return "default";
    case PermissionMode::accept_edits: return "accept_edits";
    case PermissionMode::auto_: return "auto";
    case PermissionMode::dont_ask: return "dont_ask";
    case PermissionMode::bypass_permissions: return "bypass_permissions";
    case PermissionMode::prompt: return "prompt";
    case PermissionMode::bypass: return "bypass";
  }
  panic("permission mode out of range");
}

std::optional<PermissionMode> modeFromInterfaceCode(std::uint8_t code) noexcept {
  switch (code) {
    case 1: return PermissionMode::default_;
    case 2: return PermissionMode::accept_edits;
    case 3: return PermissionMode::auto_;
    case 4: return PermissionMode::dont_ask;
    case 5: return PermissionMode::bypass_permissions;
    default: return std::nullopt;
  }
}

bool ruleListFirstMatch(const ActiveSkill& skill, const MatchContext& context, std::string_view toolName,
                        std::string_view arguments) {
  if (std::find(skill.toolNames.begin(), skill.toolNames.end(), toolName) == skill.toolNames.end()) return false;
  if (!skill.allow.empty() && !anyMatches(skill.allow, context, toolName, arguments, ListKind::allow)) return false;
  return !anyMatches(skill.deny, context, toolName, arguments, ListKind::deny);
}

bool matchSkillRules(const ActiveSkill& skill, const MatchContext& context, std::string_view arguments) {
  std::vector<const Rule*> relevant;
  for (const Rule& rule : skill.allow) {
    if (rule.tool == "Skill" || (rule.tool == "mcp" && matchRule(rule, context, "Skill", "{}", ListKind::deny))) {
      relevant.push_back(&rule);
    }
  }
  if (!relevant.empty() &&
      std::none_of(relevant.begin(), relevant.end(), [&](const Rule* rule) {
        return matchRule(*rule, context, "Skill", arguments, ListKind::allow);
      })) {
    return false;
  }
  return !anyMatches(skill.deny, context, "Skill", arguments, ListKind::deny);
}

bool SessionToolLists::allows(std::string_view toolName) const {
  const std::lock_guard lock(mutex_);
  return std::find(allow_.begin(), allow_.end(), toolName) != allow_.end();
}

bool SessionToolLists::denies(std::string_view toolName) const {
  const std::lock_guard lock(mutex_);
  return std::find(deny_.begin(), deny_.end(), toolName) != deny_.end();
}

void SessionToolLists::add(std::vector<std::string>& list, std::string_view toolName) {
  const std::lock_guard lock(mutex_);
  if (list.size() >= kMaxEntries || slotsUsed_ >= kPoolSlots || toolName.size() > kMaxNameBytes) return;
  list.emplace_back(toolName);
  ++slotsUsed_;
}

void SessionToolLists::addAllowed(std::string_view toolName) { add(allow_, toolName); }
void SessionToolLists::addDenied(std::string_view toolName) { add(deny_, toolName); }

PermissionMode effectiveMode(const PermissionContext& context) {
  const PermissionMode mode = context.mode;
  const bool bypass = mode == PermissionMode::bypass_permissions || mode == PermissionMode::bypass;
  if (!bypass && mode != PermissionMode::auto_) return mode;
  const auto disabled = [&](const std::vector<RuleLayer>& layers) {
    return std::any_of(layers.begin(), layers.end(), [&](const RuleLayer& layer) {
      return bypass ? layer.disablesBypass : layer.disablesAuto;
    });
  };
  if (context.liveRules) {
    const std::lock_guard lock(context.liveRules->mutex);
    if (context.liveRules->hasLayers && disabled(context.liveRules->layers)) return PermissionMode::default_;
    return mode;
  }
  return disabled(context.ruleLayers) ? PermissionMode::default_ : mode;
}

Decision decide(const PermissionContext& context, std::string_view toolName, std::string_view arguments) {
  return decideWith(context, toolName, arguments, true);
}

Decision decideAfterHooks(const PermissionContext& context, std::string_view toolName,
                          std::string_view arguments) {
  return decideWith(context, toolName, arguments, false);
}

Decision finishDecision(const PermissionContext& context, std::string_view toolName,
                           std::string_view arguments, DecisionSource source) {
  Decision outcome = Decision::deny;
  switch (source) {
    case DecisionSource::denyRule:
    case DecisionSource::preToolUseHook:
    case DecisionSource::activeSkill:
    case DecisionSource::sessionDeny:
      outcome = Decision::deny;
      break;
    case DecisionSource::safetyCheck:
      outcome = Decision::ask;
      break;
    case DecisionSource::external:
      outcome = Decision::allow;
      break;
    default:
      panic("decision source without a fixed outcome");
  }
  if (context.consumer.present && context.consumer.function != nullptr) {
    (void)context.consumer.function(context.consumer.context, toolName, arguments, source);
  }
  return outcome;
}

void logDecision(std::string_view requestId, std::string_view toolName) {
  if (requestId.empty()) {
    util::log::warn(kScope, "PreToolUse hook blocked tool=", toolName);
  } else {
    util::log::writeWithRequest(util::log::Level::warn, kScope, requestId, "PreToolUse hook blocked tool=", toolName);
  }
}

void markCommandObligations(CommandObligations& obligations, std::string_view callId,
                            std::string_view command) {
  if (callId.empty() || callId.size() > kMaxObligationCallIdBytes) return;
  for (CommandObligation& obligation : obligations) {
    if (obligation.met || command.find(obligation.command) == std::string_view::npos) continue;
    obligation.recordedCallId = callId;
    obligation.callRecorded = true;
  }
}

bool hasPathComponents(std::string_view path, std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t at = path.find(name); at != std::string_view::npos; at = path.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

bool isProtectedPath(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view entry : kProtected) {
    if (entry.ends_with('/')) {
      const std::string_view name = entry.substr(0, entry.size() - 1);
      if (last == name || hasPathComponents(path, name)) return true;
    } else if (entry.find('/') == std::string_view::npos) {
      if (last == entry) return true;
    } else if (path == entry || (path.size() > entry.size() && path.ends_with(entry) &&
                                 path[path.size() - entry.size() - 1] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace varnell::permissions
