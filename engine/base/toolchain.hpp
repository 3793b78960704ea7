// Where the ripgrep executable is. The search runs once per process and its
// answer, including "not found", is kept for the life of the process: a
// ripgrep installed later is seen only after a restart.
//
// Only an absolute path naming an executable regular file is accepted, so a
// relative RG_BIN or PATH entry can never make a file inside the workspace
// (or wherever the current directory happens to be) the program that runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util::toolchain {

// Paths are held in 1024-byte buffers with their NUL, so at most 1023 bytes.
inline constexpr std::size_t kMaxPathBytes = 1023;

enum class RipgrepSource : std::uint8_t {
  Env = 0,            // RG_BIN
  Path = 1,           // a PATH entry
  ExecutableDir = 2,  // beside the running executable
  Fixed = 3,          // one of the fixed system locations
};

struct RipgrepLocation {
  std::string path;  // absolute, at most kMaxPathBytes bytes
  RipgrepSource source = RipgrepSource::Env;

  friend bool operator==(const RipgrepLocation&, const RipgrepLocation&) = default;
};

// The fixed locations, tried last and in this order.
inline constexpr std::string_view kFixedRipgrepLocations[] = {"/usr/bin/rg", "/usr/local/bin/rg"};

// What the search looks at.
struct Environment {
  std::optional<std::string> rgBin;           // RG_BIN
  std::optional<std::string> path;            // PATH
  std::optional<std::string> executablePath;  // the running executable
  std::span<const std::string_view> fixedLocations = kFixedRipgrepLocations;
};

// RG_BIN and PATH as the process sees them now, and hostExecutablePath().
Environment currentEnvironment();

// One uncached search; the first hit wins:
//  1. RG_BIN as it stands;
//  2. each non-empty PATH entry followed by "/rg";
//  3. "rg" in the folder of the executable path (none when the path holds
//     no "/");
//  4. the fixed locations.
// A candidate counts only when it is absolute, fits kMaxPathBytes and names
// an executable regular file; anything else is passed over and the search
// goes on. The candidate is never run.
std::optional<RipgrepLocation> discoverRipgrep(const Environment& env);

// The process-wide answer: the first call searches the current environment,
// every later call (from any thread) returns the same object.
const std::optional<RipgrepLocation>& findRipgrep();

// The running executable's path with symbolic links resolved (unresolved
// when resolving fails); nothing when it cannot be read or is longer than
// kMaxPathBytes.
std::optional<std::string> hostExecutablePath();

}  // namespace util::toolchain
