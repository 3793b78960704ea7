// Small file routines shared by the engine's file-backed stores: making a
// directory with its parents, atomic file replacement, a JSON array file that
// must exist, whole-file reads and stat. Paths are byte strings held in fixed
// 1024- or 1025-byte buffers; a path holding a NUL byte is refused (BadPath)
// rather than cut short. Only readSmallFile and readAllFd allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::fs {

inline constexpr std::size_t kPathBufferSize = 1024;

// What fstat says about an open descriptor.
struct FileInfo {
  i128 modifiedNanos = 0;
  std::uint64_t size = 0;
  std::uint64_t linkCount = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint16_t mode = 0;
  std::uint32_t uid = 0;
  bool isRegularFile = false;  // file type bits 0x8000
  bool isDirectory = false;    // file type bits 0x4000

  // StatFailed when fstat fails or reports a negative size.
  static std::expected<FileInfo, Error> fromFd(int fd) noexcept;
};

// Makes the directory and its missing parents with `mode`. An empty or
// existing path succeeds at once; PathTooLong from 1025 bytes. Without
// `best_effort` a failed mkdir is logged (scope "fs") and the final one gives
// MkdirFailed; with it every failure is silent success. Callers use 0700 with
// best_effort off and 0755 with it on.
std::expected<void, Error> mkdirParents(std::string_view path, std::uint32_t mode, bool best_effort);

// Replaces the file with `bytes`: writes a uniquely named temporary file
// "<path>.tmp.<pid>.<n>" in the same folder, fsyncs it, renames it onto the
// path and fsyncs the folder. PathTooLong when the temporary name does not fit
// in 1024 bytes, OpenFailed, WriteFailed (write, fsync or close), RenameFailed.
// A failure leaves the old file as it was and no temporary file behind.
std::expected<void, Error> writeFileAtomic(std::string_view path, std::string_view bytes);

// Makes sure a JSON array file exists: creates its folder (mode 0700), then
// the file holding "[]" unless it already exists (an existing file is left as
// it is). BadPath for an empty path or one of 1024 bytes or more.
std::expected<void, Error> ensureJsonArrayFile(std::string_view path);

// The whole file, read in 4096-byte chunks; nothing when the path has 1024
// bytes or more, the file cannot be opened or a read fails.
std::optional<std::string> readSmallFile(std::string_view path);

struct PathStat {
  i128 modifiedNanos = 0;
  std::uint64_t size = 0;
};

// Opens read-only (without waiting for a FIFO's writer or a device) and
// fstat. PathTooLong over 1024 bytes, StatFailed when the open or fstat
// fails.
std::expected<PathStat, Error> statPath(std::string_view path) noexcept;

// unlink(2); the error is the errno (ENAMETOOLONG from 1024 bytes, EINVAL for
// a path holding a NUL byte).
std::expected<void, int> unlink(std::string_view path) noexcept;

// Everything from the descriptor's current position to end of file, read in
// chunks of at most 65 536 bytes. FileTooLarge as soon as more than
// `maxBytes` have been read, ReadError when a read fails (an interrupted read
// is retried), OutOfMemory when the buffer cannot grow. The descriptor stays
// open and is never seeked: it only moves on by what was read, and on failure
// the bytes already consumed are gone.
std::expected<std::string, Error> readAllFd(int fd, std::size_t maxBytes);

// The running executable's absolute path (from /proc/self/exe); nothing when
// it cannot be read or does not fit in 1024 bytes.
std::optional<std::string> executablePath();

}  // namespace varnell::fs
