// The platform shell: the program that runs the command texts of shell jobs,
// hooks and the generic shell launcher. It is determined once per process
// and then read without a lock; on this platform it is always "/bin/sh" of
// kind sh.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::shell {

// How the shell is started and which preamble its commands get: sh and bash
// (a POSIX shell under MSYS) take "-c", powershell and cmd are the Windows
// shells (the bit of value 2 is set in their kind).
enum class ShellKind : std::uint8_t { sh = 0, bash = 1, powershell = 2, cmd = 3 };

struct PlatformShell {
  std::string_view path;
  ShellKind kind = ShellKind::sh;
};

// The cached platform shell.
const PlatformShell& platformShell() noexcept;

// "sh", "bash", "powershell", "cmd": the shell's name in messages.
std::string_view shellName(ShellKind kind) noexcept;

}  // namespace core::shell
