#include "engine/loop/stop_hook_gate.hpp"

#include <new>

#include "engine/base/json_object_writer.hpp"
#include "engine/base/log.hpp"
#include "engine/loop/turn.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kScope = "agent";
constexpr std::string_view kStopReason = "end_turn";

// The first text block of the latest assistant message that has a non-empty
// one, cut to the payload's limit.
std::string latestAssistantText(const conversation::Conversation& conversation) {
  std::string text;
  conversation.read([&text](const std::vector<conversation::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != conversation::Role::assistant || it->blocks.empty()) continue;
      for (const content::Block& block : it->blocks) {
        if (block.kind() != content::BlockKind::text) continue;
        const std::string_view body = block.text();
        if (!body.empty()) {
          text.assign(body.substr(0, kStopPayloadMessageBytes));
          return;
        }
        break;  // only the first text block of a message counts
      }
    }
  });
  return text;
}

}  // namespace

std::string stopHookPayload(const conversation::Conversation& conversation,
                            std::string_view stopReason, bool stopHookActive) {
  const std::string lastMessage = latestAssistantText(conversation);
  std::string out;
  json::ObjectWriter w(out);
  w.text("hook_event_name", "Stop");
  w.text("stop_reason", stopReason);
  w.text("last_message", lastMessage);
  w.number("num_messages", conversation.size());
  w.boolean("stop_hook_active", stopHookActive);
  w.close();
  return out;
}

std::string stopHookFeedback(std::string_view feedback) {
  std::string text = "Stop hook feedback:\n";
  text += feedback.empty() ? std::string_view("Blocked by hook") : feedback;
  return text;
}

FinishStep runStopHookGate(TurnState& turn, const StopHookServices& services,
                           TurnResult& result) {
  const RunSettings& settings = *turn.context.settings;
  if (settings.gates.auxiliaryRun || !services.runStop) return FinishStep::proceed;
  LoopState& state = *turn.context.state;
  const FinishScope scope = finishScopeOf(turn);
  const std::string_view requestId = turn.context.identity.requestIdText();
  std::uint8_t& blocks = state.gates.checkGate.stopHookBlocks;
  try {
    const std::string payload =
        stopHookPayload(*scope.conversation, kStopReason, services.stopHookActive);
    const StopHookResult hooks = services.runStop(payload, settings.cancel);

    std::optional<std::uint8_t> stopCause = hooks.stopCause;
    if (!stopCause && settings.cancel.cancelled()) stopCause = settings.cancel.cause();
    if (stopCause) {
      finish_detail::closeAttempt(scope, FinishKind::final);
      finish_detail::stopRun(scope, result, stopForCancelCause(*stopCause));
      return FinishStep::ended;
    }
    if (!hooks.blocked) return FinishStep::proceed;
    if (blocks >= kStopHookBlockLimit) {
      util::log::writeWithRequest(util::log::Level::warn, kScope, requestId,
                                  "Stop hook asked to continue again; block budget ", "5",
                                  " spent, finishing");
      return FinishStep::proceed;
    }
    ++blocks;
    util::log::writeWithRequest(util::log::Level::info, kScope, requestId, "Stop hook block ",
                                blocks, "/", "5");
    const std::string feedback = stopHookFeedback(hooks.feedback);
    finish_detail::closeAttempt(scope, FinishKind::commentary);
    finish_detail::continueWith(scope, result, feedback, state.outputContinuation);
    return FinishStep::ended;
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
}

StopHookServices stopHookServicesFor(std::vector<hooks::HookGroup> stopGroups, bool stopHookActive) {
  StopHookServices services;
  services.stopHookActive = stopHookActive;
  if (stopGroups.empty()) return services;
  services.runStop = [groups = std::move(stopGroups)](std::string_view payload, const CancelView& cancel) {
    hooks::StopResult hooks = hooks::runStop(groups, payload, cancel.flag);
    StopHookResult result;
    result.blocked = hooks.blocked;
    if (hooks.feedback) result.feedback = std::move(*hooks.feedback);
    return result;
  };
  return services;
}

std::function<void(std::string_view stopReason)> advisoryStopHooks(
    std::vector<hooks::HookGroup> stopGroups, const conversation::Conversation& conversation) {
  if (stopGroups.empty()) return {};
  return [groups = std::move(stopGroups), &conversation](std::string_view stopReason) {
    const std::string payload = stopHookPayload(conversation, stopReason, false);
    (void)hooks::runLifecycleHooks(groups, "Stop", payload);
  };
}

}  // namespace varnell::agent
