// The process's standard-error lock: the logger and the panic routine take it
// around every write to standard error so lines never interleave.
#pragma once

#include <mutex>

namespace varnell {

std::mutex& stderrLock() noexcept;

}  // namespace varnell
