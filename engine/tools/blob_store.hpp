// The tool-result blob store: content-addressed files below a state root.
//
//   <root>                          not a symbolic link, a directory, mode bits 022 clear
//   <root>/tool-results             not a symbolic link, a directory, mode bits 077 clear
//   <root>/tool-results/spool       as tool-results: temporary files of spools
//   <root>/tool-results/sha256      as tool-results: one "<64 hex>.blob" per artifact
//
// An artifact id is "sha256:" and the 64 lowercase hexadecimal digits of the
// SHA-256 of the artifact's bytes; identical bytes are stored once. A staged
// artifact (spool.hpp) becomes a blob by a hard link, under one process-wide
// lock that also guards the quota cache; the blobs may hold at most 1 GiB in
// all. Every open of a store file or directory refuses symbolic links and is
// close-on-exec. Range reads hash the whole blob each time and refuse a blob
// whose content does not match its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/fs.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::tools::artifacts {

inline constexpr std::string_view kArtifactIdPrefix = "sha256:";
inline constexpr std::size_t kDigestHexLength = 64;
inline constexpr std::size_t kArtifactIdLength = 71;
// The blobs of one store hold at most 1 GiB.
inline constexpr std::uint64_t kStoreQuotaBytes = 1073741824;
// Files are hashed in chunks of this size.
inline constexpr std::size_t kReadChunkBytes = 65536;

// root + "/tool-results", root + "/tool-results/sha256",
// root + "/tool-results/spool", and shaDirectory + "/" + digits + ".blob".
std::string toolResultsDirPath(std::string_view root);
std::string shaDirPath(std::string_view root);
std::string spoolDirPath(std::string_view root);
std::string blobPath(std::string_view shaDirectory, std::string_view digits);

// True for exactly 64 characters of 0-9 and a-f.
bool isDigestHex(std::string_view digits) noexcept;
// True for "sha256:" followed by isDigestHex digits.
bool isArtifactId(std::string_view id) noexcept;

// Directory checks; all look at the entry itself (lstat), never through a
// link.
// ArtifactPathSymlink when a symbolic link is at the path; nothing there is
// fine.
std::expected<void, Error> refuseSymlink(std::string_view path);
// ArtifactDirectoryStatFailed when lstat fails, ArtifactDirectoryUnsafe when
// the entry is not a directory or group/other may write it (022).
std::expected<void, Error> checkRootDir(std::string_view path);
// As checkRootDir, but group and other may have no permission at all (077).
std::expected<void, Error> checkPrivateDir(std::string_view path);
// Root, tool-results directory and a store directory below it, checked in
// that order: no links first, then the root, then the private directories.
std::expected<void, Error> checkStoreDirs(std::string_view root, std::string_view storeDirectory);
// Creates the store directory and its missing parents (mode 0700) and checks
// them as checkStoreDirs does; also PathTooLong and MkdirFailed.
std::expected<void, Error> ensurePrivateDir(std::string_view root, std::string_view storeDirectory);

// SHA-256 of the whole file from offset 0, as 64 hex digits.
// ArtifactSeekFailed, ArtifactReadFailed.
std::expected<std::string, Error> sha256OfFile(int fd);
// As sha256OfFile, copying the bytes in [offset, offset + destination.size())
// into destination on the way. ArtifactChangedDuringRead when the file did
// not have expectedTotal bytes or the range could not be filled.
std::expected<std::string, Error> hashAndCopyRange(int fd, std::uint64_t offset,
                                                   std::span<char> destination,
                                                   std::uint64_t expectedTotal);

// Whether a blob is at the path: false when nothing is there, true when it is
// a private single-link regular file of the expected size and digest.
// ArtifactExistingOpenFailed, ArtifactStatFailed, ArtifactExistingMismatch,
// ArtifactChangedDuringRead, ArtifactSeekFailed, ArtifactReadFailed.
std::expected<bool, Error> verifyExistingBlob(std::string_view path, std::uint64_t size,
                                              std::string_view digest);

// fsync of a directory. ArtifactDirectoryOpenFailed, SyncFailed.
std::expected<void, Error> syncDirectory(std::string_view path);

// Removes the blob at blobPath only while it is still the staged file of
// `identity` (same size, device and inode), then syncs its directory.
// ArtifactPublishRollbackFailed.
std::expected<void, Error> rollbackPublishedLink(std::string_view blobPath,
                                                 std::string_view directory,
                                                 const fs::FileInfo& identity);

struct PublishedArtifact {
  std::uint64_t originalBytes = 0;
  std::string artifactId;  // "sha256:" + sha256
  std::string sha256;
  bool captureComplete = true;
  PreviewWindow preview;
};

// Makes the staged file the blob of its digest (or finds that blob already
// there) and marks the record published. Fails with ArtifactSpoolClosed for a
// record that is not staged, the directory errors, SessionQuotaExceeded when
// the blob does not fit the 1 GiB quota, ArtifactDirectoryUntrusted when the
// store holds an entry that is not a single-link regular file, and the
// link, cleanup, sync and verification errors of publication. On failure the
// record stays staged and keeps its file unless publication removed it.
std::expected<PublishedArtifact, Error> publishBlob(StagedArtifact& staged);

struct ArtifactRange {
  std::string bytes;
  std::uint64_t offset = 0;
  std::uint64_t totalSize = 0;
  // offset + bytes.size() when that is below totalSize.
  std::optional<std::uint64_t> nextOffset;
};

// Up to `limit` bytes of the artifact from `offset`, after verifying that the
// whole blob still hashes to its id. Fails with ArtifactRootUnavailable,
// InvalidReadLimit (0), InvalidArtifactId, the directory check errors,
// ArtifactNotFound, ArtifactStatFailed, ArtifactUnsafeFile, ArtifactTooLarge
// (over 128 MiB), InvalidReadOffset (beyond the size), ArtifactHashMismatch,
// ArtifactChangedDuringRead, ArtifactSeekFailed, ArtifactReadFailed,
// OutOfMemory. Creates nothing.
std::expected<ArtifactRange, Error> readArtifactRange(std::string_view root, std::string_view id,
                                                      std::uint64_t offset, std::uint64_t limit);

// The process-wide lock that serialises publication and the quota cache.
std::mutex& storeLock() noexcept;

// The bytes the last quota scan found in this sha256 directory plus what was
// published there since, or nothing when the cache holds another directory
// or none. Takes the store lock.
std::optional<std::uint64_t> cachedStoreBytes(std::string_view shaDirectory);

}  // namespace varnell::tools::artifacts
