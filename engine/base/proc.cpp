#include "engine/base/proc.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

extern char** environ;

namespace varnell::proc {
namespace {

constexpr std::size_t kChunkBytes = 4096;
constexpr std::uint64_t kPollSliceMs = 100;
constexpr std::uint64_t kStatusWaitMs = 2000;
constexpr std::uint64_t kProgressEveryMs = 2000;
constexpr std::uint64_t kTerminateGraceMs = 50;
constexpr std::uint64_t kKillGraceMs = 200;
constexpr std::uint64_t kRetryPauseMs = 150;
constexpr std::size_t kMaxCwdBytes = 1024;
constexpr std::size_t kPreviewArgs = 8;
constexpr std::string_view kEllipsis = " ...";

thread_local std::optional<ChildFailure> tlsLastChildFailure;
// Descriptors the child marks close-on-exec one by one when close_range is
// refused: at most this many.
constexpr int kMaxDescriptorSweep = 65536;

// Sleeps the whole time, resuming after signals.
void pauseMillis(std::uint64_t millis) noexcept {
  timespec request{};
  request.tv_sec = static_cast<time_t>(millis / 1000);
  request.tv_nsec = static_cast<long>((millis % 1000) * 1000000);
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool open() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The started child: unless told otherwise, its group is stopped and the
// child reaped when this goes out of scope, so no path leaves it behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) noexcept : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (armed_) (void)stopAndReap();
  }

