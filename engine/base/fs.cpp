#include "engine/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "engine/base/file_lock.hpp"
#include "engine/base/log.hpp"

namespace varnell::fs {
namespace {

constexpr std::string_view kScope = "fs";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadAllChunk = 65536;
constexpr std::string_view kTempInfix = ".tmp.";
// ".tmp." + pid + "." + counter, each number at most ten digits. The length
// check always reserves this much, so the longest accepted path does not
// depend on the process id.
constexpr std::size_t kMaxTempSuffix = kTempInfix.size() + 10 + 1 + 10;
// Names tried before a temporary file that cannot be created exclusively
// counts as an open failure.
constexpr int kTempNameTries = 16;

std::atomic<std::uint32_t> g_tempCounter{0};

bool hasNul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// Copies into a NUL-terminated buffer; the caller has checked the length.
void copyTerminated(std::string_view path, char* out) noexcept {
  std::memcpy(out, path.data(), path.size());
  out[path.size()] = '\0';
}

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename durable; a folder that cannot be opened or synced (some
// filesystems refuse fsync on directories) leaves the replacement in place.
void syncFolderOf(std::string_view path) noexcept {
  char folder[kPathBufferSize];
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                    ? std::string_view("/")
                                                         : path.substr(0, slash);
  copyTerminated(dir, folder);
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<FileInfo, Error> FileInfo::fromFd(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(Error::StatFailed);
  FileInfo info;
  info.modifiedNanos = static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<std::uint16_t>(st.st_mode);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  info.isRegularFile = (st.st_mode & S_IFMT) == 0x8000;
  info.isDirectory = (st.st_mode & S_IFMT) == 0x4000;
  return info;
}

std::expected<void, Error> mkdirParents(std::string_view path, std::uint32_t mode, bool best_effort) {
  if (path.empty()) return {};
  char buffer[kPathBufferSize + 1];
  if (path.size() >= sizeof buffer) {
    util::log::warn(kScope, "mkdirParents: path too long (len=", path.size(), "): ", path);
    return std::unexpected(Error::PathTooLong);
  }
  if (hasNul(path)) return std::unexpected(Error::BadPath);
  copyTerminated(path, buffer);
  if (::access(buffer, F_OK) == 0) return {};

  auto dirMode = static_cast<mode_t>(mode);
  bool midFailed = false;
  int midErrno = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (buffer[i] != '/') continue;
    buffer[i] = '\0';
    int result = ::mkdir(buffer, dirMode);
    int err = errno;
    if (result != 0 && err != EEXIST) {
      if (best_effort) return {};
      if (!midFailed) {
        midFailed = true;
        midErrno = err;
        util::log::warn(kScope, "mkdirParents: intermediate mkdir failed errno=",
                        file_lock::errnoName(err), "(", err, ") at prefix=", std::string_view(buffer, i));
      }
    }
    buffer[i] = '/';
  }

  if (::mkdir(buffer, dirMode) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (!midFailed) return {};
    util::log::warn(kScope, "mkdirParents: final EEXIST but mid failed errno=",
                    file_lock::errnoName(midErrno), "(", midErrno, "); not trusted: ", path);
    return std::unexpected(Error::MkdirFailed);
  }
  if (best_effort) return {};
  util::log::warn(kScope, "mkdirParents: final mkdir failed errno=", file_lock::errnoName(err), "(",
                  err, ") path=", path, " (mid_failed=", midFailed, ")");
  return std::unexpected(Error::MkdirFailed);
}

std::expected<void, Error> writeFileAtomic(std::string_view path, std::string_view bytes) {
  char target[kPathBufferSize];
  char temp[kPathBufferSize];
  if (path.size() + kMaxTempSuffix >= kPathBufferSize) return std::unexpected(Error::PathTooLong);
  if (hasNul(path)) return std::unexpected(Error::BadPath);
  copyTerminated(path, target);

  auto pid = static_cast<std::uint32_t>(::getpid());
  int fd = -1;
  for (int tries = 0; tries < kTempNameTries && fd < 0; ++tries) {
    std::size_t pos = path.size();
    std::memcpy(temp, path.data(), pos);
    std::memcpy(temp + pos, kTempInfix.data(), kTempInfix.size());
    pos += kTempInfix.size();
    // The length check above leaves room for the whole suffix and the NUL.
    auto pidEnd = std::to_chars(temp + pos, temp + sizeof temp - 1, pid);
    if (pidEnd.ec != std::errc()) return std::unexpected(Error::PathTooLong);
    char* end = pidEnd.ptr;
    *end++ = '.';
    auto countEnd = std::to_chars(end, temp + sizeof temp - 1,
                                  g_tempCounter.fetch_add(1, std::memory_order_relaxed));
    if (countEnd.ec != std::errc()) return std::unexpected(Error::PathTooLong);
    *countEnd.ptr = '\0';
    fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(Error::OpenFailed);

  bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temp);
    return std::unexpected(Error::WriteFailed);
  }
  if (::rename(temp, target) != 0) {
    ::unlink(temp);
    return std::unexpected(Error::RenameFailed);
  }
  syncFolderOf(path);
  return {};
}

std::expected<void, Error> ensureJsonArrayFile(std::string_view path) {
  if (path.empty() || hasNul(path)) return std::unexpected(Error::BadPath);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto made = mkdirParents(path.substr(0, slash), 0700, false);
    if (!made) return made;
  }
  char buffer[kPathBufferSize];
  if (path.size() >= sizeof buffer) return std::unexpected(Error::BadPath);
  copyTerminated(path, buffer);
  int fd = ::open(buffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(Error::OpenFailed);
  }
  bool written = writeAll(fd, "[]");
  if (::close(fd) != 0) written = false;
  if (!written) {
    // An empty file left behind would read as broken JSON from now on.
    ::unlink(buffer);
    return std::unexpected(Error::WriteFailed);
  }
  return {};
}

std::optional<std::string> readSmallFile(std::string_view path) {
  char buffer[kPathBufferSize];
  if (path.size() >= sizeof buffer || hasNul(path)) return std::nullopt;
  copyTerminated(path, buffer);
  int fd = ::open(buffer, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::size_t used = 0;
  for (;;) {
    std::size_t needed = used + kReadChunk;
    if (data.size() < needed) data.resize(needed + needed / 2 + 128);
    ssize_t n = ::read(fd, data.data() + used, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

std::expected<PathStat, Error> statPath(std::string_view path) noexcept {
  char buffer[kPathBufferSize + 1];
  if (path.size() >= sizeof buffer) return std::unexpected(Error::PathTooLong);
  if (hasNul(path)) return std::unexpected(Error::BadPath);
  copyTerminated(path, buffer);
  int fd = ::open(buffer, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::StatFailed);
  struct stat st {};
  int result = ::fstat(fd, &st);
  ::close(fd);
  if (result != 0) return std::unexpected(Error::StatFailed);
  PathStat stat;
  stat.modifiedNanos = static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stat.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return stat;
}

std::expected<void, int> unlink(std::string_view path) noexcept {
  char buffer[kPathBufferSize];
  if (path.size() >= sizeof buffer) return std::unexpected(ENAMETOOLONG);
  if (hasNul(path)) return std::unexpected(EINVAL);
  copyTerminated(path, buffer);
  if (::unlink(buffer) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::string, Error> readAllFd(int fd, std::size_t maxBytes) {
  try {
    std::string data;
    std::size_t used = 0;
    for (;;) {
      // resize grows the storage geometrically, so appending chunk after
      // chunk stays linear.
      if (data.size() < used + kReadAllChunk) data.resize(used + kReadAllChunk);
      ssize_t n = ::read(fd, data.data() + used, kReadAllChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::ReadError);
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > maxBytes) return std::unexpected(Error::FileTooLarge);
    }
    data.resize(used);
    data.shrink_to_fit();
    return data;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::optional<std::string> executablePath() {
  char buffer[kPathBufferSize];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace varnell::fs
