#include "engine/permissions/arguments.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"

namespace varnell::permissions {
namespace {

using std::string_view;

std::optional<std::string> unescaped(string_view body) {
  try {
    return json::unescapeString(body);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// realpath(3) of the path, or the path itself when it is too long or does
// not resolve.
std::string realPathOrCopy(string_view path) {
  PathBuffer buffer;
  if (auto real = realPathBounded(path, buffer)) return std::string(*real);
  return std::string(path);
}

// Follows links: a dangling link does not exist.
bool exists(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isSymlink(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

string_view targetPathRaw(string_view arguments) noexcept {
  for (string_view key : {"file_path", "notebook_path", "path"}) {
    auto raw = jsonscan::rawField(arguments, key);
    if (raw && raw->size() >= 2 && raw->front() == '"') return raw->substr(1, raw->size() - 2);
  }
  return {};
}

std::optional<std::string> targetPath(string_view arguments) {
  string_view raw = targetPathRaw(arguments);
  if (raw.empty()) return std::nullopt;
  return unescaped(raw);
}

std::optional<std::string> commandArgument(string_view arguments) {
  auto body = jsonscan::rawStringField(arguments, "command");
  if (!body || body->empty()) return std::nullopt;
  return unescaped(*body);
}

std::optional<string_view> joinPath(PathBuffer& buffer, string_view base,
                                    string_view relative) noexcept {
  if (base.size() + 1 + relative.size() > buffer.size()) return std::nullopt;
  char* out = buffer.data();
  std::memcpy(out, base.data(), base.size());
  out[base.size()] = '/';
  std::memcpy(out + base.size() + 1, relative.data(), relative.size());
  return string_view(out, base.size() + 1 + relative.size());
}

std::optional<string_view> normalizeAbsolutePath(PathBuffer& buffer, string_view path) noexcept {
  if (path.empty() || path.size() > buffer.size() || path[0] != '/') return std::nullopt;
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == string_view::npos) end = path.size();
    string_view piece = path.substr(at, end - at);
    at = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      while (used > 0 && buffer[used - 1] != '/') --used;
      if (used > 0) --used;
      continue;
    }
    if (used + 1 + piece.size() > buffer.size()) return std::nullopt;
    buffer[used++] = '/';
    std::memcpy(buffer.data() + used, piece.data(), piece.size());
    used += piece.size();
  }
  if (used == 0) buffer[used++] = '/';
  return string_view(buffer.data(), used);
}

bool isUnderDir(string_view directory, string_view path) noexcept {
  if (directory.empty()) return false;
  PathBuffer buffer;
  auto dir = normalizeAbsolutePath(buffer, directory);
  if (!dir) return false;
  if (!path.starts_with(*dir)) return false;
  return path.size() == dir->size() || dir->back() == '/' || path[dir->size()] == '/';
}

std::optional<string_view> realPathBounded(string_view path, PathBuffer& buffer) noexcept {
  if (path.size() > 1023) return std::nullopt;
  char input[1024];
  std::memcpy(input, path.data(), path.size());
  input[path.size()] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(input, resolved) == nullptr) return std::nullopt;
  std::size_t n = std::strlen(resolved);
  if (n > buffer.size()) return std::nullopt;
  std::memcpy(buffer.data(), resolved, n);
  return string_view(buffer.data(), n);
}

bool MatchContext::isLexicallyInsideWorkingDirs(string_view path) const noexcept {
  if (path.empty()) return false;
  PathBuffer joined;
  std::optional<string_view> absolute;
  if (path[0] == '/') absolute = path;
  else if (path.size() >= 2 && path.starts_with("~/")) absolute = joinPath(joined, homeDirectory, path.substr(2));
  else absolute = joinPath(joined, workingDirectory, path);
  if (!absolute) return false;
  PathBuffer normal;
  auto normalised = normalizeAbsolutePath(normal, *absolute);
  if (!normalised) return false;
  if (isUnderDir(workingDirectory, *normalised)) return true;
  for (const std::string& extra : extraWorkingDirectories)
    if (isUnderDir(extra, *normalised)) return true;
  return false;
}

bool MatchContext::isInsideWorkingDirs(string_view path) const noexcept {
  if (path.empty() || workingDirectory.empty()) return false;
  if (!isLexicallyInsideWorkingDirs(path)) return false;
  PathBuffer buffer;
  auto real = realPathBounded(path, buffer);
  if (!real || *real == path) return true;
  return isLexicallyInsideWorkingDirs(*real);
}

bool isInsideMemoryDir(string_view memoryDirectory, string_view path) noexcept {
  if (memoryDirectory.empty() || path.empty()) return false;
  try {
    std::string canonical;
    const std::string target(path);
    if (path.size() <= 1023 && exists(target)) {
      canonical = realPathOrCopy(path);
    } else {
      std::size_t slash = path.rfind('/');
      if (slash == string_view::npos) return false;
      string_view parent = path.substr(0, slash);
      string_view last = path.substr(slash + 1);
      if (parent.empty() || last.empty()) return false;
      std::string realParent = realPathOrCopy(parent);
      if (realParent.size() > 1023 || !exists(realParent)) return false;
      canonical = realParent + "/" + std::string(last);
      if (canonical.size() <= 1023 && isSymlink(canonical)) return false;
    }
    const std::string memory = realPathOrCopy(memoryDirectory);
    return canonical == memory ||
           (canonical.size() > memory.size() && canonical.starts_with(memory) &&
            canonical[memory.size()] == '/');
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool readsCredentialStore(string_view command) noexcept {
  static constexpr std::array<string_view, 4> readers = {
      "find-generic-password", "find-internet-password", "dump-keychain", "secret-tool"};
  std::string copy;
  try {
    copy.reserve(command.size());
  } catch (const std::bad_alloc&) {
    return true;
  }
  for (char c : command)
    if (c != '"' && c != '\'' && c != '\\') copy.push_back(c);
  for (string_view r : readers)
    if (copy.find(r) != std::string::npos) return true;
  constexpr string_view delimiters = "\t\n\r &(),;<>[]{|}";
  string_view rest = copy;
  bool afterSecurity = false;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(delimiters);
    if (start == string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(delimiters);
    string_view word = rest.substr(0, end);
    rest.remove_prefix(end == string_view::npos ? rest.size() : end);
    if (afterSecurity) {
      afterSecurity = false;
      if (word.starts_with('$') || word.find('`') != string_view::npos ||
          word == "find-generic-password" || word == "find-internet-password" ||
          word == "dump-keychain" || word == "export")
        return true;
      continue;
    }
    std::size_t slash = word.rfind('/');
    afterSecurity = (slash == string_view::npos ? word : word.substr(slash + 1)) == "security";
  }
  return false;
}

}  // namespace varnell::permissions
