#include "engine/shell/shell_tools.hpp"

#include <mutex>

#include "engine/shell/jobs.hpp"
#include "engine/shell/results.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::shell {

void bindShellTools() {
  static std::once_flag once;
  std::call_once(once, [] {
    const tools::registry::HandlerBinding bindings[] = {
        {"KillShell", &jobs::runKillShell, nullptr},
        {"ReadArtifact", &results::runReadArtifact, nullptr},
    };
    tools::registry::bindHandlers(bindings);
  });
}

}  // namespace varnell::shell
