#include "engine/teams/teardown.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/proc.hpp"
#include "engine/teams/team_config.hpp"

namespace varnell::team {

namespace {

constexpr std::uint64_t kWorktreeRemoveTimeoutMs = 30000;
constexpr std::uint64_t kWorktreeRemoveOutputCap = 16u << 20;
constexpr std::uint32_t kRemoveTreeDepth = 64;
constexpr std::size_t kIdBytes = 24;

// A process id that kill(2) would read as a group or as "every process".
void checkPid(pid_t pid) {
  if (pid <= 0) panic("team: process teammate without a process id");
}

void removeWorktreeLogged(const ProcessMember& member) {
  if (member.worktreePath.empty()) return;
  auto removed = gitWorktreeRemove(member.worktreePath, member.repositoryPath);
  if (!removed) logRemoveWorktreeFailed(member.worktreePath, errorName(removed.error()));
}

// Removes the entry at `name` below `parentFd` (AT_FDCWD for a whole path)
// with everything in it. A directory is opened without following a link; a
// symbolic link, a file or anything that cannot be opened as a directory is
// unlinked. Failures are ignored.
void removeTreeAt(int parentFd, const char* name, std::uint32_t depth) {
  if (depth == 0) return;
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parentFd, name, 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  for (const std::string& child : names) removeTreeAt(::dirfd(dir), child.c_str(), depth - 1);
  ::closedir(dir);
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

bool hasDotDotComponent(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool matchesProcessEntry(const SessionTeamContext& context, const Member& member) {
  if (!member.leaseId || member.leaseId->size() != kIdBytes) return false;
  for (const ProcessMember& entry : context.processMembers) {
    if (entry.leadSessionId == context.sessionId && entry.name == member.name &&
        entry.leaseId == *member.leaseId) {
      return true;
    }
  }
  return false;
}

void waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool hasUntrackedProcessMembers(const SessionTeamContext& context) {
  if (!context.isLead || context.stateRoot.empty() || context.teamName.empty()) return false;
  auto path = configPath(context.stateRoot, context.teamName);
  if (!path) return true;
  auto config = TeamConfig::parse(*path);
  if (!config) return true;
  if (!config->leadSessionId || *config->leadSessionId != context.sessionId) return true;
  for (const Member& member : config->members) {
    if (member.backendType != kProcessBackend) continue;
    if (!matchesProcessEntry(context, member)) return true;
  }
  return false;
}

std::size_t stopMemberProcesses(SessionTeamContext& context) {
  auto& members = context.processMembers;
  std::size_t i = 0;
  while (i < members.size()) {
    checkPid(members[i].pid);
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(members[i].pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
      ++i;
      continue;
    }
    // Ended, or not ours to wait for: either way it is gone from the list.
    removeWorktreeLogged(members[i]);
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
  }
  return members.size();
}

std::expected<void, Error> gitWorktreeRemove(std::string_view worktreePath,
                                             std::string_view repositoryPath) {
  proc::ArgvList argv;
  argv.appendDupe("/usr/bin/env");
  argv.appendDupe("git");
  if (!repositoryPath.empty()) {
    argv.appendDupe("-C");
    argv.appendDupe(repositoryPath);
  }
  argv.appendDupe("worktree");
  argv.appendDupe("remove");
  argv.appendDupe("--force");
  argv.appendDupe(worktreePath);
  argv.appendNull();

  proc::logExec(argv.view(), kWorktreeRemoveTimeoutMs);
  proc::SpawnOptions options;
  options.timeout_ms = kWorktreeRemoveTimeoutMs;
  options.max_output_bytes = kWorktreeRemoveOutputCap;
  options.stdin_bytes = std::string_view();
  options.inherit_env = true;
  auto result = proc::spawn(argv.view(), options);
  if (!result) return std::unexpected(result.error());
  if (result->exit_code != 0) return std::unexpected(Error::WorktreeRemoveFailed);

  const std::string path(worktreePath);
  if (::access(path.c_str(), F_OK) == 0) return std::unexpected(Error::WorktreeStillExists);
  return {};
}

void logRemoveWorktreeFailed(std::string_view worktreePath, std::string_view errorName) {
  util::log::warn("swarm", "removeWorktree(", worktreePath, ") failed: ", errorName);
}

void deleteTeamDir(std::string_view stateRoot, std::string_view path) {
  if (stateRoot.empty() || path.empty()) return;
  if (path.find('\0') != std::string_view::npos) return;
  if (hasDotDotComponent(path)) return;
  while (!stateRoot.empty() && stateRoot.back() == '/') stateRoot.remove_suffix(1);
  std::string prefix(stateRoot);
  prefix += "/teams/";
  if (prefix.size() > kPathCapacity || path.size() > kPathCapacity) return;
  if (!path.starts_with(prefix)) return;
  // Exactly one team directory: never the teams folder, never deeper.
  if (!isPlainName(path.substr(prefix.size()))) return;
  const std::string target(path);
  removeTreeAt(AT_FDCWD, target.c_str(), kRemoveTreeDepth);
}

void teardownTeam(SessionTeamContext& context, const StopTiming& timing) {
  clearPendingSpawns(context);
  const bool untracked = hasUntrackedProcessMembers(context);

  if (!context.processMembers.empty()) {
    for (const ProcessMember& member : context.processMembers) {
      checkPid(member.pid);
      ::kill(member.pid, SIGTERM);
    }
    std::size_t remaining = stopMemberProcesses(context);
    for (std::uint32_t polls = 0; remaining != 0 && polls < timing.maxPolls; ++polls) {
      clock::sleepMillis(timing.pollMillis);
      remaining = stopMemberProcesses(context);
    }
    for (const ProcessMember& member : context.processMembers) {
      ::kill(member.pid, SIGKILL);
      waitBlocking(member.pid);
      removeWorktreeLogged(member);
    }
    context.processMembers.clear();
  }

  if (context.host) {
    context.host->shutdown();
    context.host.reset();
  }

  if (!untracked && context.isLead && !context.teamName.empty() && !context.stateRoot.empty()) {
    if (auto dir = teamDirPath(context.stateRoot, context.teamName)) {
      deleteTeamDir(context.stateRoot, *dir);
    }
  }

  context.teamName.clear();
  context.processMembers = {};
  clearPendingSpawns(context);
}

}  // namespace varnell::team
