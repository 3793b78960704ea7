#include "engine/files/bindings.hpp"

#include <mutex>

#include "engine/files/apply_patch.hpp"
#include "engine/files/edit.hpp"
#include "engine/files/notebook.hpp"
#include "engine/files/read.hpp"
#include "engine/files/write.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::files {

void bindFileTools() {
  static std::once_flag once;
  std::call_once(once, [] {
    const tools::registry::HandlerBinding bindings[] = {
        {"Read", &read::runRead, &read::describeRead},
        {"Write", &write::runWrite, &write::describe},
        {"Edit", &edit::runEdit, &edit::describe},
        {"ApplyPatch", &apply_patch::runApplyPatch, nullptr},
        {"NotebookEdit", &notebook::runNotebookEdit, nullptr},
    };
    tools::registry::bindHandlers(bindings);
  });
}

}  // namespace varnell::files
