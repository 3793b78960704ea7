// Broken invariants stop the process here: the message is written to standard
// error first, then the process aborts.
#pragma once

#include <string_view>

namespace varnell {

[[noreturn]] void panic(std::string_view message) noexcept;

}  // namespace varnell
