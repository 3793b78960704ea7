#include "engine/tools/blob_store.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/base/saturating.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace varnell::tools::artifacts {

namespace {

// Store files are opened read-only without following links; O_NONBLOCK keeps
// a FIFO planted in the store from blocking the opener (it has no effect on
// regular files).
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The one process-wide record of the last quota scan.
struct QuotaCache {
  std::uint64_t key = 0;
  std::uint64_t used = 0;
  bool valid = false;
};

QuotaCache& quotaCache() {
  static QuotaCache cache;
  return cache;
}

// FNV-1a over the path bytes.
std::uint64_t pathKey(std::string_view path) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// lstat of a path; a path holding a NUL byte is treated as a failed lstat
// rather than cut short.
bool lstatPath(const std::string& path, struct stat& st) noexcept {
  if (path.find('\0') != std::string::npos) return false;
  return ::lstat(path.c_str(), &st) == 0;
}

bool nothingAt(const std::string& path) noexcept {
  struct stat st {};
  return !lstatPath(path, st);
}

using Fd = fs::UniqueFd;

std::expected<void, Error> checkDirMode(std::string_view path, unsigned forbidden) {
  struct stat st {};
  if (!lstatPath(std::string(path), st)) return std::unexpected(Error::ArtifactDirectoryStatFailed);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & forbidden) != 0) {
    return std::unexpected(Error::ArtifactDirectoryUnsafe);
  }
  return {};
}

// checkStoreDirs from building the tool-results path on.
std::expected<void, Error> checkBelowRoot(std::string_view root, std::string_view storeDirectory) {
  std::string toolResults = toolResultsDirPath(root);
  if (auto r = refuseSymlink(toolResults); !r) return r;
  if (auto r = refuseSymlink(storeDirectory); !r) return r;
  if (auto r = checkRootDir(root); !r) return r;
  if (auto r = checkPrivateDir(toolResults); !r) return r;
  return checkPrivateDir(storeDirectory);
}

// Sums the sizes of the blobs in the sha256 directory; every entry must be a
// single-link regular file.
std::expected<std::uint64_t, Error> scanStore(const std::string& shaDirectory) {
  int dirFd = ::open(shaDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return std::unexpected(Error::ArtifactDirectoryOpenFailed);
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return std::unexpected(Error::ArtifactDirectoryOpenFailed);
  }
  std::uint64_t used = 0;
  bool trusted = true;
  while (trusted) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A failing readdir cannot vouch for the rest of the directory.
      if (errno != 0) trusted = false;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Fd file(::openat(dirFd, entry->d_name, kReadFlags));
    if (!file.ok()) {
      trusted = false;
      break;
    }
    auto info = fs::FileInfo::fromFd(file.get());
    if (!info || !info->isRegularFile || info->linkCount != 1) {
      trusted = false;
      break;
    }
    used = saturatingAdd(used, info->size);
  }
  ::closedir(dir);
  if (!trusted) return std::unexpected(Error::ArtifactDirectoryUntrusted);
  return used;
}

// Roll back, reporting `error` or ArtifactPublishRollbackFailed.
Error rolledBack(const std::string& blob, const std::string& shaDirectory,
                 const fs::FileInfo& identity, Error error) {
  if (!rollbackPublishedLink(blob, shaDirectory, identity)) return Error::ArtifactPublishRollbackFailed;
  return error;
}

// Steps after the lock: the blob present already, or linked now.
std::expected<void, Error> placeBlob(StagedArtifact& staged, const std::string& shaDirectory,
                                     const std::string& blob) {
  auto existing = verifyExistingBlob(blob, staged.bytesWritten, staged.sha256);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (::unlink(staged.temporaryPath.c_str()) != 0) {
      return std::unexpected(Error::ArtifactSpoolCleanupFailed);
    }
    return syncDirectory(staged.spoolDirectory);
  }

  auto used = scanStore(shaDirectory);
  if (!used) return std::unexpected(used.error());
  QuotaCache& cache = quotaCache();
  const std::uint64_t key = pathKey(shaDirectory);
  cache = QuotaCache{key, *used, true};
  const std::uint64_t room = *used > kStoreQuotaBytes ? 0 : kStoreQuotaBytes - *used;
  if (room < staged.bytesWritten) return std::unexpected(Error::SessionQuotaExceeded);

  if (::link(staged.temporaryPath.c_str(), blob.c_str()) != 0) {
    if (errno != EEXIST) return std::unexpected(Error::ArtifactPublishFailed);
    // Another publisher came first.
    auto other = verifyExistingBlob(blob, staged.bytesWritten, staged.sha256);
    if (!other) return std::unexpected(other.error());
    if (!*other) return std::unexpected(Error::ArtifactPublishVerificationFailed);
    if (::unlink(staged.temporaryPath.c_str()) != 0) {
      return std::unexpected(Error::ArtifactSpoolCleanupFailed);
    }
    return syncDirectory(staged.spoolDirectory);
  }

  if (::unlink(staged.temporaryPath.c_str()) != 0) {
    return std::unexpected(
        rolledBack(blob, shaDirectory, staged.identity, Error::ArtifactSpoolCleanupFailed));
  }
  if (staged.spoolDirectory != shaDirectory) {
    if (auto synced = syncDirectory(staged.spoolDirectory); !synced) {
      return std::unexpected(rolledBack(blob, shaDirectory, staged.identity, synced.error()));
    }
  }
  if (auto synced = syncDirectory(shaDirectory); !synced) {
    return std::unexpected(rolledBack(blob, shaDirectory, staged.identity, synced.error()));
  }
  auto placed = verifyExistingBlob(blob, staged.bytesWritten, staged.sha256);
  if (!placed) {
    return std::unexpected(rolledBack(blob, shaDirectory, staged.identity, placed.error()));
  }
  if (!*placed) {
    return std::unexpected(rolledBack(blob, shaDirectory, staged.identity,
                                      Error::ArtifactPublishVerificationFailed));
  }
  if (cache.valid && cache.key == key) cache.used = saturatingAdd(cache.used, staged.bytesWritten);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

