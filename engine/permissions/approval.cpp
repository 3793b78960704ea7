// The approval of an ask: the session's own lists, then the host, then a
// question on the terminal.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "engine/base/log.hpp"
#include "engine/base/stderr_lock.hpp"
#include "engine/permissions/permissions.hpp"
#include "engine/permissions/settings_file.hpp"

namespace varnell::permissions {
namespace {

using std::string_view;

void writeLocked(string_view text) {
  const std::lock_guard lock(stderrLock());
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view promptRiskLevel(ToolCategory category) noexcept {
  switch (category) {
    case ToolCategory::read: return "LOW";
    case ToolCategory::write: return "MEDIUM";
    case ToolCategory::execute: return "HIGH";
  }
  return "LOW";
}

// Only a terminal is asked: standard input may be the host's link, where
// any byte that happens to be a "y" would approve.
std::expected<bool, Error> askTerminal(string_view toolName, string_view arguments) {
  if (::isatty(STDIN_FILENO) != 1) return std::unexpected(Error::PromptNobodyToAsk);
  std::string line = "\x1b[33m[Permission] ";
  line += toolName;
  line += " tool requires ";
  line += promptRiskLevel(toolCategory(toolName));
  line += " risk action\x1b[0m\n";
  writeLocked(line);
  line = "  Args: ";
  line += arguments;
  line += '\n';
  writeLocked(line);
  writeLocked("Allow? [y/N]: ");
  std::array<char, 10> answer{};
  ssize_t n = 0;
  do {
    n = ::read(STDIN_FILENO, answer.data(), answer.size());
  } while (n < 0 && errno == EINTR);
  return n > 0 && (answer[0] == 'y' || answer[0] == 'Y');
}

void rememberAllowAlways(PermissionContext& context, string_view toolName) {
  if (context.sessionLists != nullptr) context.sessionLists->addAllowed(toolName);
  if (!context.persistAllowAlways) return;
  const MatchContext& match = context.matchContext;
  if (match.homeDirectory.empty()) {
    util::log::warn("permission", "allow_always persist skipped: match_ctx.home empty (only session-scoped)");
    return;
  }
  if (auto path = settings::persistAllowRule(match.projectRoot, match.homeDirectory, toolName)) {
    settings::printPersistedNotice(*path);
  }
}

}  // namespace

std::expected<bool, Error> resolveAsk(PermissionContext& context, std::string_view toolName,
                                      std::string_view arguments, bool confirmRequired) {
  if (context.sessionLists != nullptr) {
    if (!confirmRequired && context.sessionLists->allows(toolName)) return true;
    if (context.sessionLists->denies(toolName)) return false;
  }
  const requests::AskHost& host = context.askHost;
  if (!host.present || host.function == nullptr) {
    if (context.forbidTerminalPrompt) return std::unexpected(Error::PromptNobodyToAsk);
    return askTerminal(toolName, arguments);
  }
  const requests::HostReply reply =
      host.function(host.context, context.requestIdentity, requests::HostRequest{toolName, arguments});
  Error fallback = Error::PromptRequestFailed;
  if (reply.failure) {
    switch (*reply.failure) {
      case requests::HostFailure::UiRequestTimedOut: return std::unexpected(Error::PromptTimedOut);
      case requests::HostFailure::UiRequestCancelled: return std::unexpected(Error::PromptCancelled);
      case requests::HostFailure::UiAnswerUnreadable: return std::unexpected(Error::PromptAnswerUnreadable);
      case requests::HostFailure::other: break;
    }
  }
  if (reply.delivery == requests::Delivery::cannotShow) return std::unexpected(Error::PromptUnrenderable);
  if (!reply.failure) {
    if (reply.delivery == requests::Delivery::answered && reply.answer.kind == requests::kPermissionAnswer) {
      switch (reply.answer.choice) {
        case requests::Choice::allowOnce:
          return true;
        case requests::Choice::allowAlways:
          rememberAllowAlways(context, toolName);
          return true;
        case requests::Choice::denyOnce:
          return false;
        case requests::Choice::denyAlways:
          if (context.sessionLists != nullptr) context.sessionLists->addDenied(toolName);
          return false;
      }
    }
    fallback = reply.delivery == requests::Delivery::answered ? Error::PromptAnswerUnreadable
                                                              : Error::PromptNobodyToAsk;
  }
  if (!context.forbidTerminalPrompt && ::isatty(STDIN_FILENO) == 1) return askTerminal(toolName, arguments);
  return std::unexpected(fallback);
}

}  // namespace varnell::permissions
