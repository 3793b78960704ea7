#include "engine/tools/admission.hpp"

#include <optional>
#include <utility>

#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/permissions/hooks.hpp"
#include "engine/tools/meta_tools.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::tools::validate {
namespace {

using util::log::Level;
constexpr std::string_view kPermission = "permission";

std::string refusalDetail(std::string_view name, std::string_view tail) {
  std::string detail = "tool '";
  detail += name;
  detail += tail;
  return detail;
}

void send(const AdmissionContext& context, std::string_view callId, std::string_view name,
          std::string_view decision, std::string_view source, bool allowed) {
  if (context.eventSink) context.eventSink(DecisionObservation{callId, name, decision, source, allowed});
}

PendingCall refused(std::string_view name, std::string_view callId, std::string arguments,
                    bool owned, std::string json) {
  PendingCall call;
  call.toolName = std::string(name);
  call.callId = std::string(callId);
  call.arguments = std::move(arguments);
  call.argumentsOwned = owned;
  call.resultText = std::move(json);
  call.state = PendingState::refused;
  call.isError = true;
  call.keep = true;
  return call;
}

// The effect class of the resolved name; `notOffered` when the run's
// dispatcher does not know it.
permissions::EffectClass effectClassOf(const AdmissionContext& context, std::string_view name,
                                       bool& notOffered) {
  if (context.dispatcher.present) {
    run::ToolClass cls{};
    if (context.dispatcher.classify != nullptr) {
      cls = context.dispatcher.classify(context.dispatcher.context, name);
    }
    if (!cls.found) {
      notOffered = true;
      return {2, true};
    }
    return {cls.effect, true};
  }
  if (context.mcpTools != nullptr) {
    if (const auto* entry = meta::findMcpTool(*context.mcpTools, name)) {
      if (entry->tool.effectClass) return {*entry->tool.effectClass, true};
    }
  }
  const registry::ShellEnvironment shell =
      context.offer != nullptr ? context.offer->shell : registry::engineShellEnvironment();
  if (const auto* record = registry::findBuiltin(name, shell)) return {record->effectClass, true};
  return {0, false};
}

}  // namespace

std::variant<std::string, RefusalText> checkArgumentsJson(
    std::string_view arguments, std::span<const effects::PathVariable> pathVariables) {
  auto canonical = effects::canonicalArgumentsJson(arguments, pathVariables);
  if (canonical) return std::move(*canonical);
  switch (canonical.error()) {
    case Error::DuplicateArgumentKey:
      return RefusalText{toolErrorJsonForName(
          "DuplicateArgumentKey",
          "the arguments name the same key more than once; send the call again with each key "
          "once")};
    case Error::InvalidArgumentsJson:
      return RefusalText{toolErrorJsonForName(
          "InvalidArgumentsJson",
          "the arguments are not one well-formed JSON object; send the call again with a JSON "
          "object of the tool's parameters")};
    default:
      varnell::panic("argument canonicalisation failed with an unexpected error");
  }
}

std::string promptFailureError(Error failure, std::string_view toolName) {
  std::string_view tail;
  std::string_view code = "PermissionDenied";
  switch (failure) {
    case Error::PromptUnrenderable:
      tail =
          "' was denied without asking: the frontend connected to this session cannot render "
          "permission prompts (it declared that it does not render permission requests). This is "
          "not the user's decision; the user never saw the request.";
      break;
    case Error::PromptTimedOut:
      tail =
          "' did not run: nobody answered its permission request in time. The user did not "
          "decline it; you may offer to ask again.";
      code = "PermissionPromptUnanswered";
      break;
    case Error::PromptCancelled:
      tail =
          "' did not run: an interrupt or a close cancelled its permission request before anyone "
          "answered. The user did not decline it; you may offer to ask again.";
      code = "PermissionPromptUnanswered";
      break;
    case Error::PromptAnswerUnreadable:
      tail =
          "' was denied: an answer to its permission request arrived but could not be read. This "
          "is not the user's decision.";
      break;
    case Error::PromptNobodyToAsk:
      tail =
          "' was denied without asking: this session has no way to ask for permission and wait "
          "for the answer. This is not the user's decision; the user never saw the request.";
      break;
    case Error::PromptRequestFailed:
      tail =
          "' was denied: its permission request failed before anyone answered. This is not the "
          "user's decision.";
      break;
    default:
      varnell::panic("unexpected permission prompt failure");
  }
  std::string detail = "'";
  detail += toolName;
  detail += tail;
  return toolErrorJsonForName(code, detail);
}

std::string userDeclinedError(std::string_view toolName) {
  std::string detail = "user declined '";
  detail += toolName;
  detail += "' via prompt";
  return toolErrorJsonForName("PermissionDenied", detail);
}