  std::optional<int> stopAndReap() noexcept {
    armed_ = false;
    terminateGroup(pid_);
    return reap(pid_);
  }
  std::optional<int> reapOnly() noexcept {
    armed_ = false;
    return reap(pid_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  pid_t pid_;
  bool armed_ = true;
};

std::int32_t exitCodeOf(std::optional<int> status) noexcept {
  if (!status) return kExitCodeUnknown;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return kExitCodeUnknown;
}

std::string_view programBaseName(std::span<const char* const> argv) noexcept {
  if (argv.empty() || argv[0] == nullptr) return "?";
  std::string_view path(argv[0]);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void closeIfOpen(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

std::expected<SpawnResult, Error> spawnChild(std::span<const char* const> argv,
                                             const SpawnOptions& options) {
  // Everything the child needs is built here, before the fork.
  std::vector<const char*> execArgv;
  execArgv.reserve(argv.size() + 1);
  for (const char* arg : argv) {
    if (arg == nullptr) break;
    execArgv.push_back(arg);
  }
  execArgv.push_back(nullptr);

  static const char* const kEmptyEnvironment[] = {nullptr};
  const char* const* envp =
      options.inherit_env ? static_cast<const char* const*>(environ) : kEmptyEnvironment;
  if (envp == nullptr) envp = kEmptyEnvironment;

  std::string cwdCopy;
  int cwdErrno = 0;
  if (options.cwd) {
    if (options.cwd->size() >= kMaxCwdBytes) {
      cwdErrno = ENAMETOOLONG;
    } else if (options.cwd->find('\0') != std::string_view::npos) {
      // chdir would silently take the part before the NUL.
      cwdErrno = EINVAL;
    } else {
      cwdCopy.assign(*options.cwd);
    }
  }
  const std::string_view program = programBaseName(argv);

  std::unique_lock lock(spawnLock());
  Fd stdoutRead, stdoutWrite, stderrRead, stderrWrite, stdinRead, stdinWrite, statusRead,
      statusWrite;
  auto adopt = [](std::optional<PipeEnds> ends, Fd& readEnd, Fd& writeEnd) {
    if (!ends) return false;
    readEnd = Fd(ends->read);
    writeEnd = Fd(ends->write);
    return true;
  };
  if (!adopt(pipeCloexec(), stdoutRead, stdoutWrite)) return std::unexpected(Error::PipeFailed);
  if (options.capture_stderr && !adopt(pipeCloexec(), stderrRead, stderrWrite)) {
    return std::unexpected(Error::PipeFailed);
  }
  if (options.stdin_bytes && !adopt(pipeCloexec(), stdinRead, stdinWrite)) {
    return std::unexpected(Error::PipeFailed);
  }
  if (!adopt(openStatusPipe(), statusRead, statusWrite)) return std::unexpected(Error::PipeFailed);

  ChildPlan plan;
  plan.argv = execArgv.data();
  plan.envp = envp;
  plan.cwd = options.cwd ? cwdCopy.c_str() : nullptr;
  plan.cwdErrno = cwdErrno;
  plan.stdinRead = stdinRead.get();
  plan.stdinWrite = stdinWrite.get();
  plan.stdoutRead = stdoutRead.get();
  plan.stdoutWrite = stdoutWrite.get();
  plan.stderrRead = stderrRead.get();
  plan.stderrWrite = stderrWrite.get();
  plan.statusRead = statusRead.get();
  plan.statusWrite = statusWrite.get();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::SpawnFailed);
  if (pid == 0) childStart(plan);

  const std::uint64_t start = clock::monotonicMillis();
  ChildGuard child(pid);
  stdoutWrite.reset();
  stderrWrite.reset();
  stdinRead.reset();
  statusWrite.reset();
  // The child does the same; whichever runs first wins. Done before any
  // signal goes to the group, so the group exists by then.
  ::setpgid(pid, pid);
  lock.unlock();

  const ExecStatus status = awaitExecStatus(statusRead.get());
  statusRead.reset();
  if (status.failed) {
    if (status.stage == kStageChdir || status.stage == kStageExec) {
      (void)child.reapOnly();  // the child exits right after its report
    } else {
      (void)child.stopAndReap();
    }
    tlsLastChildFailure = ChildFailure{static_cast<std::uint32_t>(status.childErrno),
                                       static_cast<std::uint8_t>(status.stage)};
    return std::unexpected(status.stage == kStageChdir ? Error::ChildChdirFailed
                                                       : Error::ChildExecFailed);
  }

  std::string_view pendingInput;
  if (stdinWrite.open()) {
    int flags = ::fcntl(stdinWrite.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stdinWrite.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(Error::PipeFailed);
    }
    pendingInput = *options.stdin_bytes;
    if (pendingInput.empty()) stdinWrite.reset();
  }

  std::string out;
  std::string err;
  std::uint64_t lastProgress = start;
  int idleWaitMs = 1;
  char chunk[kChunkBytes];

  for (;;) {
    if (!stdoutRead.open() && !stderrRead.open() && !stdinWrite.open()) {
      // Everything is at end of file. Look at the child without reaping it,
      // so that its process group cannot be reused before the strays still
      // in it are killed.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(Error::ReadError);
        continue;
      }
      if (info.si_pid == pid) {
        ::kill(-pid, SIGKILL);
        child.disarm();
        const std::optional<int> waitStatus = reap(pid);
        if (!waitStatus) return std::unexpected(Error::ReadError);
        SpawnResult result;
        result.stdout_bytes = std::move(out);
        result.stderr_bytes = std::move(err);
        result.exit_code = exitCodeOf(waitStatus);
        result.completed = true;
        return result;
      }
    }

    if (options.cancelled && options.cancelled()) return std::unexpected(Error::Aborted);

    const std::uint64_t now = clock::monotonicMillis();
    const std::uint64_t elapsed = now >= start ? now - start : 0;
    if (options.timeout_ms != 0 && elapsed >= options.timeout_ms) {
      const std::optional<int> waitStatus = child.stopAndReap();
      if (!options.keep_output_on_timeout) return std::unexpected(Error::Timeout);
      SpawnResult result;
      result.stdout_bytes = std::move(out);
      result.stderr_bytes = std::move(err);
      result.exit_code = exitCodeOf(waitStatus);
      result.timed_out = true;
      return result;
    }

    if (options.progress && now >= lastProgress && now - lastProgress >= kProgressEveryMs) {
      lastProgress = now;
      options.progress(elapsed, program);
    }

    pollfd fds[3];
    nfds_t count = 0;
    int outSlot = -1, errSlot = -1, inSlot = -1;
    if (stdoutRead.open()) {
      outSlot = static_cast<int>(count);
      fds[count++] = pollfd{stdoutRead.get(), POLLIN, 0};
    }
    if (stderrRead.open()) {
      errSlot = static_cast<int>(count);
      fds[count++] = pollfd{stderrRead.get(), POLLIN, 0};
    }
    if (stdinWrite.open()) {
      inSlot = static_cast<int>(count);
      fds[count++] = pollfd{stdinWrite.get(), POLLOUT, 0};
    }
    int waitMs = static_cast<int>(kPollSliceMs);
    if (count == 0) {
      // Only the child's exit is awaited: look again soon, then less often.
      waitMs = idleWaitMs;
      idleWaitMs = std::min(idleWaitMs * 2, static_cast<int>(kPollSliceMs));
    }
    if (::poll(fds, count, waitMs) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ReadError);
    }

    bool appended = false;
    auto drain = [&](int slot, Fd& fd, std::string& buffer) -> bool {
      if (slot < 0) return true;
      const short revents = fds[slot].revents;
      if (revents & POLLNVAL) return false;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) return errno == EINTR;
      if (n == 0) {
        fd.reset();
        return true;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      appended = true;
      return true;
    };
    if (!drain(outSlot, stdoutRead, out)) return std::unexpected(Error::ReadError);
    if (!drain(errSlot, stderrRead, err)) return std::unexpected(Error::ReadError);

    if (inSlot >= 0) {
      const short revents = fds[inSlot].revents;
      if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        stdinWrite.reset();
      } else if (revents & POLLOUT) {
        const std::size_t size = std::min(pendingInput.size(), kChunkBytes);
        const ssize_t n = ::write(stdinWrite.get(), pendingInput.data(), size);
        if (n > 0) {
          pendingInput.remove_prefix(static_cast<std::size_t>(n));
          if (pendingInput.empty()) stdinWrite.reset();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          stdinWrite.reset();
        }
      }
    }

    if (appended && out.size() + err.size() >= options.max_output_bytes) {
      const std::optional<int> waitStatus = child.stopAndReap();
      SpawnResult result;
      result.stdout_bytes = std::move(out);
      result.stderr_bytes = std::move(err);
      result.exit_code = exitCodeOf(waitStatus);
      return result;
    }
  }
}

bool retriedByRunCollect(Error error) noexcept {
  switch (error) {
    case Error::Timeout:
    case Error::OutOfMemory:
    case Error::Aborted:
    case Error::ChildChdirFailed:
    case Error::ChildExecFailed:
      return false;
    default:
      return true;
  }
}

}  // namespace

