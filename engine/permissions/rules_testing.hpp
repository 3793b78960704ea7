// Shared by the permission tests.
#pragma once

#include <string>
#include <string_view>

namespace varnell::permissions::testing {

// The arguments of a Bash call running `command` (written into the JSON
// text as it stands: escapes in it stay escapes).
inline std::string bashArguments(std::string_view command) {
  std::string args = R"({"command":")";
  args += command;
  args += "\"}";
  return args;
}

}  // namespace varnell::permissions::testing
