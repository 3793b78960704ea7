#include "engine/shell/shell_tools.hpp"

#include <mutex>

#include "engine/shell/jobs.hpp"
#include "engine/shell/results.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::shell {

void installToolHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    tools::registry::installHandler("KillShell", &jobs::runKillShell);
    tools::registry::installHandler("ReadArtifact", &results::runReadArtifact);
  });
}

}  // namespace varnell::shell
