// The "# Environment" section (kernel section "quillmarks:env"): where and on
// what the agent runs, written from the session's facts and the machine's.
#pragma once

#include <string>
#include <string_view>

namespace varnell::prompt {

// The section text, each line ending with a line feed: working directory,
// whether it lies in a git repository (probing "<dir>/.git" upwards to the
// root; false for a root over 1050 bytes), platform, shell (from SHELL), OS
// version (uname), model and, for known model families, the knowledge cutoff.
// With `identityKept` one last line presents the agent itself.
std::string writeEnvironmentSection(std::string_view model, std::string_view workspaceRoot,
                                    bool identityKept);

// The operating system the program runs on, as uname names it, in lower case
// ("linux", "darwin"); "unknown" when uname fails. The value of the
// "{{platform}}" template variable as well.
std::string currentPlatform();

}  // namespace varnell::prompt
