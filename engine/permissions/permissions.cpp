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

}  // namespace varnell::permissions
