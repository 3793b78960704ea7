// The NotebookEdit tool: replaces, inserts or deletes one cell of a Jupyter
// notebook. The notebook is parsed (members kept in file order, number texts
// kept as written), changed in memory and written back whole in two-space
// indented form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::files::notebook {

// Notebooks above this are not read.
inline constexpr std::size_t kMaxNotebookBytes = 52428800;

std::expected<std::string, Error> runNotebookEdit(tools::ToolOutcome& outcome, tools::ToolContext& context,
                                                  std::string_view arguments);

}  // namespace varnell::files::notebook