PendingCall checkToolCall(const AdmissionContext& context, const ToolCallInput& input) {
  // 1. CallTool unwrapping.
  ToolCallInput call = input;
  const meta::CallToolUnwrap unwrap = meta::unwrapCallTool(input.id, input.name, input.arguments);
  if (unwrap.isCallTool) {
    if (unwrap.outcome == meta::CallToolUnwrap::Outcome::misuse) {
      return refused(input.name, input.id, std::string(input.arguments), false,
                     toolErrorJsonForName("InvalidCallTool", unwrap.misuseMessage));
    }
    call.name = unwrap.innerName;
    call.arguments = unwrap.innerArguments;
  }
  const std::string_view name = call.name;  // as sent, for details, logs and events

  // 2. Name resolution.
  std::string resolved(name);
  if (!context.dispatcher.present && context.offer != nullptr) {
    if (auto exact = registry::resolveLooseToolName(*context.offer, name)) resolved = *exact;
  }

  // 3, 4. Round-wide restrictions.
  if (context.verifierLeadsRound && resolved != "Read") {
    send(context, call.id, name, "deny", "isolated_verifier", false);
    return refused(name, call.id, std::string(call.arguments), false,
                   toolErrorJsonForName(
                       "VerifierLeadsToolUnavailable",
                       refusalDetail(name, "' does not run in a verifier leads round: only Read "
                                           "does, and files cannot change")));
  }
  if (context.learningTurn && resolved != "Read" && resolved != "KgRecall" &&
      resolved != "KgContext" && resolved != "KgRemember") {
    send(context, call.id, name, "deny", "learning_turn", false);
    return refused(name, call.id, std::string(call.arguments), false,
                   toolErrorJsonForName(
                       "LearningTurnToolUnavailable",
                       refusalDetail(name,
                                     "' does not run in a learning turn: only Read, KgRecall, "
                                     "KgContext and KgRemember do, and the workspace stays as the "
                                     "check judged it")));
  }

  // 5. Arguments.
  auto checked = checkArgumentsJson(call.arguments, context.pathVariables);
  if (auto* refusal = std::get_if<RefusalText>(&checked)) {
    return refused(name, call.id, std::string(call.arguments), false, std::move(refusal->json));
  }
  std::string canonical = std::get<std::string>(std::move(checked));

  // 6. PreToolUse hooks.
  permissions::PermissionState* state = context.permissionState;
  if (state != nullptr && !state->preToolUseHooks.empty()) {
    hooks::PreToolUseResult hook =
        hooks::runPreToolUse(state->preToolUseHooks, resolved, canonical, context.cancel);
    if (hook.updatedInput) {
      auto again = checkArgumentsJson(*hook.updatedInput, context.pathVariables);
      if (auto* refusal = std::get_if<RefusalText>(&again)) {
        return refused(name, call.id, std::move(*hook.updatedInput), true,
                       std::move(refusal->json));
      }
      canonical = std::get<std::string>(std::move(again));
    }
    if (hook.blocked) {
      permissions::logDecision(context.requestId, name);
      send(context, call.id, name, "deny", "pre_tool_use_hook", false);
      return refused(name, call.id, std::move(canonical), true,
                     toolErrorJsonForName("PreToolUseBlocked",
                                          refusalDetail(name, "' blocked by PreToolUse hook")));
    }
  }

  // 7, 8. Effect class and decision (the hooks above ran once already).
  bool notOffered = false;
  effectClassOf(context, resolved, notOffered);
  permissions::Decision decision = permissions::Decision::allow;
  bool confirmRequired = false;
  if (state != nullptr) {
    decision = permissions::decideAfterHooks(*state, resolved, canonical);
    const permissions::ConfirmationHook& confirm = state->confirmationHook;
    if (confirm.present && confirm.function != nullptr &&
        confirm.function(confirm.context, call.id, resolved)) {
      confirmRequired = true;
      if (decision == permissions::Decision::allow) decision = permissions::Decision::ask;
    }
  }
  util::log::writeWithRequest(Level::info, kPermission, context.requestId, "tool=", name,
                              " decision=", permissions::decisionName(decision),
                              confirmRequired ? " (confirm required)" : "");

  // 9. Outcome.
  bool admitted = false;
  switch (decision) {
    case permissions::Decision::allow:
      send(context, call.id, name, "allow", "permission_chain", true);
      admitted = true;
      break;
    case permissions::Decision::deny: {
      util::log::writeWithRequest(Level::warn, kPermission, context.requestId, "DENY tool=", name,
                                  " input=", redactedArguments(call.arguments));
      std::string json =
          notOffered
              ? toolErrorJsonForName(
                    "UnknownTool",
                    refusalDetail(name, "' is not offered in this session; call only the tools "
                                        "this request lists"))
              : toolErrorJsonForName(
                    "PermissionDenied",
                    refusalDetail(name, "' denied by permission rule or permission mode"));
      send(context, call.id, name, "deny", "permission_chain", false);
      return refused(name, call.id, std::move(canonical), true, std::move(json));
    }
    case permissions::Decision::ask: {
      const std::expected<bool, Error> answer =
          permissions::resolveAsk(*state, resolved, canonical, confirmRequired);
      const bool userAllowed = answer.has_value() && *answer;
      util::log::writeWithRequest(Level::info, kPermission, context.requestId, "prompt tool=", name,
                                  " user_allowed=", userAllowed ? "true" : "false",
                                  " unanswered=", answer ? std::string_view("-") : errorName(answer.error()));
      if (userAllowed) {
        send(context, call.id, name, "ask", "user_prompt", true);
        admitted = true;
        break;
      }
      std::string json = answer ? userDeclinedError(name) : promptFailureError(answer.error(), name);
      send(context, call.id, name, "ask", "user_prompt", false);
      return refused(name, call.id, std::move(canonical), true, std::move(json));
    }
  }
  if (!admitted) varnell::panic("permission decision out of range");

  // 10. Command obligations.
  if (resolved == "Bash" && context.commandObligations != nullptr) {
    if (auto command = jsonscan::rawField(canonical, "command")) {
      permissions::markCommandObligations(*context.commandObligations, call.id, *command);
    }
  }

  // 11. The admitted call.
  PendingCall pending;
  pending.toolName = std::string(name);
  pending.callId = std::string(call.id);
  pending.arguments = std::move(canonical);
  pending.argumentsOwned = true;
  pending.state = PendingState::toRun;
  pending.keep = true;
  return pending;
}

}  // namespace varnell::tools::validate
