// The workspace's test files as they stand when a run starts, taken with git
// so that the test-integrity gate can tell later which of them the run
// weakened.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/gate_states.hpp"

namespace varnell::agent {

inline constexpr std::size_t kMaxBaselineTestFiles = 32;

// In `workspace`: the repository's top level and the workspace's prefix
// ("rev-parse --show-toplevel --show-prefix"), the HEAD commit (empty in a
// repository without commits) and the test files that already had changes
// ("status --porcelain=v1 -z -uall --no-renames -- <prefix or :/>"; deleted
// entries skipped), each read below the top level. Coverage no_git when the
// workspace is not in a repository, git_failed when git could not be run,
// failed or was aborted. A 33rd file, a status listing of 4 MiB or more, or
// a file too large or unreadable sets the overflow flag. Only OutOfMemory
// fails.
std::expected<gates::TestBaseline, Error> takeTestBaseline(
    std::string_view workspace, const std::atomic<std::uint8_t>* cancel);

}  // namespace varnell::agent
