#include "engine/shell/capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/proc.hpp"
#include "engine/base/temp_dir.hpp"
#include "engine/base/text.hpp"
#include "engine/shell/jobs.hpp"
#include "engine/tools/blob_store.hpp"
#include "engine/tools/spool.hpp"

extern char** environ;

namespace varnell::shell::capture {
namespace {

constexpr std::size_t kRandomBytes = 16;
constexpr std::size_t kMaxCwdBytes = 1024;

bool isKeptByFilter(unsigned char byte) noexcept {
  return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
}

// The program's name for progress reports: the part after the last "/".
std::string_view programName(std::span<const char* const> argv) noexcept {
  if (argv.empty() || argv[0] == nullptr) return {};
  std::string_view path(argv[0]);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The size of a capture file a child writes, checked to be what it must
// stay meanwhile.
std::expected<std::uint64_t, Error> sizeWhileRunning(const CaptureFile& capture) {
  if (capture.sealed()) return std::unexpected(Error::ArtifactSpoolClosed);
  auto info = fs::FileInfo::fromFd(capture.descriptor());
  if (!info) return std::unexpected(Error::ArtifactStatFailed);
  if (!tools::artifacts::isPrivateSingleFile(*info)) {
    return std::unexpected(Error::ArtifactUnsafeFile);
  }
  return info->size;
}

// The started child of a captured run: stopped and reaped on every way out
// unless the run already did that.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) noexcept : pid_(pid) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (pid_ > 1) stopAndReap();
  }
  pid_t pid() const noexcept { return pid_; }
  void stopAndReap() noexcept {
    proc::killProcessGroup(pid_);
    jobs::reapPid(pid_);
    pid_ = 0;
  }
  void ended() noexcept { pid_ = 0; }

 private:
  pid_t pid_;
};

}  // namespace

// ---------------------------------------------------------------------------
// CaptureFile

CaptureFile::CaptureFile(std::string directory, std::string path, std::uint64_t cap,
                         int fd) noexcept
    : directory_(std::move(directory)), path_(std::move(path)), cap_(cap), fd_(fd) {}

CaptureFile::CaptureFile(CaptureFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      path_(std::move(other.path_)),
      cap_(other.cap_),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)),
      sealed_(other.sealed_) {
  other.path_.clear();
}

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    path_ = std::move(other.path_);
    cap_ = other.cap_;
    size_ = other.size_;
    fd_ = std::exchange(other.fd_, -1);
    sealed_ = other.sealed_;
    other.path_.clear();
  }
  return *this;
}

CaptureFile::~CaptureFile() { release(); }

void CaptureFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<CaptureFile, Error> CaptureFile::create(std::string_view stateRoot,
                                                      std::uint64_t cap) {
  if (stateRoot.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  if (cap == 0) return std::unexpected(Error::ArtifactTooLarge);
  try {
    std::string directory = tools::artifacts::spoolDirPath(stateRoot);
    if (auto made = tools::artifacts::ensurePrivateDir(stateRoot, directory); !made) {
      return std::unexpected(made.error());
    }
    std::array<std::uint8_t, kRandomBytes> random{};
    if (!runtime::readUrandom(random)) return std::unexpected(Error::RandomFailed);
    std::string path = directory + "/capture-" + text::lowerHex(random) + ".tmp";
    // Close-on-exec is part of the open itself, so no child started by
    // another thread in between inherits the descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::ArtifactTempOpenFailed);
    CaptureFile capture(std::move(directory), std::move(path), cap, fd);
    auto info = fs::FileInfo::fromFd(fd);
    if (!info) return std::unexpected(Error::ArtifactStatFailed);  // the file goes with `capture`
    if (!tools::artifacts::isPrivateSingleFile(*info)) {
      return std::unexpected(Error::ArtifactUnsafeFile);
    }
    return capture;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> CaptureFile::writeAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t asked = bytes.size() - done;
    const ssize_t n = ::write(fd_, bytes.data() + done, asked);
    if (n <= 0 || static_cast<std::size_t>(n) > asked) {
      return std::unexpected(Error::ArtifactWriteFailed);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, Error> CaptureFile::append(std::string_view bytes) {
  if (sealed_) return std::unexpected(Error::ArtifactSpoolClosed);
  const std::uint64_t room = size_ >= cap_ ? 0 : cap_ - size_;
  if (bytes.size() > room) return std::unexpected(Error::ArtifactTooLarge);
  return writeAll(bytes);
}

std::expected<void, Error> CaptureFile::writeOneByte(char byte) {
  if (sealed_) return std::unexpected(Error::ArtifactSpoolClosed);
  if (size_ >= cap_) return std::unexpected(Error::ArtifactTooLarge);
  if (::write(fd_, &byte, 1) != 1) return std::unexpected(Error::ArtifactWriteFailed);
  ++size_;
  return {};
}

std::expected<void, Error> CaptureFile::seal() {
  if (sealed_) return std::unexpected(Error::ArtifactSpoolClosed);
  if (size_ == 0) return std::unexpected(Error::ArtifactCaptureEmpty);
  if (::fsync(fd_) != 0) return std::unexpected(Error::SyncFailed);
  sealed_ = true;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  return {};
}

std::expected<bool, Error> CaptureFile::sealAfterChild() {
  if (sealed_) return std::unexpected(Error::ArtifactSpoolClosed);
  auto info = fs::FileInfo::fromFd(fd_);
  if (!info) return std::unexpected(Error::ArtifactStatFailed);
  if (!tools::artifacts::isPrivateSingleFile(*info)) {
    return std::unexpected(Error::ArtifactUnsafeFile);
  }
  const std::uint64_t length = info->size;
  if (length > cap_ && ::ftruncate(fd_, static_cast<off_t>(cap_)) != 0) {
    return std::unexpected(Error::ArtifactResizeFailed);
  }
  size_ = std::min(length, cap_);
  if (::fsync(fd_) != 0) return std::unexpected(Error::SyncFailed);
  sealed_ = true;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  return length <= cap_;
}

std::expected<std::size_t, Error> CaptureFile::read(std::span<char> destination) {
  if (!sealed_) return std::unexpected(Error::ArtifactCaptureNotSealed);
  for (;;) {
    const ssize_t n = ::read(fd_, destination.data(), destination.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::ArtifactReadFailed);
  }
}

std::expected<void, Error> CaptureFile::checkRange(std::uint64_t offset,
                                                   std::uint64_t length) const {
  if (!sealed_) return std::unexpected(Error::ArtifactCaptureNotSealed);
  if (offset > size_ || length > size_ - offset) return std::unexpected(Error::InvalidReadOffset);
  return {};
}

std::expected<std::string, Error> CaptureFile::readRange(std::uint64_t offset,
                                                         std::uint64_t length) {
  if (auto ok = checkRange(offset, length); !ok) return std::unexpected(ok.error());
  try {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
      return std::unexpected(Error::ArtifactSeekFailed);
    }
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::read(fd_, bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::ArtifactReadFailed);
      }
      if (n == 0) return std::unexpected(Error::ArtifactSourceChanged);
      filled += static_cast<std::size_t>(n);
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> CaptureFile::readChunks(
    std::uint64_t length, const std::function<std::expected<void, Error>(std::span<char>)>& take) {
  std::array<char, kCopyChunkBytes> chunk;
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t n = ::read(fd_, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ArtifactReadFailed);
    }
    if (n == 0) return std::unexpected(Error::ArtifactSourceChanged);
    if (auto taken = take({chunk.data(), static_cast<std::size_t>(n)}); !taken) return taken;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, Error> CaptureFile::copyToSpool(tools::artifacts::Spool& spool,
                                                    std::uint64_t offset, std::uint64_t length) {
  if (auto ok = checkRange(offset, length); !ok) return std::unexpected(ok.error());
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return std::unexpected(Error::ArtifactSeekFailed);
  }
  return readChunks(length, [&spool](std::span<char> bytes) {
    return spool.append({bytes.data(), bytes.size()});
  });
}

std::expected<void, Error> CaptureFile::fillFromReader(std::uint64_t count,
                                                       CaptureFile& destination) {
  if (!sealed_) return std::unexpected(Error::ArtifactCaptureNotSealed);
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  return readChunks(count, [&destination](std::span<char> bytes) -> std::expected<void, Error> {
    std::size_t kept = 0;
    for (char byte : bytes) {
      if (isKeptByFilter(static_cast<unsigned char>(byte))) bytes[kept++] = byte;
    }
    if (kept == 0) return {};
    return destination.append({bytes.data(), kept});
  });
}

tools::ContentResult CaptureFile::takeContent(std::string_view stateRoot,
                                              std::uint8_t contentClass, bool inlinePermitted,
                                              std::uint64_t inlineLimit) {
  tools::ContentResult result;
  auto inlineWhole = [&] {
    auto bytes = readRange(0, size_);
    if (bytes) {
      result.tag = tools::ContentResult::kInline;
      result.inlineBytes = std::move(*bytes);
    } else {
      result.error = bytes.error();
    }
  };
  if (inlinePermitted && size_ <= inlineLimit) {
    inlineWhole();
    return result;
  }
  Error failure = Error::None;
  try {
    auto spool = tools::artifacts::Spool::create(stateRoot);
    if (!spool) {
      failure = spool.error();
    } else if (auto copied = copyToSpool(*spool, 0, size_); !copied) {
      failure = copied.error();
    } else if (auto staged = spool->finish(); !staged) {
      failure = staged.error();
    } else {
      result.tag = tools::ContentResult::kStaged;
      result.staged.staged = std::move(*staged);
      result.staged.inlineRetentionLimit = kInlineFallbackBytes;
      result.staged.mediaKind = static_cast<tools::artifacts::MediaKind>(contentClass & 3U);
      result.staged.captureComplete = true;
      result.staged.present = true;
      result.contentClass = static_cast<std::uint8_t>(contentClass & 3U);
      result.inlinePermitted = inlinePermitted;
      return result;
    }
  } catch (const std::bad_alloc&) {
    failure = Error::OutOfMemory;
  }
  // The spool, if any, is gone with its file by now.
  if (failure != Error::OutOfMemory && inlinePermitted && size_ <= kInlineFallbackBytes) {
    inlineWhole();
    return result;
  }
  result.error = failure;
  return result;
}

// ---------------------------------------------------------------------------
// CollapsingWriter

std::expected<void, Error> CollapsingWriter::writeByte(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  if (value == ' ' || value == '\t' || value == '\n' || value == '\r') {
    pendingSpace_ = true;
    return {};
  }
  if (value < 0x20) return {};
  if (pendingSpace_ && capture_->size() > 0) {
    if (auto space = capture_->writeOneByte(' '); !space) return space;
  }
  if (auto written = capture_->writeOneByte(byte); !written) return written;
  pendingSpace_ = false;
  return {};
}

// ---------------------------------------------------------------------------
// Children

std::expected<pid_t, Error> startChild(std::span<const char* const> argv, int stdoutFd,
                                       int stderrFd,
                                       std::optional<std::string_view> workingDirectory,
                                       bool inheritEnvironment,
                                       const std::vector<std::string>* environment) {
  proc::clearLastChildFailure();
  static const char* const kEmptyEnvironment[] = {nullptr};
  std::vector<const char*> execArgv;
  std::vector<const char*> envp;
  std::string cwd;
  int cwdErrno = 0;
  try {
    for (const char* arg : argv) {
      if (arg == nullptr) break;
      execArgv.push_back(arg);
    }
    execArgv.push_back(nullptr);
    if (environment != nullptr) {
      envp.reserve(environment->size() + 1);
      for (const std::string& entry : *environment) envp.push_back(entry.c_str());
      envp.push_back(nullptr);
    }
    if (workingDirectory) {
      if (workingDirectory->size() >= kMaxCwdBytes) {
        cwdErrno = ENAMETOOLONG;
      } else if (workingDirectory->find('\0') != std::string_view::npos) {
        cwdErrno = EINVAL;  // chdir would take the part before the NUL
      } else {
        cwd.assign(*workingDirectory);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::SpawnFailed);
  }
  const char* const* env = kEmptyEnvironment;
  if (environment != nullptr) {
    env = envp.data();
  } else if (inheritEnvironment && environ != nullptr) {
    env = environ;
  }

  std::unique_lock lock(proc::spawnLock());
  std::optional<proc::PipeEnds> status = proc::openStatusPipe();
  if (!status) return std::unexpected(Error::PipeFailed);
  proc::ChildPlan plan;
  plan.argv = execArgv.data();
  plan.envp = env;
  plan.cwd = workingDirectory ? cwd.c_str() : nullptr;
  plan.cwdErrno = cwdErrno;
  plan.stdoutWrite = stdoutFd;
  plan.stderrWrite = stderrFd;
  plan.statusRead = status->read;
  plan.statusWrite = status->write;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(status->read);
    ::close(status->write);
    return std::unexpected(Error::SpawnFailed);
  }
  if (pid == 0) proc::childStart(plan);
  ::close(status->write);
  ::setpgid(pid, pid);  // the child does the same; either may come first
  lock.unlock();

  const proc::ExecStatus report = proc::awaitExecStatus(status->read);
  ::close(status->read);
  if (!report.failed) return pid;
  jobs::reapPid(pid);  // the child exits right after its report
  proc::recordChildFailure(proc::ChildFailure{static_cast<std::uint32_t>(report.childErrno),
                                              static_cast<std::uint8_t>(report.stage)});
  return std::unexpected(report.stage == proc::kStageChdir ? Error::ChildChdirFailed
                                                            : Error::ChildExecFailed);
}

std::expected<CapturedRun, Error> runCaptured(std::span<const char* const> argv,
                                              std::string_view stateRoot,
                                              const std::atomic<std::uint8_t>* cancel,
                                              std::uint64_t timeoutMs, const ProgressFn& progress) {
  proc::logExec(argv, timeoutMs);
  auto out = CaptureFile::create(stateRoot, kStdoutCapBytes);
  if (!out) return std::unexpected(out.error());
  auto err = CaptureFile::create(stateRoot, kStderrCapBytes);
  if (!err) return std::unexpected(err.error());

  auto passedOn = [](Error e) {
    return e == Error::ChildChdirFailed || e == Error::ChildExecFailed || e == Error::OutOfMemory;
  };
  auto started = startChild(argv, out->descriptor(), err->descriptor(), std::nullopt, false,
                            nullptr);
  if (!started && !passedOn(started.error())) {
    proc::retryPause();
    started = startChild(argv, out->descriptor(), err->descriptor(), std::nullopt, false,
                         nullptr);
    if (!started && !passedOn(started.error())) return std::unexpected(Error::SpawnError);
  }
  if (!started) return std::unexpected(started.error());

  RunningChild child(*started);
  const std::uint64_t start = clock::monotonicMillis();
  std::uint64_t lastProgress = start;
  const std::string_view program = programName(argv);
  std::int32_t exitStatus = 0;
  bool endedOnItsOwn = false;
  for (;;) {
    if (cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1U) != 0) {
      child.stopAndReap();
      return std::unexpected(Error::Aborted);
    }
    const std::uint64_t now = clock::monotonicMillis();
    const std::uint64_t elapsed = now >= start ? now - start : 0;
    if (timeoutMs != 0 && elapsed >= timeoutMs) {
      child.stopAndReap();
      return std::unexpected(Error::Timeout);
    }
    if (progress && now >= lastProgress && now - lastProgress >= kProgressIntervalMs) {
      lastProgress = now;
      progress(elapsed, program);
    }
    int status = 0;
    const pid_t waited = ::waitpid(child.pid(), &status, WNOHANG);
    if (waited == child.pid()) {
      child.ended();
      exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? -WTERMSIG(status)
                                         : proc::kExitCodeUnknown;
      endedOnItsOwn = true;
      break;
    }
    if (waited < 0 && errno == ECHILD) {
      // Reaped by someone else: it ended, but how is not known.
      child.ended();
      exitStatus = proc::kExitCodeUnknown;
      break;
    }
    std::uint64_t total = 0;
    for (CaptureFile* capture : {&*out, &*err}) {
      auto size = sizeWhileRunning(*capture);
      if (!size) {
        child.stopAndReap();
        return std::unexpected(size.error());
      }
      total += *size;
    }
    if (total > kTotalOutputLimitBytes) {
      child.stopAndReap();
      exitStatus = -9;
      break;
    }
    clock::sleepMillis(kPollIntervalMs);
  }

  auto outComplete = out->sealAfterChild();
  if (!outComplete) return std::unexpected(outComplete.error());
  auto errComplete = err->sealAfterChild();
  if (!errComplete) return std::unexpected(errComplete.error());
  const bool complete = endedOnItsOwn && *outComplete && *errComplete;
  return CapturedRun{std::move(*out), std::move(*err), exitStatus, complete};
}

}  // namespace varnell::shell::capture