void ArgvList::appendDupe(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  pointers_.reserve(pointers_.size() + 1);
  storage_.push_back(std::move(copy));
  pointers_.push_back(storage_.back().get());
}

void ArgvList::appendNull() { pointers_.push_back(nullptr); }

std::mutex& spawnLock() noexcept {
  static std::mutex lock;
  return lock;
}

std::optional<ChildFailure> lastChildFailure() noexcept { return tlsLastChildFailure; }

std::optional<ChildFailure> takeLastChildFailure() noexcept {
  return std::exchange(tlsLastChildFailure, std::nullopt);
}

void clearLastChildFailure() noexcept { tlsLastChildFailure.reset(); }

void recordChildFailure(ChildFailure failure) noexcept { tlsLastChildFailure = failure; }

std::expected<SpawnResult, Error> spawn(std::span<const char* const> argv,
                                        const SpawnOptions& options) {
  tlsLastChildFailure.reset();
  try {
    return spawnChild(argv, options);
  } catch (const std::bad_alloc&) {
    // The child, if any, was stopped and reaped while unwinding.
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<SpawnResult, Error> runCollect(std::span<const char* const> argv,
                                             const std::atomic<bool>* cancelled,
                                             std::uint64_t timeoutMs, const ProgressFn& progress,
                                             std::uint64_t maxOutputBytes,
                                             std::optional<std::string_view> cwd) {
  CancelFn check;
  if (cancelled != nullptr) {
    check = [cancelled] { return cancelled->load(std::memory_order_relaxed); };
  }
  return runCollect(argv, check, timeoutMs, progress, maxOutputBytes, cwd);
}

std::expected<SpawnResult, Error> runCollect(std::span<const char* const> argv,
                                             const CancelFn& cancelled, std::uint64_t timeoutMs,
                                             const ProgressFn& progress,
                                             std::uint64_t maxOutputBytes,
                                             std::optional<std::string_view> cwd) {
  logExec(argv, timeoutMs);
  SpawnOptions options;
  options.timeout_ms = timeoutMs;
  options.max_output_bytes = maxOutputBytes;
  options.cancelled = cancelled;
  options.progress = progress;
  options.cwd = cwd;
  options.capture_stderr = true;
  options.keep_output_on_timeout = false;
  options.inherit_env = false;

  auto result = spawn(argv, options);
  if (!result && retriedByRunCollect(result.error())) {
    retryPause();
    result = spawn(argv, options);
  }
  if (result || !retriedByRunCollect(result.error())) return result;
  return std::unexpected(Error::SpawnError);
}

std::string_view formatArgvPreview(std::span<char, kPreviewBytes> buffer,
                                   std::span<const char* const> argv) noexcept {
  std::size_t pos = 0;
  std::size_t shown = 0;
  for (const char* arg : argv) {
    if (arg == nullptr) break;
    if (shown == kPreviewArgs) {
      if (pos <= kPreviewBytes - 5) {
        std::memcpy(buffer.data() + pos, kEllipsis.data(), kEllipsis.size());
        pos += kEllipsis.size();
      }
      break;
    }
    const std::size_t length = std::strlen(arg);
    const std::size_t separator = shown > 0 ? 1 : 0;
    if (length > kPreviewBytes - pos || separator > kPreviewBytes - pos - length) break;
    if (separator != 0) buffer[pos++] = ' ';
    std::memcpy(buffer.data() + pos, arg, length);
    pos += length;
    ++shown;
  }
  return {buffer.data(), pos};
}

void logExec(std::span<const char* const> argv, std::uint64_t timeoutMs) {
  char buffer[kPreviewBytes];
  const std::string_view preview = formatArgvPreview(buffer, argv);
  util::log::info("spawn", "exec argv=[", preview, "] timeout_ms=", timeoutMs);
}

namespace {
void checkGroupLeader(pid_t pid) noexcept {
  // kill(0, ...) and kill(-1, ...) would reach the engine's own group or
  // every process it may signal.
  if (pid <= 1) varnell::panic("proc: process group signal for an invalid pid");
}
}  // namespace

void killProcessGroup(pid_t pid) noexcept {
  checkGroupLeader(pid);
  ::kill(-pid, SIGTERM);
  pauseMillis(kKillGraceMs);
  ::kill(-pid, SIGKILL);
}

void killGroupAndReap(pid_t pid) noexcept {
  killProcessGroup(pid);
  (void)reap(pid);
}

void terminateGroup(pid_t pid) noexcept {
  checkGroupLeader(pid);
  ::kill(-pid, SIGTERM);
  pauseMillis(kTerminateGraceMs);
  ::kill(-pid, SIGKILL);
}

std::optional<int> reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

void retryPause() noexcept { pauseMillis(kRetryPauseMs); }

std::vector<std::string> copyEnviron() {
  std::vector<std::string> entries;
  if (environ == nullptr) return entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::optional<PipeEnds> pipeCloexec() noexcept {
  int fds[2] = {-1, -1};
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
#else
  if (::pipe(fds) != 0) return std::nullopt;
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    return std::nullopt;
  }
#endif
  return PipeEnds{fds[0], fds[1]};
}

std::optional<PipeEnds> openStatusPipe() noexcept {
  std::optional<PipeEnds> ends = pipeCloexec();
  if (!ends) return std::nullopt;
  for (int* end : {&ends->read, &ends->write}) {
    if (*end > 2) continue;
    const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int saved = errno;
      ::close(ends->read);
      ::close(ends->write);
      errno = saved;
      return std::nullopt;
    }
    ::close(*end);
    *end = moved;
  }
  return ends;
}

ExecStatus awaitExecStatus(int statusReadFd) noexcept {
  unsigned char record[8];
  std::size_t got = 0;
  const std::uint64_t start = clock::monotonicMillis();
  for (;;) {
    const std::uint64_t now = clock::monotonicMillis();
    const std::uint64_t elapsed = now >= start ? now - start : 0;
    if (elapsed >= kStatusWaitMs) break;
    pollfd pfd{statusReadFd, POLLIN, 0};
    const int ready =
        ::poll(&pfd, 1, static_cast<int>(std::min(kPollSliceMs, kStatusWaitMs - elapsed)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(statusReadFd, record + got, sizeof record - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof record) break;
  }

  ExecStatus status;
  if (got == 0) return status;
  status.failed = true;
  if (got < sizeof record) {
    status.stage = kStageExec;
    status.childErrno = 0;
    return status;
  }
  status.stage = record[0];
  std::uint32_t err = 0;
  std::memcpy(&err, record + 4, 4);
  status.childErrno = static_cast<std::int32_t>(err);
  return status;
}

int childSetupStdio(int stdinFd, int stdoutFd, int stderrFd) noexcept {
  // Every descriptor here is close-on-exec, so a low one left behind by the
  // move is gone once the program starts.
  int source[3] = {stdinFd, stdoutFd, stderrFd};
  for (int i = 0; i < 3; ++i) {
    const int fd = source[i];
    if (fd < 0 || fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    for (int& other : source) {
      if (other == fd) other = moved;
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (source[target] < 0) continue;
    while (::dup2(source[target], target) < 0) {
      if (errno != EINTR) return errno;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (source[i] <= 2) continue;
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || source[j] == source[i];
    if (!seen) ::close(source[i]);
  }
  return 0;
}

void childStart(const ChildPlan& plan) noexcept {
  ::setpgid(0, 0);
  closeIfOpen(plan.stdoutRead);
  closeIfOpen(plan.stderrRead);
  closeIfOpen(plan.stdinWrite);
  closeIfOpen(plan.statusRead);
  // When "/dev/null" cannot be opened the child keeps the engine's
  // descriptor rather than running with it closed.
  int inFd = plan.stdinRead;
  if (inFd < 0) inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int errFd = plan.stderrWrite;
  if (errFd < 0) errFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int err = childSetupStdio(inFd, plan.stdoutWrite, errFd);
  if (err != 0) {
    childReportFailure(plan.statusWrite, kStageExec, err);
    ::_exit(127);
  }
  childExec(plan);
}

void childResetSignals() noexcept {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // The kernel's own call: the C library refuses the two real-time signals it
  // keeps for itself, and an ignored disposition of those, inherited from
  // whoever started us, would otherwise survive the exec.
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  const KernelAction action{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    // numbers the system does not use fail harmlessly
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
  }
}

void childCloseExtraDescriptorsOnExec() noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  int highest = kMaxDescriptorSweep;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxDescriptorSweep)) {
    highest = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < highest; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void childReportFailure(int statusFd, std::uint32_t stage, std::int32_t err) noexcept {
  unsigned char record[8] = {};
  record[0] = static_cast<unsigned char>(stage);
  const auto code = static_cast<std::uint32_t>(err);
  std::memcpy(record + 4, &code, 4);
  std::size_t written = 0;
  while (written < sizeof record) {
    const ssize_t n = ::write(statusFd, record + written, sizeof record - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void childExec(const ChildPlan& plan) noexcept {
  if (plan.cwd != nullptr || plan.cwdErrno != 0) {
    if (plan.cwdErrno != 0) {
      childReportFailure(plan.statusWrite, kStageChdir, plan.cwdErrno);
      ::_exit(127);
    }
    if (::chdir(plan.cwd) != 0) {
      childReportFailure(plan.statusWrite, kStageChdir, errno);
      ::_exit(127);
    }
  }
  childResetSignals();
  childCloseExtraDescriptorsOnExec();
  if (plan.argv == nullptr || plan.argv[0] == nullptr) {
    childReportFailure(plan.statusWrite, kStageExec, EINVAL);
    ::_exit(127);
  }
  ::execve(plan.argv[0], const_cast<char* const*>(plan.argv), const_cast<char* const*>(plan.envp));
  childReportFailure(plan.statusWrite, kStageExec, errno);
  ::_exit(127);
}

}  // namespace varnell::proc
