#include "engine/base/platform_shell.hpp"

namespace core::shell {

const PlatformShell& platformShell() noexcept {
  // A function-local static: filled by its first reader under the
  // initialisation lock, then read freely.
  static const PlatformShell shell{"/bin/sh", ShellKind::sh};
  return shell;
}

std::string_view shellName(ShellKind kind) noexcept {
  switch (kind) {
    case ShellKind::sh:
      return "sh";
    case ShellKind::bash:
      return "bash";
    case ShellKind::powershell:
      return "powershell";
    case ShellKind::cmd:
      return "cmd";
  }
  return "sh";
}

}  // namespace core::shell
