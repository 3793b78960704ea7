// Facts about a tool call that the rule matcher does not give: its target
// path or command, whether a path lies inside the working directories or
// the memory directory, and whether a shell command reads the credential
// store. All of them read the raw arguments text and never fail: missing or
// malformed input gives no path, no command or false.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnell::permissions {

// Path texts of 1024 bytes at most fit the buffers below.
using PathBuffer = std::array<char, 1024>;

struct MatchContext {
  std::string workingDirectory;
  std::string projectRoot;
  std::string homeDirectory;
  std::vector<std::string> extraWorkingDirectories;

  // The path made absolute (against the home directory for "~/", else the
  // working directory), normalised, and under the working directory or an
  // extra one. Empty paths and results that do not fit are outside.
  bool isLexicallyInsideWorkingDirs(std::string_view path) const noexcept;
  // The lexical test, then the same test on the resolved path, so that a
  // link inside pointing outside is outside. A path that does not resolve
  // (not created yet) counts as inside when it is lexically inside.
  bool isInsideWorkingDirs(std::string_view path) const noexcept;
};

// The raw text (escapes untouched) of the first of "file_path",
// "notebook_path" and "path" that holds a string; empty when none does.
std::string_view targetPathRaw(std::string_view arguments) noexcept;
// The same, unescaped.
std::optional<std::string> targetPath(std::string_view arguments);
// The "command" member unescaped; none when missing, not a string or empty.
std::optional<std::string> commandArgument(std::string_view arguments);

// base + "/" + relative, or "/" + relative for an empty base; none over 1024
// bytes.
std::optional<std::string_view> joinPath(PathBuffer& buffer, std::string_view base,
                                         std::string_view relative) noexcept;
// "." and ".." components and repeated separators removed; the path must be
// absolute and 1024 bytes at most. '/a//b/./c/../d/' gives '/a/b/d'.
std::optional<std::string_view> normalizeAbsolutePath(PathBuffer& buffer,
                                                      std::string_view path) noexcept;
// /work holds /work and /work/a, not /workshop; an empty directory nothing.
bool isUnderDir(std::string_view directory, std::string_view path) noexcept;
// realpath(3) of a path of 1023 bytes at most, when it fits the buffer.
std::optional<std::string_view> realPathBounded(std::string_view path,
                                                PathBuffer& buffer) noexcept;

// The path (or, when it does not exist yet, its resolved parent joined with
// its last component) lies in the resolved memory directory.
bool isInsideMemoryDir(std::string_view memoryDirectory, std::string_view path) noexcept;

// The command reads the system's credential store (always asked).
bool readsCredentialStore(std::string_view command) noexcept;

}  // namespace varnell::permissions
