// The language servers the file tools know, and what every user of them
// agrees on before a server is asked anything: a file's server by its
// extension, the workspace root a server is started under (found from
// project markers, never outside a git work tree), document URIs and the
// shared "path not found" message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::lsp {

// One row of the constant server table.
struct ServerSpec {
  std::string_view name;     // named by "could not be started" reasons
  std::span<const std::string_view> extensions;  // with the leading dot, lower case
  std::string_view command;  // looked up on PATH; named by "not installed" reasons
  std::span<const std::string_view> arguments;
  std::span<const std::string_view> rootMarkers;
  // A directory holding one of these sends the root to the git work tree.
  std::span<const std::string_view> foreignMarkers;
  // Low bit: the server's first diagnostics publication per document is
  // stored but not counted.
  std::uint64_t flag = 0;
};

// The table, in lookup order.
std::span<const ServerSpec> serverTable() noexcept;

// Paths and roots are held to this many bytes.
inline constexpr std::size_t kPathBytes = 1024;
// Directories a git search or a marker walk checks at most.
inline constexpr int kWalkLimit = 64;

// True when the texts are equal with ASCII letters compared ignoring case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// The row whose extensions list the file's extension (compared ignoring
// ASCII case), or null.
const ServerSpec* languageForPath(std::string_view path) noexcept;

// True when directory + "/" + name exists (anything, links not followed
// further than the file system does for stat).
bool pathEntryExists(std::string_view directory, std::string_view name) noexcept;

// The nearest directory from `start` upwards (at most 64) that holds an
// entry named ".git".
std::optional<std::string> findGitRoot(std::string_view start);

struct WorkspaceRoot {
  const ServerSpec* server = nullptr;  // set when found
  std::string root;
  // 0 found; 1 no server row for the file; 2 no git work tree, or a root
  // longer than kPathBytes.
  int code = 0;
  bool found() const noexcept { return code == 0; }
};

// The root a server for `path` is started under. `sessionRoot` is the
// session's workspace root (may be empty): every file inside its git work
// tree uses that tree's top, even inside nested repositories.
WorkspaceRoot resolveWorkspaceRoot(std::string_view sessionRoot, std::string_view path);

// "file://" followed by the path, every byte outside the unreserved set and
// "/" percent-encoded, so that spaces and "%" survive the trip.
std::string fileUri(std::string_view path);
// The path a "file://" URI names, percent escapes decoded; other URIs are
// returned as they are.
std::string uriPath(std::string_view uri);

// Appends the text as a JSON string literal.
void appendJsonQuoted(std::string& out, std::string_view text);

}  // namespace varnell::lsp

namespace varnell::files {

// Leaves "path not found: '<path>' (用绝对路径或 ~/...?)" in the context's
// message slot; the caller then fails with PathNotFound.
void reportPathNotFound(tools::ToolContext& context, std::string_view path) noexcept;

}  // namespace varnell::files
