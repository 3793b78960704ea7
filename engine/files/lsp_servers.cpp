#include "engine/files/lsp_servers.hpp"

#include <sys/stat.h>

#include <array>
#include <new>

#include "engine/base/json.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::lsp {
namespace {

using Names = std::string_view;

constexpr std::array<Names, 1> kZigExtensions{".zig"};
constexpr std::array<Names, 2> kZigMarkers{"build.zig", "build.zig.zon"};
constexpr std::array<Names, 2> kPythonExtensions{".py", ".pyi"};
constexpr std::array<Names, 1> kStdio{"--stdio"};
constexpr std::array<Names, 5> kPythonMarkers{"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt",
                                              "pyrightconfig.json"};
constexpr std::array<Names, 6> kScriptExtensions{".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"};
constexpr std::array<Names, 3> kScriptMarkers{"tsconfig.json", "jsconfig.json", "package.json"};
constexpr std::array<Names, 2> kScriptForeign{"deno.json", "deno.jsonc"};
constexpr std::array<Names, 1> kGoExtensions{".go"};
constexpr std::array<Names, 2> kGoMarkers{"go.mod", "go.work"};
constexpr std::array<Names, 1> kRustExtensions{".rs"};
constexpr std::array<Names, 1> kRustMarkers{"Cargo.toml"};
constexpr std::array<Names, 6> kCExtensions{".c", ".h", ".cpp", ".cc", ".hpp", ".cxx"};
constexpr std::array<Names, 2> kClangdArguments{"--background-index", "--clang-tidy"};
constexpr std::array<Names, 5> kCMarkers{"compile_commands.json", "compile_flags.txt", ".clangd", "Makefile",
                                         "CMakeLists.txt"};

constexpr std::array<ServerSpec, 6> kServers{{
    {"zls", kZigExtensions, "zls", {}, kZigMarkers, {}, 0},
    {"pyright", kPythonExtensions, "pyright-langserver", kStdio, kPythonMarkers, {}, 0},
    {"typescript", kScriptExtensions, "typescript-language-server", kStdio, kScriptMarkers, kScriptForeign, 1},
    {"gopls", kGoExtensions, "gopls", {}, kGoMarkers, {}, 0},
    {"rust-analyzer", kRustExtensions, "rust-analyzer", {}, kRustMarkers, {}, 0},
    {"clangd", kCExtensions, "clangd", kClangdArguments, kCMarkers, {}, 0},
}};

std::string_view stripTrailingSlashes(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The parent of an already stripped, non-root directory; nothing when it
// has no "/" at all.
std::optional<std::string_view> parentOf(std::string_view directory) noexcept {
  const std::size_t slash = directory.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string_view("/");
  return directory.substr(0, slash);
}

// The file's parent directory with trailing slashes stripped ("/" when
// nothing is left); the path itself when it has no parent.
std::string_view parentDirectory(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? path : path.substr(0, slash);
  dir = stripTrailingSlashes(dir);
  return dir.empty() ? std::string_view("/") : dir;
}

bool anyMarker(std::string_view directory, std::span<const std::string_view> markers) noexcept {
  for (std::string_view marker : markers) {
    if (pathEntryExists(directory, marker)) return true;
  }
  return false;
}

bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::span<const ServerSpec> serverTable() noexcept { return kServers; }

const ServerSpec* languageForPath(std::string_view path) noexcept {
  path = stripTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view extension = name.substr(dot);
  for (const ServerSpec& row : kServers) {
    for (std::string_view listed : row.extensions) {
      if (equalsIgnoringCase(listed, extension)) return &row;
    }
  }
  return nullptr;
}

bool pathEntryExists(std::string_view directory, std::string_view name) noexcept {
  std::array<char, kPathBytes + 8> buffer{};
  if (directory.size() + 1 + name.size() + 1 > buffer.size()) return false;
  std::size_t n = directory.copy(buffer.data(), directory.size());
  buffer[n++] = '/';
  n += name.copy(buffer.data() + n, name.size());
  buffer[n] = '\0';
  struct stat status {};
  return ::lstat(buffer.data(), &status) == 0;
}

std::optional<std::string> findGitRoot(std::string_view start) {
  std::string_view directory = stripTrailingSlashes(start);
  if (directory.empty()) directory = "/";
  for (int checked = 0; checked < kWalkLimit; ++checked) {
    const std::string_view base = directory == "/" ? std::string_view() : directory;
    if (base.size() + 5 + 1 > kPathBytes + 8) return std::nullopt;
    if (pathEntryExists(base, ".git")) {
      if (directory.size() > kPathBytes) return std::nullopt;
      return std::string(directory);
    }
    if (directory == "/") return std::nullopt;
    const std::optional<std::string_view> parent = parentOf(directory);
    if (!parent) return std::nullopt;
    directory = *parent;
  }
  return std::nullopt;
}

WorkspaceRoot resolveWorkspaceRoot(std::string_view sessionRoot, std::string_view path) {
  WorkspaceRoot answer;
  answer.server = languageForPath(path);
  if (answer.server == nullptr) {
    answer.code = 1;
    return answer;
  }
  std::optional<std::string> git;
  if (!sessionRoot.empty()) {
    if (std::optional<std::string> top = findGitRoot(sessionRoot)) {
      const std::string_view stripped = stripTrailingSlashes(*top);
      if (path.starts_with(stripped) && (path.size() == stripped.size() || path[stripped.size()] == '/')) {
        git = std::move(top);
      }
    }
  }
  if (!git) git = findGitRoot(parentDirectory(path));
  if (!git) {
    answer.code = 2;
    return answer;
  }
  const std::string_view gitStripped = stripTrailingSlashes(*git);
  const ServerSpec& row = *answer.server;
  std::string_view directory = parentDirectory(path);
  std::string_view root = *git;
  for (int checked = 0; checked < kWalkLimit; ++checked) {
    if (anyMarker(directory, row.foreignMarkers)) break;
    if (anyMarker(directory, row.rootMarkers)) {
      if (directory.size() <= kPathBytes) root = directory;
      break;
    }
    if (directory == gitStripped || directory == "/") break;
    const std::optional<std::string_view> parent = parentOf(directory);
    if (!parent) break;
    directory = *parent;
  }
  if (root.size() > kPathBytes) {
    answer.code = 2;
    return answer;
  }
  answer.root = std::string(root);
  return answer;
}

std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == '/') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string uriPath(std::string_view uri) {
  if (uri.size() < 7 || !uri.starts_with("file://")) return std::string(uri);
  const std::string_view rest = uri.substr(7);
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

void appendJsonQuoted(std::string& out, std::string_view text) { json::appendQuoted(out, text); }

}  // namespace varnell::lsp

namespace varnell::files {

void reportPathNotFound(tools::ToolContext& context, std::string_view path) noexcept {
  try {
    std::string text = "path not found: '";
    text += path;
    text += "' (用绝对路径或 ~/...?)";
    context.errorDetail = std::move(text);
  } catch (const std::bad_alloc&) {
    context.errorDetail.reset();
  }
}

}  // namespace varnell::files
