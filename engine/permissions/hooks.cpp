#include "engine/permissions/hooks.hpp"

#include <algorithm>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/permissions/rule_match.hpp"

namespace varnell::hooks {

std::string wrapCommandForShell(core::shell::ShellKind kind, std::string_view command) {
  std::string_view preamble;
  switch (kind) {
    case core::shell::ShellKind::sh:
      break;
    case core::shell::ShellKind::bash:
      preamble = "export PATH=\"/mingw64/bin:/usr/bin:$PATH\"; ";
      break;
    case core::shell::ShellKind::powershell:
      preamble =
          "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
          "$OutputEncoding=[System.Text.Encoding]::UTF8; ";
      break;
    case core::shell::ShellKind::cmd:
      preamble = "chcp 65001>nul & ";
      break;
  }
  std::string wrapped;
  wrapped.reserve(preamble.size() + command.size());
  wrapped.append(preamble);
  wrapped.append(command);
  return wrapped;
}

proc::ArgvList shellArgv(std::string_view path, core::shell::ShellKind kind,
                         std::string_view wrappedCommand) {
  proc::ArgvList argv;
  argv.appendDupe(path);
  switch (kind) {
    case core::shell::ShellKind::sh:
    case core::shell::ShellKind::bash:
      argv.appendDupe("-c");
      break;
    case core::shell::ShellKind::powershell:
      argv.appendDupe("-NoProfile");
      argv.appendDupe("-NonInteractive");
      argv.appendDupe("-Command");
      break;
    case core::shell::ShellKind::cmd:
      argv.appendDupe("/c");
      break;
  }
  argv.appendDupe(wrappedCommand);
  argv.appendNull();
  return argv;
}

std::expected<proc::SpawnResult, Error> spawnShellCommand(
    std::string_view command, const std::atomic<std::uint8_t>* cancel, std::uint64_t timeoutMs,
    const proc::ProgressFn& progress, std::uint64_t outputCap,
    std::optional<std::string_view> workingDirectory) {
  proc::ArgvList argv;
  try {
    const core::shell::PlatformShell& shell = core::shell::platformShell();
    argv = shellArgv(shell.path, shell.kind, wrapCommandForShell(shell.kind, command));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);  // nothing was started
  }
  proc::CancelFn cancelled;
  if (cancel != nullptr) {
    cancelled = [cancel] { return (cancel->load(std::memory_order_relaxed) & 1U) != 0; };
  }
  return proc::runCollect(argv.view(), cancelled, timeoutMs, progress, outputCap,
                          workingDirectory);
}

namespace {

using std::string_view;
constexpr string_view kScope = "hook";

string_view trimBlanks(string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::uint32_t effectiveTimeout(const HookGroup& group, std::size_t index) noexcept {
  if (index >= group.timeouts.size() || group.timeouts[index] == 0) return kDefaultHookTimeoutMs;
  return group.timeouts[index];
}

// Where the value of the first `"key":` in the output begins, blanks
// skipped.
std::optional<std::size_t> valueStart(string_view out, string_view key) {
  std::string needle = "\"";
  needle += key;
  needle += "\":";
  const std::size_t at = out.find(needle);
  if (at == string_view::npos) return std::nullopt;
  std::size_t i = at + needle.size();
  while (i < out.size() && isSpace(out[i])) ++i;
  return i;
}

// The raw body of a string value, up to the next quote not preceded by a
// backslash.
std::optional<string_view> rawStringValue(string_view out, string_view key) {
  const auto start = valueStart(out, key);
  if (!start || *start >= out.size() || out[*start] != '"') return std::nullopt;
  for (std::size_t i = *start + 1; i < out.size(); ++i) {
    if (out[i] == '"' && out[i - 1] != '\\') return out.substr(*start + 1, i - *start - 1);
  }
  return std::nullopt;
}

std::optional<std::string> unescapedValue(string_view out, string_view key) {
  const auto raw = rawStringValue(out, key);
  if (!raw) return std::nullopt;
  // A body that is not a well-formed JSON string counts as absent.
  std::string quoted = "{\"v\":\"";
  quoted += *raw;
  quoted += "\"}";
  const permissions::StringArgument value = permissions::stringArgument(quoted, "v");
  if (value.failed || !value.value) return std::nullopt;
  return value.value;
}

std::optional<std::string> objectValue(string_view out, string_view key) {
  const auto start = valueStart(out, key);
  if (!start || *start >= out.size() || out[*start] != '{') return std::nullopt;
  const auto object = jsonscan::rawValueAt(out, *start);
  if (!object) return std::nullopt;
  return std::string(*object);
}

// Adds a hook's context to the joined text, a line feed between two.
void appendContext(std::optional<std::string>& joined, std::optional<std::string>&& context) {
  if (!context) return;
  if (!joined) {
    joined = std::move(context);
    return;
  }
  *joined += '\n';
  *joined += *context;
}

string_view trimSpace(string_view text) noexcept {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Appends as much of `text` as keeps `buffer` at or under `cap` bytes,
// without splitting a UTF-8 sequence.
void appendCapped(std::string& buffer, string_view text, std::size_t cap) {
  if (buffer.size() >= cap) return;
  std::size_t take = std::min(text.size(), cap - buffer.size());
  if (take < text.size()) {
    while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0U) == 0x80U) --take;
  }
  buffer.append(text.substr(0, take));
}

template <typename Visit>
void forEachHook(std::span<const HookGroup> groups, std::string_view toolName, Visit&& visit) {
  for (const HookGroup& group : groups) {
    if (!toolName.empty() && !matchesTool(group.matcher, toolName)) continue;
    for (std::size_t i = 0; i < group.commands.size(); ++i) {
      if (!visit(group.commands[i], effectiveTimeout(group, i))) return;
    }
  }
}

}  // namespace

