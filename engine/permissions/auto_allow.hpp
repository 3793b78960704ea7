// Bash commands allowed without asking even when no rule allows them: those
// that only read, and those that will certainly run inside the sandbox when
// the settings allow such commands automatically. The sandbox choice is the
// one the sandbox preparation uses for the actual run, so both agree.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/shell/sandbox.hpp"

namespace varnell::permissions {

enum class SandboxChoice : std::uint8_t {
  none = 0,         // run without sandbox
  unavailable = 1,  // a sandbox is required but bubblewrap is missing
  sandboxed = 2,    // run inside the platform sandbox
};

// "/usr/bin/bwrap", else "/bin/bwrap", is a regular file.
bool sandboxLauncherPresent() noexcept;

SandboxChoice sandboxChoice(const shell::sandbox::SandboxSettings* settings,
                            std::string_view command, bool disable,
                            bool launcherPresent = sandboxLauncherPresent()) noexcept;

// Read-only command lines ("bash readonly auto-allow: <command>" at DEBUG
// under "permission"), and, with auto_allow_bash_if_sandboxed, commands
// whose sandbox choice is sandboxed ("autoAllowBashIfSandboxed -> allow").
// A "dangerouslyDisableSandbox" member of literal true disables the sandbox
// for the call when the settings honour it.
bool autoAllowBash(const shell::sandbox::SandboxSettings* settings, std::string_view arguments,
                   bool launcherPresent = sandboxLauncherPresent());

}  // namespace varnell::permissions
