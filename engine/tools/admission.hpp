// Tool call admission: before any call of a round runs, it is unwrapped
// (CallTool), its name resolved, the round-wide restrictions applied, its
// arguments checked and canonicalised, the PreToolUse hooks run, its effect
// classified and the permission rules (and, when they say ask, the user)
// asked. The outcome is a pending call record: admitted with the canonical
// arguments it will run with, or refused with its tool error JSON ready.
// Admission never runs the tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/error.hpp"
#include "engine/permissions/effects.hpp"
#include "engine/permissions/permissions.hpp"
#include "engine/run/tool_dispatcher.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::tools::validate {

// One permission decision as the run's event sink receives it; the sink adds
// the run identity.
struct DecisionObservation {
  std::string_view callId;
  std::string_view toolName;  // as sent, after CallTool unwrapping
  std::string_view decision;  // "allow", "deny" or "ask"
  std::string_view source;    // "isolated_verifier", "learning_turn", "pre_tool_use_hook",
                              // "permission_chain", "user_prompt"
  bool allowed = false;
};

struct AdmissionContext {
  run::ToolDispatcher dispatcher;
  const McpToolRegistry* mcpTools = nullptr;
  permissions::CommandObligations* commandObligations = nullptr;
  std::span<const effects::PathVariable> pathVariables;
  const std::atomic<std::uint8_t>* cancel = nullptr;
  permissions::PermissionState* permissionState = nullptr;
  std::function<void(const DecisionObservation&)> eventSink;
  std::string_view requestId;
  // What the name resolver may map a loosely written name to.
  const ToolOffer* offer = nullptr;
  bool learningTurn = false;
  bool verifierLeadsRound = false;
};

struct ToolCallInput {
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
};

// Admits or refuses one call. Both are successful results; admission
// itself has no failure of its own (allocation failure throws).
PendingCall checkToolCall(const AdmissionContext& context, const ToolCallInput& call);

// The canonical arguments, or a tool error JSON (the alternative holding a
// RefusalText) when they are not one well-formed object or name a key twice.
struct RefusalText {
  std::string json;
};
std::variant<std::string, RefusalText> checkArgumentsJson(
    std::string_view arguments, std::span<const effects::PathVariable> pathVariables);

// The refusal after a permission prompt that failed (PromptTimedOut, ...).
std::string promptFailureError(Error failure, std::string_view toolName);
// The refusal after the user declined.
std::string userDeclinedError(std::string_view toolName);

}  // namespace varnell::tools::validate
