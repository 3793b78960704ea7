// Test support for the tool-result store: staged artifacts and store fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/tools/spool.hpp"

namespace varnell::tools::artifacts::testing {

// Spools the bytes below the root and finishes the spool.
StagedArtifact stage(const std::string& root, std::string_view bytes);

// Whether anything (a link included) is at the path.
bool exists(const std::string& path);

// Puts one sparse file of `bytes` into the store's sha256 directory.
void fillStore(const std::string& root, std::uint64_t bytes);

}  // namespace varnell::tools::artifacts::testing
