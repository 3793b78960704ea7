#include "engine/shell/jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/platform_shell.hpp"
#include "engine/base/proc.hpp"
#include "engine/base/saturating.hpp"
#include "engine/base/temp_dir.hpp"
#include "engine/base/text.hpp"
#include "engine/base/toolchain.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/permissions/hooks.hpp"
#include "engine/shell/capture.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::shell::jobs {
namespace {

constexpr std::size_t kPromptTailBytes = 512;
constexpr std::uint64_t kTermToKillPauseMs = 200;
constexpr std::size_t kIdRandomBytes = 6;
constexpr std::string_view kJobsFolder = "/quillmarks-jobs";

// The path as a NUL-terminated C string in `buffer`; false when it is too
// long or holds a NUL byte (it would name another file).
bool toCPath(std::string_view path, std::array<char, kMaxSpoolPathBytes + 1>& buffer) noexcept {
  if (path.size() > kMaxSpoolPathBytes || path.find('\0') != std::string_view::npos) return false;
  std::copy(path.begin(), path.end(), buffer.begin());
  buffer[path.size()] = '\0';
  return true;
}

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

// Whether `pid` is still a child of this process (running or waiting to be
// reaped). A job whose process was reaped elsewhere no longer owns its
// group, which may belong to someone else by now.
bool isOwnChild(pid_t pid) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// unlink that counts a file already gone as removed.
bool unlinkCounted(std::string_view path) noexcept {
  std::array<char, kMaxSpoolPathBytes + 1> cpath;
  if (!toCPath(path, cpath)) return false;
  return ::unlink(cpath.data()) == 0 || errno == ENOENT;
}

std::string_view directoryOf(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The kill deadline a job carries, if any: its watch's or its Monitor's.
std::optional<std::uint64_t>& killDeadlineOf(BackgroundJob& job) noexcept {
  return job.monitor ? job.monitorState.killDeadlineMs : job.watchKillDeadlineMs;
}

// The spool files and the child of a spawn under way: removed and stopped
// unless the spawn went through.
class SpawnParts {
 public:
  SpawnParts() = default;
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
  ~SpawnParts() {
    if (committed_) {
      closeDescriptors();
      return;
    }
    if (pid > 1) {
      proc::killProcessGroup(pid);
      reapPid(pid);
    }
    closeDescriptors();
    // Only files this spawn created itself: never another job's.
    if (createdOut) (void)unlinkCounted(outPath);
    if (createdErr) (void)unlinkCounted(errPath);
  }
  void commit() noexcept { committed_ = true; }
  void closeDescriptors() noexcept {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    outFd = errFd = -1;
  }

  std::string outPath;
  std::string errPath;
  int outFd = -1;
  int errFd = -1;
  bool createdOut = false;
  bool createdErr = false;
  pid_t pid = 0;

 private:
  bool committed_ = false;
};

// Opens a spool file of a new job: write-only, exclusive, never through a
// link, close-on-exec (the child gets its own copy on 1 or 2).
std::expected<int, Error> openSpool(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return std::unexpected(errno == EEXIST ? Error::JobIdCollision : Error::OpenFailed);
}

std::unexpected<Error> unsafeSpoolDirectory(const std::string& path, std::string_view why) {
  util::log::error("job", "job spool directory ", path, " refused: ", why);
  return std::unexpected(Error::JobSpoolDirectoryUnsafe);
}

// Makes the per-user spool directory below `tempRoot` and checks it.
std::expected<std::string, Error> makeSpoolDirectory(std::string_view tempRoot) {
  const std::string parent = std::string(tempRoot) + std::string(kJobsFolder);
  std::string directory = parent + "/" + std::to_string(::getuid());
  if (directory.size() > fs::kPathBufferSize) {
    // Refused (and logged) by the directory maker.
    if (auto made = fs::mkdirParents(directory, 0700, false); !made) {
      return std::unexpected(made.error());
    }
    return std::unexpected(Error::PathTooLong);
  }
  if (auto made = fs::mkdirParents(tempRoot, 0700, false); !made) {
    return std::unexpected(made.error());
  }
  // The shared folder: every user of the machine keeps a directory of their
  // own in it, so one made here is opened up like "/tmp".
  if (::mkdir(parent.c_str(), 0700) == 0) {
    (void)::chmod(parent.c_str(), 01777);
  } else if (errno != EEXIST) {
    util::log::error("fs", "mkdir failed: ", parent, " errno=", errno);
    return std::unexpected(Error::MkdirFailed);
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    util::log::error("fs", "mkdir failed: ", directory, " errno=", errno);
    return std::unexpected(Error::MkdirFailed);
  }
  (void)::chmod(directory.c_str(), 0700);
  // In a shared temporary folder anyone may have been first: the directory
  // must be the user's own, private one, not a link to somewhere else.
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return unsafeSpoolDirectory(directory, "cannot be examined");
  if (S_ISLNK(st.st_mode)) return unsafeSpoolDirectory(directory, "a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafeSpoolDirectory(directory, "not a directory");
  if (st.st_uid != ::getuid()) return unsafeSpoolDirectory(directory, "owned by another user");
  if ((st.st_mode & 07777) != 0700) return unsafeSpoolDirectory(directory, "not mode 0700");
  return directory;
}

// Six random bytes as the twelve hexadecimal digits of a job id.
std::expected<JobId, Error> newJobId() {
  std::array<std::uint8_t, kIdRandomBytes> bytes{};
  if (!runtime::readUrandom(bytes)) {
    util::log::error("job", "randomBytes failed (entropy source unavailable)");
    return std::unexpected(Error::RandomFailed);
  }
  const std::string hex = text::lowerHex(bytes);
  JobId id{};
  std::copy(hex.begin(), hex.end(), id.begin());
  return id;
}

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

void BackgroundJob::removeSpoolFiles() noexcept {
  if (spoolFilesRemoved) return;
  const bool out = unlinkCounted(stdoutPath);
  const bool err = unlinkCounted(stderrPath);
  spoolFilesRemoved = out && err;
}

// ---------------------------------------------------------------------------
// The manager

JobManager::JobManager()
    : clock([] { return varnell::clock::monotonicMillis(); }),
      pause([](std::uint64_t ms) { varnell::clock::sleepMillis(ms); }),
      newId(&newJobId) {}

JobManager::~JobManager() { shutdown(); }

std::expected<std::unique_ptr<JobManager>, Error> JobManager::create() {
  const char* tmpdir = std::getenv("TMPDIR");
  return createIn(tmpdir != nullptr && *tmpdir != '\0' ? std::string_view(tmpdir) : "/tmp");
}

std::expected<std::unique_ptr<JobManager>, Error> JobManager::createIn(
    std::string_view tempRoot) {
  try {
    auto directory = makeSpoolDirectory(tempRoot);
    if (!directory) return std::unexpected(directory.error());
    auto manager = std::make_unique<JobManager>();
    manager->spoolDirectory_ = std::move(*directory);
    return manager;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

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

void JobManager::popLast() noexcept {
  if (jobs.empty()) return;
  const auto found = index_.find(jobs.back().id);
  if (found != index_.end() && found->second == jobs.size() - 1) index_.erase(found);
  jobs.pop_back();
}

BackgroundJob* JobManager::findById(std::string_view id) noexcept {
  if (id.size() != kJobIdBytes) return nullptr;
  JobId key;
  std::copy(id.begin(), id.end(), key.begin());
  const auto found = index_.find(key);
  if (found == index_.end() || found->second >= jobs.size()) return nullptr;
  return &jobs[found->second];
}

std::size_t JobManager::runningCount() {
  std::lock_guard lock(mutex);
  logJobExit(*this);
  return static_cast<std::size_t>(std::count_if(
      jobs.begin(), jobs.end(), [](const BackgroundJob& job) { return job.status == JobStatus::running; }));
}

std::expected<void, Error> JobManager::startWatch(std::string_view id, std::uint64_t timeLimitMs) {
  {
    std::lock_guard lock(mutex);
    BackgroundJob* job = findById(id);
    if (job == nullptr) return std::unexpected(Error::JobNotFound);
    if (!job->watched) return std::unexpected(Error::JobUnwatched);
    if (job->status != JobStatus::running) return {};
    job->timeLimitMs = timeLimitMs;
    job->timeLimitConfigured = true;
    job->stoppedByTimeLimit = false;
    job->watchKillDeadlineMs.reset();
    job->lastOutputSize = 0;
    job->lastOutputChangeMs = nowMs();
    job->inputWaitNotified = false;
  }
  wake_.notify_all();
  return {};
}

std::expected<void, Error> JobManager::killJob(std::string_view id) {
  pid_t pid = 0;
  {
    std::unique_lock lock(mutex);
    for (;;) {
      BackgroundJob* job = findById(id);
      if (job == nullptr) return std::unexpected(Error::JobNotFound);
      if (job->status != JobStatus::running) return {};
      if (!job->stopRequested) {
        job->stopRequested = true;
        pid = job->processGroup;
        break;
      }
      // Another stop of this job is under way: look again once it is done.
      lock.unlock();
      varnell::clock::sleepMillis(kStopRetryMs);
      lock.lock();
    }
  }
  if (isProcessGroupToSignal(pid)) {
    proc::killProcessGroup(pid);
    reapPid(pid);
  }
  std::lock_guard lock(mutex);
  if (BackgroundJob* job = findById(id)) {
    job->stopRequested = false;
    if (job->status == JobStatus::running) {
      job->status = JobStatus::killed;
      job->exitCode = -9;
      job->endMs = nowMs();
    }
  }
  return {};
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
  fs::UniqueFd fd(::open(cpath.data(), O_RDONLY | O_CLOEXEC));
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
    fs::UniqueFd fd(::open(cpath.data(), O_RDONLY | O_CLOEXEC));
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


// ---------------------------------------------------------------------------
// Spawning

std::vector<std::string> withDirectoryOnPath(std::vector<std::string> environment,
                                             std::string_view directory) {
  for (std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || std::string_view(entry).substr(0, equals) != "PATH") {
      continue;
    }
    if (equals + 1 != entry.size()) entry += ':';
    entry.append(directory);
    return environment;
  }
  environment.push_back("PATH=" + std::string(directory));
  return environment;
}

std::expected<BackgroundJob, Error> spawnJob(JobManager& manager, const SpawnRequest& request) {
  if (request.watched) {
    if (auto reaper = manager.ensureReaper(); !reaper) return std::unexpected(reaper.error());
  }
  try {
    auto id = manager.newId ? manager.newId() : newJobId();
    if (!id) return std::unexpected(id.error());
    const std::string_view idText(id->data(), id->size());
    {
      // A colliding id must never touch the spool files of the job that has it.
      std::lock_guard lock(manager.mutex);
      if (manager.findById(idText) != nullptr) return std::unexpected(Error::JobIdCollision);
    }

    SpawnParts parts;
    parts.outPath = manager.spoolDirectory_ + "/" + std::string(idText) + ".out";
    parts.errPath = manager.spoolDirectory_ + "/" + std::string(idText) + ".err";
    if (manager.spoolDirectory_.empty() || parts.outPath.size() > kMaxSpoolPathBytes ||
        parts.errPath.size() > kMaxSpoolPathBytes) {
      return std::unexpected(Error::OpenFailed);
    }
    auto out = openSpool(parts.outPath);
    if (!out) return std::unexpected(out.error());
    parts.outFd = *out;
    parts.createdOut = true;
    auto err = openSpool(parts.errPath);
    if (!err) return std::unexpected(err.error());
    parts.errFd = *err;
    parts.createdErr = true;

    const core::shell::PlatformShell& shell = core::shell::platformShell();
    const std::string wrapped = hooks::wrapCommandForShell(shell.kind, request.command);
    const proc::ArgvList argv = hooks::shellArgv(shell.path, shell.kind, wrapped);

    std::optional<std::vector<std::string>> environment;
    if (const auto& ripgrep = util::toolchain::findRipgrep()) {
      environment = withDirectoryOnPath(proc::copyEnviron(), directoryOf(ripgrep->path));
    }
    auto started = capture::startChild(argv.view(), parts.outFd, parts.errFd,
                                       request.workingDirectory, true,
                                       environment ? &*environment : nullptr);
    if (!started) {
      const Error e = started.error();
      return std::unexpected(e == Error::ChildChdirFailed || e == Error::ChildExecFailed
                                 ? e
                                 : Error::SpawnFailed);
    }
    parts.pid = *started;

    BackgroundJob job;
    job.startMs = manager.nowMs();
    const std::string_view kept =
        request.command.substr(0, text::utf8ValidPrefixLength(request.command, kCommandPreviewBytes));
    auto preview = text::dupeUtf8Lossy(kept);
    if (!preview) return std::unexpected(preview.error());
    job.command = std::move(*preview);
    job.id = *id;
    job.owner = request.owner;
    job.agentOwned = request.background ? 1 : 0;
    job.foreground = request.foreground;
    job.watched = request.watched;
    if (request.monitor) {
      job.monitor = true;
      job.description = request.monitor->description;
      job.monitorState = request.monitor->delivery;
    }
    job.stdoutPath = parts.outPath;
    job.stderrPath = parts.errPath;
    job.processGroup = parts.pid;
    BackgroundJob copy = job;

    {
      std::lock_guard lock(manager.mutex);
      if (manager.findById(idText) != nullptr) return std::unexpected(Error::JobIdCollision);
      manager.jobs.push_back(std::move(job));
      try {
        manager.index_.try_emplace(*id, manager.jobs.size() - 1);
      } catch (const std::bad_alloc&) {
        manager.popLast();
        return std::unexpected(Error::OutOfMemory);
      }
      parts.commit();
    }
    if (request.monitor && request.monitor->delivery.expiryLimitMs) manager.wake_.notify_all();
    util::log::info("job", "bg spawn id=", idText, " cmd=", copy.command);
    return copy;  // the engine's descriptors close with `parts`; the child keeps its own
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// The reaper

std::expected<void, Error> JobManager::ensureReaper() {
  std::lock_guard lock(mutex);
  if (reaperStarted_) return {};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return std::unexpected(Error::OutOfMemory);
  ::pthread_attr_setstacksize(&attributes, kReaperStackBytes);
  ::pthread_attr_setguardsize(&attributes, kReaperGuardBytes);
  const int created = ::pthread_create(&reaper_, &attributes, &JobManager::reaperMain, this);
  ::pthread_attr_destroy(&attributes);
  switch (created) {
    case 0:
      reaperStarted_ = true;
      return {};
    case EAGAIN:
      return std::unexpected(Error::SystemResources);
    case ENOMEM:
      return std::unexpected(Error::OutOfMemory);
    default:
      return std::unexpected(Error::Unexpected);
  }
}

void* JobManager::reaperMain(void* self) {
  static_cast<JobManager*>(self)->reaperLoop();
  return nullptr;
}

void JobManager::reaperLoop() {
  std::vector<ExpiredJob> expired;
  std::vector<ExpiredJob> batch;
  for (;;) {
    try {
      // 1-2. Jobs past their deadline get SIGTERM and a kill deadline.
      expired.clear();
      logLimitReached(*this, std::nullopt, nowMs(), expired);
      if (!expired.empty()) {
        for (const ExpiredJob& entry : expired) {
          if (isProcessGroupToSignal(entry.processGroup)) ::kill(-entry.processGroup, SIGTERM);
        }
        {
          std::lock_guard lock(mutex);
          const std::uint64_t deadline = nowMs() + kStopGraceMs;
          for (const ExpiredJob& entry : expired) {
            if (BackgroundJob* job = findById({entry.id.data(), entry.id.size()})) {
              killDeadlineOf(*job) = deadline;
            }
          }
        }
        wake_.notify_all();
      }
      // 3. Kill passes over the jobs whose grace has run out.
      do {
        batch.clear();
        {
          std::lock_guard lock(mutex);
          const std::uint64_t now = nowMs();
          for (BackgroundJob& job : jobs) {
            std::optional<std::uint64_t>& deadline = killDeadlineOf(job);
            if (!deadline || *deadline > now) continue;
            deadline.reset();
            batch.push_back(ExpiredJob{job.processGroup, job.id});
            if (batch.size() == kKillBatch) break;
          }
        }
        if (!batch.empty()) enforceTimeLimits(batch);
      } while (batch.size() == kKillBatch);
    } catch (const std::bad_alloc&) {
      // Nothing was lost: the next pass finds the same deadlines again.
    }

    // 4-5. Sleep until the next deadline, at most 250 ms at a time.
    std::unique_lock lock(mutex);
    if (stop_) break;
    std::optional<std::uint64_t> next;
    auto consider = [&next](std::uint64_t at) { next = next ? std::min(*next, at) : at; };
    for (BackgroundJob& job : jobs) {
      if (job.status != JobStatus::running) continue;
      if (const std::optional<std::uint64_t>& kill = killDeadlineOf(job)) {
        consider(*kill);
      } else if (!job.stopRequested) {
        if (!job.monitor && job.timeLimitConfigured && !job.stoppedByTimeLimit) {
          consider(saturatingAdd(job.startMs, job.timeLimitMs));
        } else if (job.monitor && job.monitorState.expiryLimitMs && !job.monitorState.ended) {
          consider(saturatingAdd(job.startMs, *job.monitorState.expiryLimitMs));
        }
      }
    }
    if (!next) {
      wake_.wait(lock);
    } else {
      const std::uint64_t now = nowMs();
      if (*next > now) {
        const std::uint64_t wait = std::min(*next - now, kReaperWaitStepMs);
        wake_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::milliseconds(wait));
      }
    }
    if (stop_) break;
  }
}

void JobManager::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  {
    std::lock_guard lock(mutex);
    stop_ = true;
  }
  wake_.notify_all();
  if (reaperStarted_) {
    ::pthread_join(reaper_, nullptr);
    reaperStarted_ = false;
  }
  // Nobody else uses the manager any more: no lock from here on.
  for (BackgroundJob& job : jobs) {
    if (job.status != JobStatus::running || !isProcessGroupToSignal(job.processGroup)) continue;
    if (!isOwnChild(job.processGroup)) continue;
    proc::killProcessGroup(job.processGroup);
    reapPid(job.processGroup);
  }
  for (BackgroundJob& job : jobs) job.removeSpoolFiles();
  index_.clear();
  jobs.clear();
}

// ---------------------------------------------------------------------------
// KillShell

std::expected<std::string, Error> runKillShell(tools::ToolOutcome&, tools::ToolContext& context,
                                               std::string_view arguments) {
  const std::optional<std::string_view> raw = jsonscan::rawFieldUnquoted(arguments, "job_id");
  if (!raw) return std::unexpected(Error::MissingJobId);
  const std::string_view id = *raw;
  JobManager* manager = context.jobManager;
  if (manager == nullptr) return std::unexpected(Error::JobsNotAvailable);
  {
    std::lock_guard lock(manager->mutex);
    const BackgroundJob* job = manager->findById(id);
    if (job == nullptr || job->owner != context.ownerIdentity) {
      return std::unexpected(Error::JobNotFound);
    }
  }
  if (auto killed = manager->killJob(id); !killed) return std::unexpected(killed.error());
  JobStatus status = JobStatus::running;
  std::optional<std::int32_t> exitCode;
  {
    std::lock_guard lock(manager->mutex);
    BackgroundJob* job = manager->findById(id);
    if (job == nullptr || job->owner != context.ownerIdentity) {
      return std::unexpected(Error::JobNotFound);
    }
    job->finalNotice = true;
    status = job->status;
    exitCode = job->exitCode;
  }
  try {
    std::string answer = "{\"job_id\":";
    json::appendQuoted(answer, id);
    answer += ",\"status\":\"";
    answer += statusName(status);
    answer += '"';
    if (exitCode) {
      answer += ",\"exit_code\":";
      answer += std::to_string(*exitCode);
    }
    answer += '}';
    return answer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::shell::jobs