std::string toolResultsDirPath(std::string_view root) {
  return std::string(root) + "/tool-results";
}

std::string shaDirPath(std::string_view root) { return std::string(root) + "/tool-results/sha256"; }

std::string spoolDirPath(std::string_view root) { return std::string(root) + "/tool-results/spool"; }

std::string blobPath(std::string_view shaDirectory, std::string_view digits) {
  std::string path;
  path.reserve(shaDirectory.size() + digits.size() + 6);
  path.append(shaDirectory).append("/").append(digits).append(".blob");
  return path;
}

bool isDigestHex(std::string_view digits) noexcept {
  if (digits.size() != kDigestHexLength) return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isArtifactId(std::string_view id) noexcept {
  return id.size() == kArtifactIdLength && id.starts_with(kArtifactIdPrefix) &&
         isDigestHex(id.substr(kArtifactIdPrefix.size()));
}

// ---------------------------------------------------------------------------
// Directory checks

std::expected<void, Error> refuseSymlink(std::string_view path) {
  try {
    struct stat st {};
    if (lstatPath(std::string(path), st) && S_ISLNK(st.st_mode)) {
      return std::unexpected(Error::ArtifactPathSymlink);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> checkRootDir(std::string_view path) {
  try {
    return checkDirMode(path, 022);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> checkPrivateDir(std::string_view path) {
  try {
    return checkDirMode(path, 077);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> checkStoreDirs(std::string_view root, std::string_view storeDirectory) {
  try {
    if (auto r = refuseSymlink(root); !r) return r;
    return checkBelowRoot(root, storeDirectory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> ensurePrivateDir(std::string_view root, std::string_view storeDirectory) {
  try {
    if (auto r = refuseSymlink(root); !r) return r;
    if (auto made = fs::mkdirParents(storeDirectory, 0700, false); !made) {
      return std::unexpected(made.error());
    }
    if (auto r = refuseSymlink(root); !r) return r;
    return checkBelowRoot(root, storeDirectory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// Hashing files

std::expected<std::string, Error> hashAndCopyRange(int fd, std::uint64_t offset,
                                                   std::span<char> destination,
                                                   std::uint64_t expectedTotal) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(hash.error());
  std::array<char, kReadChunkBytes> chunk;
  std::uint64_t position = 0;
  std::size_t copied = 0;
  const std::uint64_t end = saturatingAdd(offset, destination.size());
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(Error::ArtifactReadFailed);
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    hash->update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    // The part of this chunk inside [offset, end).
    const std::uint64_t from = std::max(position, offset);
    const std::uint64_t to = std::min(position + got, end);
    if (from < to && copied < destination.size()) {
      const auto count = static_cast<std::size_t>(to - from);
      std::memcpy(destination.data() + copied, chunk.data() + (from - position), count);
      copied += count;
    }
    position += got;
  }
  if (position != expectedTotal || copied != destination.size()) {
    return std::unexpected(Error::ArtifactChangedDuringRead);
  }
  try {
    return digestHex(hash->finish());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> sha256OfFile(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(hash.error());
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(Error::ArtifactReadFailed);
    if (n == 0) break;
    hash->update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  try {
    return digestHex(hash->finish());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<bool, Error> verifyExistingBlob(std::string_view path, std::uint64_t size,
                                              std::string_view digest) {
  try {
    std::string file(path);
    if (nothingAt(file)) return false;
    Fd fd(::open(file.c_str(), kReadFlags));
    if (!fd.ok()) return std::unexpected(Error::ArtifactExistingOpenFailed);
    auto before = fs::FileInfo::fromFd(fd.get());
    if (!before) return std::unexpected(Error::ArtifactStatFailed);
    if (!isPrivateSingleFile(*before) || before->size != size) {
      return std::unexpected(Error::ArtifactExistingMismatch);
    }
    auto actual = sha256OfFile(fd.get());
    if (!actual) return std::unexpected(actual.error());
    auto after = fs::FileInfo::fromFd(fd.get());
    if (!after || !isPrivateSingleFile(*after) || after->size != size ||
        after->device != before->device || after->inode != before->inode) {
      return std::unexpected(Error::ArtifactChangedDuringRead);
    }
    if (*actual != digest) return std::unexpected(Error::ArtifactExistingMismatch);
    return true;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> syncDirectory(std::string_view path) {
  try {
    std::string dir(path);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(Error::ArtifactDirectoryOpenFailed);
    if (::fsync(fd.get()) != 0) return std::unexpected(Error::SyncFailed);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> rollbackPublishedLink(std::string_view blobPathText,
                                                 std::string_view directory,
                                                 const fs::FileInfo& identity) {
  try {
    std::string blob(blobPathText);
    if (nothingAt(blob)) return {};
    fs::FileInfo info;
    {
      Fd fd(::open(blob.c_str(), kReadFlags));
      if (!fd.ok()) return std::unexpected(Error::ArtifactPublishRollbackFailed);
      auto read = fs::FileInfo::fromFd(fd.get());
      if (!read) return std::unexpected(Error::ArtifactPublishRollbackFailed);
      info = *read;
    }
    if (!info.isRegularFile || info.size != identity.size || info.device != identity.device ||
        info.inode != identity.inode) {
      return {};  // not the staged file: someone else's blob
    }
    if (::unlink(blob.c_str()) != 0) return std::unexpected(Error::ArtifactPublishRollbackFailed);
    if (!syncDirectory(directory)) return std::unexpected(Error::ArtifactPublishRollbackFailed);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// Publication

std::mutex& storeLock() noexcept {
  static std::mutex lock;
  return lock;
}

std::optional<std::uint64_t> cachedStoreBytes(std::string_view shaDirectory) {
  const std::uint64_t key = pathKey(shaDirectory);
  std::lock_guard guard(storeLock());
  const QuotaCache& cache = quotaCache();
  if (!cache.valid || cache.key != key) return std::nullopt;
  return cache.used;
}

std::expected<PublishedArtifact, Error> publishBlob(StagedArtifact& staged) {
  if (!staged.ownsFile()) return std::unexpected(Error::ArtifactSpoolClosed);
  try {
    std::string shaDirectory = shaDirPath(staged.root);
    if (auto r = refuseSymlink(staged.root); !r) return std::unexpected(r.error());
    if (auto made = fs::mkdirParents(shaDirectory, 0700, false); !made) {
      return std::unexpected(made.error());
    }
    if (auto r = checkStoreDirs(staged.root, shaDirectory); !r) return std::unexpected(r.error());
    std::string blob = blobPath(shaDirectory, staged.sha256);

    PublishedArtifact published;
    published.originalBytes = staged.bytesWritten;
    published.artifactId = std::string(kArtifactIdPrefix) + staged.sha256;
    published.sha256 = staged.sha256;
    published.captureComplete = true;
    published.preview = staged.preview;

    {
      std::lock_guard guard(storeLock());
      if (auto placed = placeBlob(staged, shaDirectory, blob); !placed) {
        return std::unexpected(placed.error());
      }
      staged.state = StagedArtifact::kPublished;
    }
    return published;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// Range reads

std::expected<ArtifactRange, Error> readArtifactRange(std::string_view root, std::string_view id,
                                                      std::uint64_t offset, std::uint64_t limit) {
  if (root.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  if (limit == 0) return std::unexpected(Error::InvalidReadLimit);
  if (!isArtifactId(id)) return std::unexpected(Error::InvalidArtifactId);
  try {
    std::string shaDirectory = shaDirPath(root);
    if (auto r = checkStoreDirs(root, shaDirectory); !r) return std::unexpected(r.error());
    std::string_view digits = id.substr(kArtifactIdPrefix.size());
    std::string blob = blobPath(shaDirectory, digits);

    Fd fd(::open(blob.c_str(), kReadFlags));
    if (!fd.ok()) return std::unexpected(Error::ArtifactNotFound);
    auto before = fs::FileInfo::fromFd(fd.get());
    if (!before) return std::unexpected(Error::ArtifactStatFailed);
    if (!isPrivateSingleFile(*before)) return std::unexpected(Error::ArtifactUnsafeFile);
    if (before->size > kMaxSpoolBytes) return std::unexpected(Error::ArtifactTooLarge);
    if (offset > before->size) return std::unexpected(Error::InvalidReadOffset);

    ArtifactRange range;
    range.bytes.resize(static_cast<std::size_t>(std::min(limit, before->size - offset)));
    auto actual = hashAndCopyRange(fd.get(), offset, range.bytes, before->size);
    if (!actual) return std::unexpected(actual.error());
    if (*actual != digits) return std::unexpected(Error::ArtifactHashMismatch);
    auto after = fs::FileInfo::fromFd(fd.get());
    if (!after || !isPrivateSingleFile(*after) || after->size != before->size ||
        after->device != before->device || after->inode != before->inode) {
      return std::unexpected(Error::ArtifactChangedDuringRead);
    }
    range.offset = offset;
    range.totalSize = before->size;
    if (offset + range.bytes.size() < before->size) range.nextOffset = offset + range.bytes.size();
    return range;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::tools::artifacts
