#include "engine/base/toolchain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/base/fs.hpp"

namespace util::toolchain {
namespace {

std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An absolute path that fits, holds no NUL byte and names a regular file the
// process may execute (after following symbolic links).
bool isExecutableFile(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  char buffer[kMaxPathBytes + 1];
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  struct stat st {};
  if (::stat(buffer, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(buffer, X_OK) == 0;
}

std::optional<RipgrepLocation> accept(std::string_view candidate, RipgrepSource source) {
  if (!isExecutableFile(candidate)) return std::nullopt;
  return RipgrepLocation{std::string(candidate), source};
}

std::optional<RipgrepLocation> fromPath(std::string_view path) {
  constexpr std::string_view kSuffix = "/rg";
  while (!path.empty()) {
    std::size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Empty and relative entries would name a file under the current
    // directory.
    if (entry.empty() || entry.front() != '/') continue;
    if (entry.size() + kSuffix.size() > kMaxPathBytes) continue;
    std::string candidate(entry);
    candidate.append(kSuffix);
    if (auto found = accept(candidate, RipgrepSource::Path)) return found;
  }
  return std::nullopt;
}

std::optional<RipgrepLocation> besideExecutable(std::string_view exe) {
  std::size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash + 1 + 2 > kMaxPathBytes) return std::nullopt;
  std::string candidate(exe.substr(0, slash + 1));
  candidate.append("rg");
  return accept(candidate, RipgrepSource::ExecutableDir);
}

// Published together: once g_cacheDone reads true (acquire), g_cached holds
// the answer and is never written again.
std::atomic<bool> g_cacheDone{false};
std::mutex g_cacheMutex;
std::optional<RipgrepLocation> g_cached;

}  // namespace

Environment currentEnvironment() {
  Environment env;
  env.rgBin = envValue("RG_BIN");
  env.path = envValue("PATH");
  env.executablePath = hostExecutablePath();
  return env;
}

std::optional<RipgrepLocation> discoverRipgrep(const Environment& env) {
  if (env.rgBin) {
    if (auto found = accept(*env.rgBin, RipgrepSource::Env)) return found;
  }
  if (env.path) {
    if (auto found = fromPath(*env.path)) return found;
  }
  if (env.executablePath) {
    if (auto found = besideExecutable(*env.executablePath)) return found;
  }
  for (std::string_view fixed : env.fixedLocations) {
    if (auto found = accept(fixed, RipgrepSource::Fixed)) return found;
  }
  return std::nullopt;
}

const std::optional<RipgrepLocation>& findRipgrep() {
  if (g_cacheDone.load(std::memory_order_acquire)) return g_cached;
  std::lock_guard lock(g_cacheMutex);
  if (!g_cacheDone.load(std::memory_order_relaxed)) {
    g_cached = discoverRipgrep(currentEnvironment());
    g_cacheDone.store(true, std::memory_order_release);
  }
  return g_cached;
}

std::optional<std::string> hostExecutablePath() {
  std::optional<std::string> exe = varnell::fs::executablePath();
  if (!exe) return std::nullopt;
  if (exe->front() == '/') {
    char resolved[PATH_MAX];
    if (::realpath(exe->c_str(), resolved) != nullptr) exe = std::string(resolved);
  }
  if (exe->size() > kMaxPathBytes) return std::nullopt;
  return exe;
}

}  // namespace util::toolchain
