// Language-server diagnostics around a write: the baseline taken before the
// new content is shown to the server, and the "lspDiagnostics" member added
// to a writing tool's result. Both do nothing while the context has no
// language-server manager.
#pragma once

#include <string>
#include <string_view>

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files::edit {

void baselineDiagnostics(const tools::ToolContext& context, std::string_view path, std::string_view previous);

// Appends nothing, or the member ",\"lspDiagnostics\":..." to `result`.
// Allocation failure throws std::bad_alloc.
void collectDiagnostics(const tools::ToolContext& context, std::string& result, std::string_view path,
                        std::string_view content);

}  // namespace varnell::files::edit
