#include "engine/shell/jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"

namespace varnell::shell::jobs {
namespace {

constexpr std::size_t kPromptTailBytes = 512;
constexpr std::uint64_t kTermToKillPauseMs = 200;

// The path as a NUL-terminated C string in `buffer`; false when it is too
// long or holds a NUL byte (it would name another file).
bool toCPath(std::string_view path, std::array<char, kMaxSpoolPathBytes + 1>& buffer) noexcept {
  if (path.size() > kMaxSpoolPathBytes || path.find('\0') != std::string_view::npos) return false;
  std::copy(path.begin(), path.end(), buffer.begin());
  buffer[path.size()] = '\0';
  return true;
}

// A descriptor closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// True when start + limit is at or before now (no overflow).
bool deadlinePassed(std::uint64_t startMs, std::uint64_t limitMs, std::uint64_t nowMs) noexcept {
  return nowMs >= startMs && nowMs - startMs >= limitMs;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) noexcept {
  auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return lower(a) == lower(b); });
  return it != haystack.end();
}

bool isProcessGroupToSignal(pid_t group) noexcept { return group > 1; }

}  // namespace

std::string_view statusName(JobStatus status) noexcept {
  switch (status) {
    case JobStatus::running:
      return "running";
    case JobStatus::exited:
      return "exited";
    case JobStatus::killed:
      return "killed";
    case JobStatus::failed:
      return "failed";
  }
  return "failed";
}

JobManager::JobManager()
    : clock([] { return varnell::clock::monotonicMillis(); }),
      pause([](std::uint64_t ms) { varnell::clock::sleepMillis(ms); }) {}

std::uint64_t JobManager::nowMs() const { return clock ? clock() : 0; }

std::size_t JobManager::IdHash::operator()(const JobId& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(id.data(), id.size()));
}

BackgroundJob& JobManager::add(BackgroundJob job) {
  std::lock_guard lock(mutex);
  const JobId id = job.id;
  jobs.push_back(std::move(job));
  try {
    index_.try_emplace(id, jobs.size() - 1);
  } catch (...) {
    jobs.pop_back();
    throw;
  }
  return jobs.back();
}

BackgroundJob* JobManager::findById(std::string_view id) noexcept {
  if (id.size() != kJobIdBytes) return nullptr;
  JobId key;
  std::copy(id.begin(), id.end(), key.begin());
  const auto found = index_.find(key);
  if (found == index_.end() || found->second >= jobs.size()) return nullptr;
  return &jobs[found->second];
}

void JobManager::enforceTimeLimits(std::span<const ExpiredJob> list) {
  for (const ExpiredJob& entry : list) {
    if (isProcessGroupToSignal(entry.processGroup)) ::kill(-entry.processGroup, SIGKILL);
  }
  for (const ExpiredJob& entry : list) {
    reapPid(entry.processGroup);
  }
  const std::uint64_t now = nowMs();
  std::lock_guard lock(mutex);
  for (const ExpiredJob& entry : list) {
    BackgroundJob* job = findById({entry.id.data(), entry.id.size()});
    if (job == nullptr) continue;
    job->stopRequested = false;
    if (job->status == JobStatus::running) {
      job->status = JobStatus::killed;
      job->exitCode = -9;
      job->endMs = now;
    }
  }
}

void logJobExit(JobManager& manager) {
  for (BackgroundJob& job : manager.jobs) {
    // Without a process of its own there is nothing to ask; waitpid with 0 or
    // a negative id would reap some other child.
    if (job.status != JobStatus::running || job.stopRequested || job.processGroup <= 0) continue;
    int status = 0;
    const pid_t reaped = ::waitpid(job.processGroup, &status, WNOHANG);
    if (reaped == 0 || (reaped == -1 && errno == EINTR)) continue;
    // The process is gone, but when the wait failed (it is no longer our
    // child) or reported neither an exit nor a signal, how it ended is not
    // known: the job ends without an exit code rather than with a made-up 0.
    std::optional<std::int32_t> code;
    if (reaped == job.processGroup) {
      if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        code = -WTERMSIG(status);
      }
    }
    job.exitCode = code;
    job.status = code.value_or(0) >= 0 ? JobStatus::exited : JobStatus::killed;
    job.endMs = manager.nowMs();
    if (code) {
      util::log::info("job", "bg exit id=", job.idText(), " code=", *code, " status=",
                      statusName(job.status));
    } else {
      util::log::info("job", "bg exit id=", job.idText(), " code=unknown status=",
                      statusName(job.status));
    }
  }
}