bool matchesTool(std::string_view matcher, std::string_view toolName) noexcept {
  matcher = trimBlanks(matcher);
  if (matcher.empty() || matcher == "*") return true;
  while (true) {
    const std::size_t bar = matcher.find('|');
    if (trimBlanks(matcher.substr(0, bar)) == toolName) return true;
    if (bar == string_view::npos) return false;
    matcher.remove_prefix(bar + 1);
  }
}

std::int64_t budgetDeadline(std::span<const HookGroup> groups, std::string_view toolName) {
  std::int64_t sum = 0;
  for (const HookGroup& group : groups) {
    if (!toolName.empty() && !matchesTool(group.matcher, toolName)) continue;
    for (std::size_t i = 0; i < group.commands.size(); ++i) sum += effectiveTimeout(group, i);
  }
  return static_cast<std::int64_t>(clock::monotonicMillis()) + std::max(sum, kMinimumEventBudgetMs);
}

std::int64_t remainingBudget(std::int64_t deadline, std::uint32_t timeoutMs) {
  const std::int64_t left = deadline - static_cast<std::int64_t>(clock::monotonicMillis());
  return std::min<std::int64_t>(timeoutMs, left);
}

HookVerdict runHookCommand(std::string_view command, std::string_view payload, std::uint32_t timeoutMs,
                           const std::atomic<std::uint8_t>* cancel, bool wantReason) {
  HookVerdict verdict;
  const core::shell::PlatformShell& shell = core::shell::platformShell();
  const proc::ArgvList argv = shellArgv(shell.path, shell.kind, wrapCommandForShell(shell.kind, command));
  proc::SpawnOptions options;
  options.timeout_ms = timeoutMs;
  options.max_output_bytes = kHookOutputCap;
  options.stdin_bytes = payload;
  options.capture_stderr = wantReason;
  options.keep_output_on_timeout = true;
  options.inherit_env = true;
  if (cancel != nullptr) {
    options.cancelled = [cancel] { return (cancel->load(std::memory_order_relaxed) & 1U) != 0; };
  }
  auto result = proc::spawn(argv.view(), options);
  if (!result) {
    if (result.error() == Error::OutOfMemory) throw std::bad_alloc();
    util::log::warn(kScope, "spawn failed, skipping hook: ", command);
    return verdict;
  }
  if (result->timed_out) {
    util::log::warn(kScope, "hook 超时 ", timeoutMs, "ms 被杀(保留部分输出判决): ", command);
  }
  const string_view out = result->stdout_bytes;
  const bool exitBlock = !result->timed_out && result->exit_code == 2;
  if (exitBlock) {
    verdict.blocked = true;
  } else if (auto decision = rawStringValue(out, "decision"); decision && (*decision == "block" || *decision == "deny")) {
    verdict.blocked = true;
  } else if (auto permission = rawStringValue(out, "permissionDecision"); permission && *permission == "deny") {
    verdict.blocked = true;
  }
  verdict.updatedInput = objectValue(out, "updatedInput");
  verdict.additionalContext = unescapedValue(out, "additionalContext");
  if (wantReason && verdict.blocked) {
    verdict.reason = unescapedValue(out, "reason");
    if (!verdict.reason && exitBlock) {
      const string_view err = trimSpace(result->stderr_bytes);
      if (!err.empty()) verdict.reason = std::string(err);
    }
  }
  return verdict;
}

std::string preToolUsePayload(std::string_view toolName, std::string_view toolInput) {
  std::string payload = "{\"hook_event_name\":\"PreToolUse\",\"tool_name\":";
  json::appendQuoted(payload, toolName);
  payload += ",\"tool_input\":";
  payload += toolInput;
  payload += '}';
  return payload;
}

std::string postToolUsePayload(std::string_view toolName, std::string_view toolInput,
                               std::string_view toolResponse) {
  std::string payload = "{\"hook_event_name\":\"PostToolUse\",\"tool_name\":";
  json::appendQuoted(payload, toolName);
  payload += ",\"tool_input\":";
  payload += toolInput;
  payload += ",\"tool_response\":";
  payload += toolResponse;
  payload += '}';
  return payload;
}

std::string preCompactPayload(std::string_view trigger, std::int64_t activeMessages, std::uint64_t tokens) {
  std::string payload = "{\"hook_event_name\":\"PreCompact\",\"trigger\":\"";
  payload += trigger;
  payload += "\",\"active_messages\":";
  payload += std::to_string(std::max<std::int64_t>(activeMessages, 0));
  payload += ",\"tokens\":";
  payload += std::to_string(tokens);
  payload += '}';
  return payload;
}

