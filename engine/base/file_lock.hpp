// Cross-process advisory locks made of plain files.
//
// Locking "<path>" creates "<path>.lock" exclusively; its content is the
// holder's process id, one space and the wall-clock creation time in
// milliseconds ("4242 1718000000000", no newline). A lock whose holder died is
// taken over once its recorded time is more than `stale_ms` old, through claim
// files "<lock path>.claim.<16 hex digits>.<0-7>" created exclusively, so only
// one contender per stale lock proceeds. Every step is an exclusive create or
// an unlink, so the lock works between processes and between threads alike.
// Paths are byte strings held in fixed 1024-byte buffers; nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::file_lock {

inline constexpr std::size_t kPathBufferSize = 1024;
// The longest path acquire accepts: the path, ".lock" and 28 bytes of room for
// the claim suffix and the NUL fit in the buffer.
inline constexpr std::size_t kMaxLockedPathBytes = 990;
inline constexpr std::string_view kLockSuffix = ".lock";
// Content bytes read back from a lock or claim file.
inline constexpr std::size_t kSnapshotContentBytes = 64;
// Claim indexes per stale snapshot: 0 to 7.
inline constexpr std::uint32_t kClaimIndexes = 8;

// A lock profile.
struct Options {
  // A lock or claim file whose recorded time is more than this many
  // milliseconds in the past is stale.
  i128 stale_ms = 10000;
  // First pause between attempts; the pause doubles up to max_backoff_ms.
  std::uint64_t initial_backoff_ms = 5;
  std::uint64_t max_backoff_ms = 100;
  // Pauses before giving up, so one attempt more than that in all.
  std::uint32_t max_attempts = 100;
};

// Inbox, task list, team configuration and most callers: about 9.7 s of
// attempts before LockBusy.
inline constexpr Options kDefaultOptions{10000, 5, 100, 100};
// The knowledge-graph store's quarantine and migration lock: about 52 s.
inline constexpr Options kLongOptions{45000, 5, 100, 520};

// A held lock. Length 0 means not held. Besides the lock file's path it keeps
// what identifies the file this holder created, so release removes that file
// and never one a later holder created after taking the lock over.
struct Lock {
  std::uint64_t length = 0;
  char path[kPathBufferSize] = {};

  // The file this holder created: its identity and the content it holds.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  i128 modifiedNanos = 0;
  std::uint64_t contentLength = 0;
  char content[kSnapshotContentBytes] = {};

  std::string_view lockPath() const noexcept {
    return {path, static_cast<std::size_t>(length)};
  }
  std::string_view holderContent() const noexcept {
    return {content, static_cast<std::size_t>(contentLength)};
  }
};

// What is read back from a lock or claim file.
struct HolderSnapshot {
  i128 modifiedNanos = 0;
  std::uint64_t size = 0;
  std::uint64_t contentLength = 0;  // at most 64
  char content[kSnapshotContentBytes] = {};
  // The integer after the first space of the content; the modification time
  // in milliseconds when that cannot be read.
  i128 acquiredMillis = 0;
  bool present = false;

  std::string_view contentView() const noexcept {
    return {content, static_cast<std::size_t>(contentLength)};
  }
};

// Locks "<path>.lock". PathTooLong for a path over 990 bytes (or BadPath when
// it holds a NUL byte), NoParentDir when the lock file's folder is missing (at
// once, no retry), LockBusy when the attempts are used up.
std::expected<Lock, Error> acquire(std::string_view path, const Options& options);

// Removes the lock file when it is still the one this holder created; never
// fails; the length becomes 0. A lock of length 0 is left alone.
void release(Lock& lock) noexcept;

// Creates the file exclusively (mode 0644) and writes "<pid> <wall ms>" in one
// write. False, with errno set, when the create fails.
bool createExclusive(std::string_view path) noexcept;

// Opens read-only, fstat, reads up to 64 bytes. Not present when the file
// cannot be opened or examined.
HolderSnapshot readHolder(std::string_view path) noexcept;

// The name of a claim file for a stale snapshot: the lock path, ".claim.", the
// FNV-1a 64 hash of "<mtime ns>|<size>|<content>" in 16 lowercase hex digits,
// ".", the index. Returns the length written to `out` (NUL-terminated), or 0
// when it does not fit.
std::size_t claimPath(std::string_view lockPath, const HolderSnapshot& snapshot,
                      std::uint32_t index, char (&out)[kPathBufferSize]) noexcept;

// The errno's symbolic name without its leading E ("NOENT", "EXIST"); 0 is
// "SUCCESS", a value without a name "unnamed".
std::string_view errnoName(int err) noexcept;

}  // namespace varnell::file_lock
