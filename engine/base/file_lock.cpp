#include "engine/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"

namespace varnell::file_lock {
namespace {

constexpr std::string_view kScope = "file_lock";
constexpr std::string_view kClaimInfix = ".claim.";
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
// Release tries one unlink and up to this many more, 2 ms apart.
constexpr int kReleaseRetries = 20;
constexpr std::uint64_t kReleaseRetryPauseMs = 2;

// Copies a path into a NUL-terminated buffer; false when it does not fit or
// holds a NUL byte (the system calls would see a different, shorter path).
bool copyPath(std::string_view path, char* out, std::size_t capacity) noexcept {
  if (path.size() >= capacity) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, path.data(), path.size());
  out[path.size()] = '\0';
  return true;
}

// Plain signed decimal of a 128-bit value; returns the length written.
std::size_t formatI128(i128 value, char (&out)[48]) noexcept {
  char digits[48];
  std::size_t count = 0;
  u128 magnitude = value < 0 ? u128(0) - static_cast<u128>(value) : static_cast<u128>(value);
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t pos = 0;
  if (value < 0) out[pos++] = '-';
  while (count > 0) out[pos++] = digits[--count];
  return pos;
}

// A 128-bit value for a log line; log pieces carry at most 64 bits.
std::int64_t saturateToI64(i128 value) noexcept {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// A whole decimal integer with an optional leading '-', within 64 bits.
bool parseInteger(std::string_view text, std::int64_t& out) noexcept {
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

i128 statMtimeNanos(const struct stat& st) noexcept {
  return static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// "<pid> <wall ms>", the content of lock and claim files.
std::size_t formatHolderLine(char (&out)[48]) noexcept {
  auto pid = static_cast<std::int64_t>(::getpid());
  std::int64_t now = clock::wallMillis();
  // Two 64-bit decimals and a space always fit in 48 bytes.
  auto first = std::to_chars(out, out + sizeof out - 1, pid);
  if (first.ec != std::errc()) return 0;
  *first.ptr = ' ';
  auto second = std::to_chars(first.ptr + 1, out + sizeof out, now);
  if (second.ec != std::errc()) return 0;
  return static_cast<std::size_t>(second.ptr - out);
}

// The exclusive create behind createExclusive. With `owner`, records the
// created file's identity and content in the lock record; a file that cannot
// be examined right after its creation is removed again and counts as not
// created.
bool createFile(const char* path, Lock* owner) noexcept {
  int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char line[48];
  std::size_t length = formatHolderLine(line);
  ssize_t written = ::write(fd, line, length);
  if (owner != nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path);
      errno = err;
      return false;
    }
    owner->device = static_cast<std::uint64_t>(st.st_dev);
    owner->inode = static_cast<std::uint64_t>(st.st_ino);
    owner->modifiedNanos = statMtimeNanos(st);
    std::size_t kept = written > 0 ? static_cast<std::size_t>(written) : 0;
    std::memcpy(owner->content, line, kept);
    owner->contentLength = kept;
  }
  ::close(fd);
  return true;
}

// Fills the snapshot from an open descriptor; false when fstat fails.
bool snapshotFromFd(int fd, HolderSnapshot& snapshot, struct stat& st) noexcept {
  if (::fstat(fd, &st) != 0) return false;
  std::size_t got = 0;
  while (got < kSnapshotContentBytes) {
    ssize_t n = ::read(fd, snapshot.content + got, kSnapshotContentBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  snapshot.modifiedNanos = statMtimeNanos(st);
  snapshot.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  snapshot.contentLength = got;
  std::string_view content(snapshot.content, got);
  std::size_t space = content.find(' ');
  std::int64_t millis = 0;
  if (space != std::string_view::npos && parseInteger(content.substr(space + 1), millis)) {
    snapshot.acquiredMillis = millis;
  } else {
    snapshot.acquiredMillis = snapshot.modifiedNanos / 1000000;
  }
  snapshot.present = true;
  return true;
}

HolderSnapshot readHolderAt(const char* path) noexcept {
  HolderSnapshot snapshot;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return snapshot;
  struct stat st {};
  if (!snapshotFromFd(fd, snapshot, st)) snapshot = HolderSnapshot{};
  ::close(fd);
  return snapshot;
}

bool sameSnapshot(const HolderSnapshot& a, const HolderSnapshot& b) noexcept {
  return a.modifiedNanos == b.modifiedNanos && a.size == b.size && a.contentView() == b.contentView();
}

// The pause between attempts: delays of 4 ms and more are spread over
// [delay - delay/4, delay + delay/4] by the monotonic clock.
void pauseWithJitter(std::uint64_t delay) noexcept {
  std::uint64_t millis = delay;
  if (delay >= 4) {
    std::uint64_t w = delay / 4;
    auto spread = static_cast<std::uint64_t>(static_cast<u128>(clock::monotonicNanos()) % (2 * w + 1));
    millis = delay - w + spread;
  }
  clock::sleepMillis(millis);
}

// One takeover attempt of a lock file that could not be created. True when
// this contender now holds the lock (recorded in `lock`).
bool tryTakeOver(Lock& lock, const Options& options) noexcept {
  HolderSnapshot first = readHolderAt(lock.path);
  if (!first.present) return false;
  if (static_cast<i128>(clock::wallMillis()) - first.acquiredMillis <= options.stale_ms) return false;

  std::string_view lockPath = lock.lockPath();
  for (std::uint32_t index = 0; index < kClaimIndexes; ++index) {
    char claim[kPathBufferSize];
    if (claimPath(lockPath, first, index, claim) == 0) return false;  // cannot happen: acquire bounds the path
    if (createFile(claim, nullptr)) {
      HolderSnapshot again = readHolderAt(lock.path);
      if (again.present && !sameSnapshot(first, again)) {
        // Somebody renewed or replaced the lock meanwhile.
        ::unlink(claim);
        return false;
      }
      if (::unlink(lock.path) != 0 && errno != ENOENT) {
        ::unlink(claim);
        return false;
      }
      bool created = createFile(lock.path, &lock);
      ::unlink(claim);
      return created;
    }
    int err = errno;
    if (err == EEXIST) {
      HolderSnapshot claimSnapshot = readHolderAt(claim);
      if (!claimSnapshot.present) return false;
      if (static_cast<i128>(clock::wallMillis()) - claimSnapshot.acquiredMillis <= options.stale_ms) {
        return false;  // another contender is taking over
      }
      continue;  // a claim left by a contender that died: try the next index
    }
    util::log::warn(kScope, "认领文件建不出 errno=", errnoName(err), "(", err, "),本轮不接管: ",
                    std::string_view(claim));
    return false;
  }
  util::log::warn(kScope, "陈旧锁的 ", kClaimIndexes, " 代认领全部陈旧,放弃接管: ", lockPath);
  return false;
}

void logGiveUp(const Lock& lock) noexcept {
  HolderSnapshot holder = readHolderAt(lock.path);
  std::int64_t age = -1;
  std::int64_t pid = -1;
  if (holder.present) {
    age = saturateToI64(static_cast<i128>(clock::wallMillis()) - holder.acquiredMillis);
    std::string_view content = holder.contentView();
    std::int64_t parsed = 0;
    if (parseInteger(content.substr(0, content.find(' ')), parsed)) pid = parsed;
  }
  util::log::warn(kScope, "acquire 预算耗尽: path=", lock.lockPath(), " holder_pid=", pid,
                  " lock_age_ms=", age);
}

enum class Ownership { ours, gone, foreign, unknown };

// Whether the lock file still is the one this holder created: same file, same
// modification time, same content.
Ownership checkOwnership(const Lock& lock, int& err) noexcept {
  int fd = ::open(lock.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? Ownership::gone : Ownership::unknown;
  }
  HolderSnapshot snapshot;
  struct stat st {};
  bool examined = snapshotFromFd(fd, snapshot, st);
  err = examined ? 0 : errno;
  ::close(fd);
  if (!examined) return Ownership::unknown;
  bool same = static_cast<std::uint64_t>(st.st_dev) == lock.device &&
              static_cast<std::uint64_t>(st.st_ino) == lock.inode &&
              snapshot.modifiedNanos == lock.modifiedNanos && snapshot.size == lock.contentLength &&
              snapshot.contentView() == lock.holderContent();
  return same ? Ownership::ours : Ownership::foreign;
}

}  // namespace

std::expected<Lock, Error> acquire(std::string_view path, const Options& options) {
  if (path.size() > kMaxLockedPathBytes) return std::unexpected(Error::PathTooLong);
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::BadPath);

  Lock lock;
  std::memcpy(lock.path, path.data(), path.size());
  std::memcpy(lock.path + path.size(), kLockSuffix.data(), kLockSuffix.size());
  lock.length = path.size() + kLockSuffix.size();
  lock.path[lock.length] = '\0';

  std::uint32_t attempt = 0;
  std::uint64_t delay = options.initial_backoff_ms;
  for (;;) {
    if (createFile(lock.path, &lock)) return lock;
    if (errno == ENOENT) return std::unexpected(Error::NoParentDir);
    if (tryTakeOver(lock, options)) return lock;
    if (attempt == options.max_attempts) break;
    pauseWithJitter(delay);
    ++attempt;
    delay = delay > options.max_backoff_ms / 2 ? options.max_backoff_ms : 2 * delay;
  }
  logGiveUp(lock);
  return std::unexpected(Error::LockBusy);
}

void release(Lock& lock) noexcept {
  if (lock.length == 0) return;
  for (int tries = 0; tries <= kReleaseRetries; ++tries) {
    if (tries > 0) clock::sleepMillis(kReleaseRetryPauseMs);
    int err = 0;
    Ownership ownership = checkOwnership(lock, err);
    if (ownership == Ownership::gone) break;
    if (ownership == Ownership::foreign) {
      // Our lock went stale and was taken over; the file is the new holder's.
      util::log::warn(kScope, "release: lock file was taken over, left to its new holder: ",
                      lock.lockPath());
      break;
    }
    if (ownership == Ownership::unknown) {
      // Without proof that the file is ours it stays; once stale it is taken over.
      util::log::warn(kScope, "release: lock file cannot be examined errno=", errnoName(err), "(",
                      err, "), left in place: ", lock.lockPath());
      break;
    }
    if (::unlink(lock.path) == 0 || errno == ENOENT) break;
    if (tries == kReleaseRetries) {
      util::log::warn(kScope, "release unlink 反复失败,锁文件泄漏: ", lock.lockPath());
    }
  }
  lock.length = 0;
}

bool createExclusive(std::string_view path) noexcept {
  char buffer[kPathBufferSize];
  if (!copyPath(path, buffer, sizeof buffer)) {
    errno = path.size() >= sizeof buffer ? ENAMETOOLONG : EINVAL;
    return false;
  }
  return createFile(buffer, nullptr);
}

HolderSnapshot readHolder(std::string_view path) noexcept {
  char buffer[kPathBufferSize];
  if (!copyPath(path, buffer, sizeof buffer)) return HolderSnapshot{};
  return readHolderAt(buffer);
}

std::size_t claimPath(std::string_view lockPath, const HolderSnapshot& snapshot,
                      std::uint32_t index, char (&out)[kPathBufferSize]) noexcept {
  std::uint64_t hash = kFnvOffsetBasis;
  auto mix = [&hash](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= kFnvPrime;
    }
  };
  char number[48];
  mix({number, formatI128(snapshot.modifiedNanos, number)});
  mix("|");
  mix({number, formatI128(static_cast<i128>(snapshot.size), number)});
  mix("|");
  mix(snapshot.contentView());

  char suffix[48];
  std::size_t pos = 0;
  std::memcpy(suffix, kClaimInfix.data(), kClaimInfix.size());
  pos += kClaimInfix.size();
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) suffix[pos++] = kHex[(hash >> shift) & 0xf];
  suffix[pos++] = '.';
  auto end = std::to_chars(suffix + pos, suffix + sizeof suffix, index);
  pos = static_cast<std::size_t>(end.ptr - suffix);

  if (lockPath.size() + pos >= kPathBufferSize) return 0;
  std::memcpy(out, lockPath.data(), lockPath.size());
  std::memcpy(out + lockPath.size(), suffix, pos);
  out[lockPath.size() + pos] = '\0';
  return lockPath.size() + pos;
}

std::string_view errnoName(int err) noexcept {
  if (err == 0) return "SUCCESS";
  if (err < 0) return "unnamed";
  const char* name = ::strerrorname_np(err);
  if (name == nullptr || name[0] != 'E' || name[1] == '\0') return "unnamed";
  return name + 1;
}

}  // namespace varnell::file_lock
