#include "engine/permissions/auto_allow.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/permissions/arguments.hpp"
#include "engine/permissions/command_analysis.hpp"

namespace varnell::permissions {
namespace {

bool isRegularFile(const char* path) noexcept {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool sandboxLauncherPresent() noexcept {
  return isRegularFile("/usr/bin/bwrap") || isRegularFile("/bin/bwrap");
}

SandboxChoice sandboxChoice(const shell::sandbox::SandboxSettings* settings,
                            std::string_view command, bool disable,
                            bool launcherPresent) noexcept {
  if (settings == nullptr || !settings->enabled || disable) return SandboxChoice::none;
  if (!launcherPresent)
    return settings->required ? SandboxChoice::unavailable : SandboxChoice::none;
  constexpr std::string_view blanks = " \t";
  const std::string_view trimmed = text::trim(command, blanks);
  const std::string_view first = trimmed.substr(0, trimmed.find_first_of(blanks));
  const auto& excluded = settings->excluded_commands;
  if (std::find(excluded.begin(), excluded.end(), first) != excluded.end())
    return SandboxChoice::none;
  return SandboxChoice::sandboxed;
}

bool autoAllowBash(const shell::sandbox::SandboxSettings* settings, std::string_view arguments,
                   bool launcherPresent) {
  const auto command = commandArgument(arguments);
  if (!command) return false;
  if (command_analysis::isReadOnlyCommandLine(command_analysis::platformGrammar(), *command)) {
    util::log::debug("permission", "bash readonly auto-allow: ", *command);
    return true;
  }
  if (settings == nullptr || !settings->auto_allow_bash_if_sandboxed) return false;
  const bool disable = settings->allow_disable &&
                       jsonscan::rawField(arguments, "dangerouslyDisableSandbox") == "true";
  if (sandboxChoice(settings, *command, disable, launcherPresent) != SandboxChoice::sandboxed)
    return false;
  util::log::debug("permission", "autoAllowBashIfSandboxed -> allow");
  return true;
}

}  // namespace varnell::permissions
