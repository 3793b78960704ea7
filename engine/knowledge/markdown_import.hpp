// Keeps the knowledge graph's copy of the project's markdown files in step
// with what the writing tools write.
#pragma once

#include <string_view>

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::lodestar::markdown_import {

// Called after a writing tool wrote `content` to `path`. The graph import is
// not connected yet, so nothing is imported; the calling tool never sees a
// failure either way.
void onFileWritten(const tools::ToolContext& context, std::string_view path, std::string_view content) noexcept;

}  // namespace varnell::lodestar::markdown_import
