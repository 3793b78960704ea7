// The file tools' handlers and describe hooks, bound into their rows of the
// built-in tool table.
#pragma once

namespace varnell::files {

// Binds the rows once per process; later calls do nothing.
void bindFileTools();

}  // namespace varnell::files