void logLimitReached(JobManager& manager, const std::optional<OwnerIdentity>& owner,
                     std::uint64_t nowMs, std::vector<ExpiredJob>& list) {
  std::lock_guard lock(manager.mutex);
  logJobExit(manager);
  for (BackgroundJob& job : manager.jobs) {
    if (job.status != JobStatus::running || job.stopRequested) continue;
    if (owner && job.owner != *owner) continue;
    if (!job.monitor) {
      if (!job.timeLimitConfigured || job.stoppedByTimeLimit) continue;
      if (!deadlinePassed(job.startMs, job.timeLimitMs, nowMs)) continue;
    } else {
      const MonitorDelivery& state = job.monitorState;
      if (!state.expiryLimitMs || state.ended) continue;
      if (!deadlinePassed(job.startMs, *state.expiryLimitMs, nowMs)) continue;
    }
    try {
      list.push_back(ExpiredJob{job.processGroup, job.id});
    } catch (const std::bad_alloc&) {
      break;  // the jobs collected so far are still stopped
    }
    job.stopRequested = true;
    if (!job.monitor) {
      job.stoppedByTimeLimit = true;
      util::log::info("job", "bg time limit reached id=", job.idText());
    } else {
      job.monitorState.ended = true;
      job.monitorState.expired = true;
      util::log::info("job", "monitor timeout reached id=", job.idText());
    }
  }
}

void JobManager::expireTimeLimits(const OwnerIdentity& owner, std::uint64_t now) {
  std::vector<ExpiredJob> expired;
  logLimitReached(*this, owner, now, expired);
  if (expired.empty()) return;
  for (const ExpiredJob& entry : expired) {
    if (isProcessGroupToSignal(entry.processGroup)) ::kill(-entry.processGroup, SIGTERM);
  }
  if (pause) pause(kTermToKillPauseMs);
  enforceTimeLimits(expired);
}

void reapPid(pid_t pid) noexcept {
  if (!isProcessGroupToSignal(pid)) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

std::uint64_t spoolSize(std::string_view path) noexcept {
  std::array<char, kMaxSpoolPathBytes + 1> cpath;
  if (!toCPath(path, cpath)) return 0;
  Fd fd(::open(cpath.data(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool looksLikeInputPrompt(std::string_view path) noexcept {
  std::array<char, kMaxSpoolPathBytes + 1> cpath;
  if (!toCPath(path, cpath)) return false;
  std::array<char, kPromptTailBytes> tail;
  std::size_t filled = 0;
  {
    Fd fd(::open(cpath.data(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return false;
    const off_t from = size > static_cast<off_t>(kPromptTailBytes)
                           ? size - static_cast<off_t>(kPromptTailBytes)
                           : 0;
    if (::lseek(fd.get(), from, SEEK_SET) < 0) return false;
    while (filled < tail.size()) {
      const ssize_t n = ::read(fd.get(), tail.data() + filled, tail.size() - filled);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
  }
  std::string_view text(tail.data(), filled);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t lineStart = text.find_last_of("\r\n");
  const std::string_view line =
      lineStart == std::string_view::npos ? text : text.substr(lineStart + 1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
  constexpr std::array<std::string_view, 8> kPromptMarks = {
      "(y/n)", "[y/n]", "(yes/no)", "[yes/no]", "press enter", "press any key", "password:",
      "continue?"};
  for (std::string_view mark : kPromptMarks) {
    if (containsIgnoringCase(line, mark)) return true;
  }
  if (line.size() < 2) return false;
  return line.ends_with("? ") || line.ends_with(": ");
}

}  // namespace varnell::shell::jobs
