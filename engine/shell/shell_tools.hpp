// The shell tools' handlers in the built-in tool table.
#pragma once

namespace varnell::shell {

// Installs the handlers of KillShell and ReadArtifact into the built-in tool
// table (once per process; later calls change nothing).
void installToolHandlers();

}  // namespace varnell::shell
