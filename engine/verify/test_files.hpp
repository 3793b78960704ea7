// The workspace side of test evidence: which paths name test files, reading
// a file below a root with a size bound, and running git to capture its
// output.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::test_evidence {

// A file name (no directory) of a test file: longer than 4 bytes and
// beginning with "test_" or "test.", or containing "_test.", ".test.",
// ".spec." or "_spec.".
bool isTestFileNameOnly(std::string_view name) noexcept;

// A path naming a test file: its final component (after the last "/" or
// "\") passes isTestFileNameOnly or is "conftest.py", or a directory
// component (split at "/" and "\") is "tests", "test", "__tests__" or "spec".
// Byte-exact and case-sensitive.
bool isTestFileName(std::string_view path) noexcept;

inline constexpr std::uint64_t kMaxBoundedFileBytes = 262144;

struct BoundedFile {
  enum class Kind : std::uint8_t { content = 0, missing = 1, tooLarge = 2, unreadable = 3 };
  Kind kind = Kind::missing;
  std::string content;
};

// Reads root + "/" + relative without following a symbolic link at the
// end. Missing when it does not exist; unreadable when it cannot be opened
// or read or is not a regular file; too large above 262144 bytes.
BoundedFile readFileBounded(std::string_view root, std::string_view relative);

struct GitCapture {
  enum class Kind : std::uint8_t { output = 0, failed = 1, notRun = 2 };
  Kind kind = Kind::notRun;
  std::string output;  // standard output, at most the cap (kind output)
  bool capped = false; // standard output reached the cap
};

// Runs "/usr/bin/env git <arguments>" in `directory` with standard input
// from /dev/null, the engine's environment, a 10 s limit and standard error
// discarded, keeping at most `cap` bytes of standard output. Exit code 0
// gives the output, another code `failed`, a start failure or the time
// limit `notRun`. OutOfMemory, and Aborted once `cancel` is set.
std::expected<GitCapture, Error> runGitCapture(std::string_view directory,
                                               std::span<const std::string_view> arguments,
                                               const std::atomic<std::uint8_t>* cancel,
                                               std::uint64_t cap);

}  // namespace varnell::test_evidence
