#include "engine/knowledge/markdown_import.hpp"

namespace varnell::lodestar::markdown_import {

void onFileWritten(const tools::ToolContext&, std::string_view, std::string_view) noexcept {}

}  // namespace varnell::lodestar::markdown_import