std::string postCompactPayload(std::string_view trigger, std::string_view summary) {
  std::string payload = "{\"hook_event_name\":\"PostCompact\",\"trigger\":";
  json::appendQuoted(payload, trigger);
  payload += ",\"summary\":";
  json::appendQuoted(payload, summary);
  payload += '}';
  return payload;
}

PreToolUseResult runPreToolUse(std::span<const HookGroup> groups, std::string_view toolName,
                               std::string_view toolInput, const std::atomic<std::uint8_t>* cancel) {
  PreToolUseResult result;
  if (groups.empty()) return result;
  std::string payload;
  try {
    payload = preToolUsePayload(toolName, toolInput);
  } catch (const std::bad_alloc&) {
    return result;
  }
  const std::int64_t deadline = budgetDeadline(groups, toolName);
  forEachHook(groups, toolName, [&](const std::string& command, std::uint32_t timeout) {
    const std::int64_t left = remainingBudget(deadline, timeout);
    if (left < 1) {
      util::log::warn(kScope, "PreToolUse total budget exhausted, skipping remaining hooks (tool=", toolName, ")");
      return false;
    }
    HookVerdict verdict = runHookCommand(command, payload, static_cast<std::uint32_t>(left), cancel, false);
    if (verdict.updatedInput) result.updatedInput = std::move(verdict.updatedInput);
    if (verdict.blocked) {
      util::log::warn(kScope, "PreToolUse blocked tool=", toolName, " by hook: ", command);
      result.blocked = true;
      return false;
    }
    return true;
  });
  return result;
}

std::expected<std::optional<std::string>, Error> runPostToolUse(
    std::span<const HookGroup> groups, std::string_view toolName, std::string_view arguments,
    std::string_view resultText, const std::atomic<std::uint8_t>* cancel) {
  if (groups.empty()) return std::optional<std::string>{};
  std::string payload;
  try {
    payload = postToolUsePayload(toolName, arguments, resultText);
  } catch (const std::bad_alloc&) {
    return std::optional<std::string>{};
  }
  std::optional<std::string> context;
  const std::int64_t deadline = budgetDeadline(groups, toolName);
  forEachHook(groups, toolName, [&](const std::string& command, std::uint32_t timeout) {
    const std::int64_t left = remainingBudget(deadline, timeout);
    if (left < 1) {
      util::log::warn(kScope, "PostToolUse total budget exhausted, skipping remaining hooks (tool=", toolName, ")");
      return false;
    }
    HookVerdict verdict = runHookCommand(command, payload, static_cast<std::uint32_t>(left), cancel, false);
    appendContext(context, std::move(verdict.additionalContext));
    if (verdict.blocked) {
      util::log::warn(kScope, "PostToolUse hook requested block (post-exec, advisory) tool=", toolName);
    }
    return true;
  });
  return context;
}

StopResult runStop(std::span<const HookGroup> groups, std::string_view payload,
                   const std::atomic<std::uint8_t>* cancel) {
  StopResult result;
  if (groups.empty()) return result;
  std::string feedback;
  const std::int64_t deadline = budgetDeadline(groups, {});
  forEachHook(groups, {}, [&](const std::string& command, std::uint32_t timeout) {
    const std::int64_t left = remainingBudget(deadline, timeout);
    if (left < 1) {
      util::log::warn(kScope, "Stop total budget exhausted, skipping remaining hooks");
      return false;
    }
    const HookVerdict verdict = runHookCommand(command, payload, static_cast<std::uint32_t>(left), cancel, true);
    if (verdict.blocked) {
      util::log::info(kScope, "Stop hook blocked the stop: ", command);
      result.blocked = true;
      if (verdict.reason) {
        if (!feedback.empty() && feedback.size() < kStopFeedbackCap) feedback += '\n';
        appendCapped(feedback, *verdict.reason, kStopFeedbackCap);
      }
    }
    return true;
  });
  if (!feedback.empty()) result.feedback = std::move(feedback);
  return result;
}

std::optional<std::string> runLifecycleHooks(std::span<const HookGroup> groups, std::string_view eventName,
                                             std::string_view payload) {
  if (groups.empty()) return std::nullopt;
  std::optional<std::string> joined;
  const std::int64_t deadline = budgetDeadline(groups, {});
  forEachHook(groups, {}, [&](const std::string& command, std::uint32_t timeout) {
    const std::int64_t left = remainingBudget(deadline, timeout);
    if (left < 1) {
      util::log::warn(kScope, eventName, " total budget exhausted, skipping remaining hooks");
      return false;
    }
    HookVerdict verdict = runHookCommand(command, payload, static_cast<std::uint32_t>(left), nullptr, false);
    appendContext(joined, std::move(verdict.additionalContext));
    if (verdict.blocked) {
      util::log::warn(kScope, eventName, " hook requested block (advisory, lifecycle hook does not gate)");
    }
    return true;
  });
  return joined;
}

}  // namespace varnell::hooks
