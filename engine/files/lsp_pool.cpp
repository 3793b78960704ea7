#include "engine/files/lsp_pool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "engine/base/log.hpp"

namespace varnell::lsp {
namespace {

constexpr std::string_view kScope = "lsp";
// The longest root whose "file://" form fits the 1,040-byte URI buffer.
constexpr std::size_t kMaxRootUriPath = 1033;
constexpr std::size_t kMaxCandidateBytes = 4095;

bool executableFile(const std::string& candidate) noexcept {
  struct stat status {};
  return ::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &status) == 0 &&
         !S_ISDIR(status.st_mode);
}

}  // namespace

Manager::Manager(std::string workspaceRoot, StopCheck stopCheck, std::uint64_t baselineWaitMs,
                 std::uint64_t afterEditWaitMs)
    : workspaceRoot_(std::move(workspaceRoot)),
      stopCheck_(stopCheck),
      baselineWaitMs_(baselineWaitMs),
      afterEditWaitMs_(afterEditWaitMs) {}

Manager::~Manager() {
  std::map<std::string, std::unique_ptr<Client>, std::less<>> clients;
  {
    std::lock_guard guard(lock_);
    clients.swap(clients_);
  }
  clients.clear();
}

std::string Manager::poolKey(const ServerSpec& server, std::string_view root) {
  std::string key(server.name);
  key += '\0';
  key += root;
  return key;
}

void Manager::markFailed(std::string_view key) {
  std::lock_guard guard(lock_);
  try {
    failedKeys_.emplace(key);
  } catch (const std::bad_alloc&) {
  }
}

Client* Manager::acquire(const ServerSpec& server, std::string_view root) {
  std::string key;
  try {
    key = poolKey(server, root);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  bool full = false;
  {
    std::lock_guard guard(lock_);
    if (failedKeys_.contains(key)) return nullptr;
    if (auto it = clients_.find(key); it != clients_.end()) return it->second.get();
    full = clients_.size() + startsInProgress_ >= kMaxClients;
    if (!full) ++startsInProgress_;
  }
  if (full) {
    util::log::warn(kScope, "client limit reached (", kMaxClients, "), skipping spawn for ", server.name);
    return nullptr;
  }
  Client* stored = nullptr;
  bool failed = true;
  try {
    std::optional<std::string> program = findExecutableOnPath(server.command, kPoolPathBytes);
    if (program && root.size() <= kMaxRootUriPath) {
      std::vector<std::string> argv{std::move(*program)};
      for (std::string_view argument : server.arguments) argv.emplace_back(argument);
      std::expected<std::unique_ptr<Client>, Error> client = Server::spawn(argv, (server.flag & 1) != 0, stopCheck_);
      if (client && (*client)->initialize(fileUri(root))) {
        failed = false;
        // A start race's loser is shut down after the lock is released.
        std::unique_ptr<Client> loser;
        {
          std::lock_guard guard(lock_);
          auto [it, inserted] = clients_.try_emplace(key);
          if (inserted) {
            it->second = std::move(*client);
          } else {
            loser = std::move(*client);
          }
          stored = it->second.get();
          --startsInProgress_;
        }
        return stored;
      }
    }
  } catch (const std::bad_alloc&) {
    // Marked failed unless only the map's copy of the key could not be made.
  }
  if (failed) markFailed(key);
  std::lock_guard guard(lock_);
  --startsInProgress_;
  return stored;
}

void Manager::storeBaseline(std::string_view path, DiagnosticBaseline baseline) {
  DiagnosticBaseline old;
  std::lock_guard guard(lock_);
  try {
    auto it = baselines_.find(path);
    if (it == baselines_.end()) it = baselines_.emplace(std::string(path), DiagnosticBaseline()).first;
    old = std::exchange(it->second, std::move(baseline));
  } catch (const std::bad_alloc&) {
  }
}

std::vector<bool> Manager::newKeys(std::string_view path, std::span<const std::string> keys) {
  std::vector<bool> fresh(keys.size(), true);
  std::lock_guard guard(lock_);
  const auto it = baselines_.find(path);
  if (it == baselines_.end()) return fresh;
  for (std::size_t i = 0; i < keys.size(); ++i) fresh[i] = !it->second.keys.contains(keys[i]);
  return fresh;
}

std::optional<std::string> findExecutableOnPath(std::string_view name, std::size_t bufferBytes) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  if (name.find('/') != std::string_view::npos) {
    candidates.emplace_back(name);
  } else if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view directory = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (directory.empty()) continue;
      std::string candidate(directory);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      candidates.push_back(std::move(candidate));
    }
  }
  for (std::string& candidate : candidates) {
    if (candidate.size() > kMaxCandidateBytes || !executableFile(candidate)) continue;
    if (candidate.size() + 1 > bufferBytes) return std::nullopt;
    return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    if (path.size() > kPathBytes) return std::nullopt;
    return std::string(path);
  }
  char cwd[kPathBytes - 1];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  std::string joined(cwd);
  joined += '/';
  joined += path;
  if (joined.size() > kPathBytes) return std::nullopt;
  return joined;
}

}  // namespace varnell::lsp
