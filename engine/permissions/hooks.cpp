#include "engine/permissions/hooks.hpp"

#include <new>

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

PreToolUseResult runPreToolUse(std::span<const HookGroup>, std::string_view, std::string_view,
                               const std::atomic<std::uint8_t>*) {
  return {};
}

std::expected<std::optional<std::string>, Error> runPostToolUse(
    std::span<const HookGroup>, std::string_view, std::string_view, std::string_view,
    const std::atomic<std::uint8_t>*) {
  return std::optional<std::string>{};
}

}  // namespace varnell::hooks
