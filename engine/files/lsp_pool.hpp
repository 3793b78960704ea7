// The session's pool of language servers: one client per pair of server row
// and workspace root, started on first use and kept for the session, at most
// six at a time; a pair that could not be started is never tried again.
// Releasing the manager shuts every server down, so none outlives its
// session. Also the two lookups the pool's users share: a server's
// executable on PATH, and a path made absolute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/lsp_client.hpp"
#include "engine/files/lsp_servers.hpp"

namespace varnell::lsp {

// Servers a session runs at most (running and being started together).
inline constexpr std::size_t kMaxClients = 6;
// The session's waits for diagnostics before and after an edit.
inline constexpr std::uint64_t kBaselineWaitMs = 2000;
inline constexpr std::uint64_t kAfterEditWaitMs = 5000;
// Buffer sizes of the executable lookup: the pool's, and the outline's.
inline constexpr std::size_t kPoolPathBytes = 1024;
inline constexpr std::size_t kLookupPathBytes = 4096;

// The keys of the diagnostics a file had when its baseline was recorded.
struct DiagnosticBaseline {
  std::set<std::string, std::less<>> keys;
};

class Manager {
 public:
  Manager(std::string workspaceRoot, StopCheck stopCheck, std::uint64_t baselineWaitMs,
          std::uint64_t afterEditWaitMs);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The running client for (row, root), started and initialised when the
  // pair is new; null when the pair failed before, the limit is reached
  // (logged) or the start fails (the pair is then marked failed). The
  // client lives as long as the manager.
  Client* acquire(const ServerSpec& server, std::string_view root);
  void markFailed(std::string_view key);

  const std::string& workspaceRoot() const noexcept { return workspaceRoot_; }
  std::uint64_t baselineWaitMs() const noexcept { return baselineWaitMs_; }
  std::uint64_t afterEditWaitMs() const noexcept { return afterEditWaitMs_; }

  // Replaces the file's baseline.
  void storeBaseline(std::string_view path, DiagnosticBaseline baseline);
  // For each key, whether it is new: not in the file's baseline (every key
  // is new when the file has none).
  std::vector<bool> newKeys(std::string_view path, std::span<const std::string> keys);

  // The pool key: the row's name, a NUL byte, the root.
  static std::string poolKey(const ServerSpec& server, std::string_view root);

 private:
  std::string workspaceRoot_;
  StopCheck stopCheck_;
  std::uint64_t baselineWaitMs_;
  std::uint64_t afterEditWaitMs_;

  std::mutex lock_;
  std::map<std::string, std::unique_ptr<Client>, std::less<>> clients_;
  std::set<std::string, std::less<>> failedKeys_;
  std::size_t startsInProgress_ = 0;
  std::map<std::string, DiagnosticBaseline, std::less<>> baselines_;
};

// The first PATH entry (or the name itself, when it holds a "/") that is an
// executable non-directory; nothing when none is, or when the first one found
// does not fit bufferBytes with a terminating NUL.
std::optional<std::string> findExecutableOnPath(std::string_view name, std::size_t bufferBytes);

// The path joined to the current directory unless it starts with "/";
// nothing normalised; nothing when the result exceeds 1,024 bytes or the
// current directory cannot be read.
std::optional<std::string> absolutePath(std::string_view path);

}  // namespace varnell::lsp
