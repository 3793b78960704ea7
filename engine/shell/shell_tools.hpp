// The shell tools' handlers in the built-in tool table.
#pragma once

namespace varnell::shell {

// Binds the handlers of KillShell and ReadArtifact to their rows of the
// built-in tool table (once per process; later calls change nothing).
void bindShellTools();

}  // namespace varnell::shell
