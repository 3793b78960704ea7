#include "engine/files/diagnostics.hpp"

#include "engine/tools/tool_context.hpp"

namespace varnell::files::edit {

// The language-server manager has no diagnostics to offer yet: with or
// without one, nothing is baselined or appended.
void baselineDiagnostics(const tools::ToolContext&, std::string_view, std::string_view) {}

void collectDiagnostics(const tools::ToolContext&, std::string&, std::string_view, std::string_view) {}

}  // namespace varnell::files::edit
