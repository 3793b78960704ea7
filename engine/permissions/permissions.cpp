#include "engine/permissions/permissions.hpp"

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::permissions {

std::string_view decisionName(Decision decision) noexcept {
  switch (decision) {
    case Decision::allow: return "allow";
    case Decision::deny: return "deny";
    case Decision::ask: return "ask";
  }
  panic("permission decision out of range");
}

Decision decide(const PermissionState& state, std::string_view toolName, std::string_view,
                EffectClass) {
  bool ask = false;
  bool deny = false;
  for (const PermissionRule& rule : state.rules) {
    if (rule.toolName != toolName) continue;
    deny = deny || rule.decision == Decision::deny;
    ask = ask || rule.decision == Decision::ask;
  }
  if (deny) return Decision::deny;
  if (ask) return Decision::ask;
  return Decision::allow;
}

PromptAnswer promptOnTerminal(PermissionState&, std::string_view, std::string_view, bool) {
  return {Error::PromptNobodyToAsk, false};
}

void logDecision(std::string_view requestId, std::string_view toolName) {
  util::log::writeWithRequest(util::log::Level::warn, "permission", requestId,
                              "PreToolUse hook blocked tool=", toolName);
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

namespace {

PermissionMode allowedMode(PermissionMode mode, const std::vector<PermissionSettingsEntry>& entries) {
  switch (mode) {
    case PermissionMode::bypass_permissions:
    case PermissionMode::bypass:
      for (const PermissionSettingsEntry& entry : entries) {
        if (entry.disablesBypass) return PermissionMode::default_;
      }
      return mode;
    case PermissionMode::auto_:
      for (const PermissionSettingsEntry& entry : entries) {
        if (entry.disablesAuto) return PermissionMode::default_;
      }
      return mode;
    default:
      return mode;
  }
}

// Protected names; a trailing "/" marks a directory.
constexpr std::string_view kProtected[] = {
    ".git/",    ".gitignore", ".vscode/",  ".idea/",  ".env",   ".env.local",          ".env.production",
    ".bashrc",  ".bash_profile", ".zshrc", ".zprofile", ".profile", ".npmrc",            ".yarnrc",
    ".ssh/",    ".aws/",      ".docker/config.json", ".kube/config", ".gnupg/", ".pypirc",
};

}  // namespace

PermissionMode effectiveMode(const PermissionState& state) {
  if (state.settingsHolder) {
    const std::lock_guard lock(state.settingsHolder->mutex);
    if (!state.settingsHolder->active) return state.mode;
    return allowedMode(state.mode, state.settingsHolder->entries);
  }
  if (state.settingsEntries == nullptr) return state.mode;
  return allowedMode(state.mode, *state.settingsEntries);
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
