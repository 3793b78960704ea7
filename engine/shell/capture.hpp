// Capture files and captured child processes.
//
// A capture file is a private temporary file below the state root's
// "/tool-results/spool" that takes bytes a tool produces outside the
// engine's memory: a child's output, or text written piece by piece. It has
// a byte cap fixed at creation, is written while open and read back only
// once sealed: in ranges, copied into an artifact spool, or taken as a tool
// result (inline bytes or a staged artifact). Releasing it (the destructor)
// closes and removes the file, sealed or not.
//
// startChild starts a child in a process group of its own with standard
// input from "/dev/null" and its output on two descriptors the caller
// gives; runCaptured runs a child to completion with its output going to
// two capture files, watched every 25 ms, under a timeout, a cancel flag, a
// total output limit and a progress callback.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::tools::artifacts {
class Spool;
}

namespace varnell::shell::capture {

// Copies read and write at most this much at a time.
inline constexpr std::size_t kCopyChunkBytes = 65536;
// takeContent falls back to inline content up to this size when staging fails.
inline constexpr std::uint64_t kInlineFallbackBytes = 65536;
inline constexpr std::uint64_t kStdoutCapBytes = 134217728;
inline constexpr std::uint64_t kStderrCapBytes = 65536;
// A captured run is stopped once its two files together pass this size.
inline constexpr std::uint64_t kTotalOutputLimitBytes = 134217727;
inline constexpr std::uint64_t kPollIntervalMs = 25;
inline constexpr std::uint64_t kProgressIntervalMs = 2000;

class CaptureFile {
 public:
  // Makes the private spool directory and a new "capture-<32 hex>.tmp" in
  // it (read-write, exclusive, no-follow, mode 0600, close-on-exec), checked
  // to be a private regular file with one link. Failures:
  // ArtifactRootUnavailable (empty root), ArtifactTooLarge (cap 0), the
  // directory errors, RandomFailed, OutOfMemory, ArtifactTempOpenFailed,
  // ArtifactStatFailed, ArtifactUnsafeFile; nothing is left behind.
  static std::expected<CaptureFile, Error> create(std::string_view stateRoot, std::uint64_t cap);

  CaptureFile(CaptureFile&& other) noexcept;
  CaptureFile& operator=(CaptureFile&& other) noexcept;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  // Closes the descriptor and unlinks the file (a failure is ignored).
  ~CaptureFile();

  // Writes all the bytes. ArtifactSpoolClosed (sealed), ArtifactTooLarge
  // (more than the room left; nothing is written), ArtifactWriteFailed (the
  // size stays as it was).
  std::expected<void, Error> append(std::string_view bytes);
  // ArtifactSpoolClosed, ArtifactCaptureEmpty, SyncFailed,
  // ArtifactSeekFailed (the capture stays sealed).
  std::expected<void, Error> seal();
  // After a child wrote through the descriptor: checks the file, cuts it to
  // the cap, syncs and seals it. Answers whether it was complete (no cut).
  // ArtifactSpoolClosed, ArtifactStatFailed, ArtifactUnsafeFile,
  // ArtifactResizeFailed, SyncFailed, ArtifactSeekFailed.
  std::expected<bool, Error> sealAfterChild();

  // One read at the current position (0 at the end).
  // ArtifactCaptureNotSealed, ArtifactReadFailed.
  std::expected<std::size_t, Error> read(std::span<char> destination);
  // Exactly `length` bytes from `offset`. ArtifactCaptureNotSealed,
  // InvalidReadOffset, OutOfMemory, ArtifactSeekFailed, ArtifactReadFailed,
  // ArtifactSourceChanged.
  std::expected<std::string, Error> readRange(std::uint64_t offset, std::uint64_t length);
  // Appends the range to the spool in 65,536-byte pieces. The range read's
  // failures and the spool's append failures.
  std::expected<void, Error> copyToSpool(tools::artifacts::Spool& spool, std::uint64_t offset,
                                         std::uint64_t length);
  // Copies the first `count` bytes into `destination`, dropping control
  // bytes other than TAB, LF and CR. ArtifactCaptureNotSealed,
  // ArtifactSeekFailed, ArtifactReadFailed, ArtifactSourceChanged and the
  // destination's append failures.
  std::expected<void, Error> fillFromReader(std::uint64_t count, CaptureFile& destination);
  // The whole content as a tool result: inline when permitted and within
  // `inlineLimit`, else staged as an artifact (falling back to inline up to
  // 65,536 bytes when staging fails for a reason other than OutOfMemory).
  // Failures are carried in the result's error.
  tools::ContentResult takeContent(std::string_view stateRoot, std::uint8_t contentClass,
                                   bool inlinePermitted, std::uint64_t inlineLimit);

  int descriptor() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t cap() const noexcept { return cap_; }
  bool sealed() const noexcept { return sealed_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& directory() const noexcept { return directory_; }

  // Writes one byte (the collapsing writer): ArtifactSpoolClosed,
  // ArtifactTooLarge (at the cap), ArtifactWriteFailed.
  std::expected<void, Error> writeOneByte(char byte);

 private:
  CaptureFile(std::string directory, std::string path, std::uint64_t cap, int fd) noexcept;
  void release() noexcept;
  // Writes without the sealed and room checks; the size grows on success.
  std::expected<void, Error> writeAll(std::string_view bytes);
  std::expected<void, Error> checkRange(std::uint64_t offset, std::uint64_t length) const;
  // Reads `length` bytes from the current position in pieces of at most
  // 65,536 bytes, handing each to `take`. ArtifactReadFailed,
  // ArtifactSourceChanged (end of file first), or what `take` answers.
  std::expected<void, Error> readChunks(
      std::uint64_t length, const std::function<std::expected<void, Error>(std::span<char>)>& take);

  std::string directory_;
  std::string path_;
  std::uint64_t cap_ = 0;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  bool sealed_ = false;
};

// A byte sink that writes into a capture file and folds whitespace: leading
// whitespace is dropped, each run of whitespace between two other bytes
// becomes one space, trailing whitespace is never written, and other control
// bytes are ignored.
class CollapsingWriter {
 public:
  explicit CollapsingWriter(CaptureFile& capture) noexcept : capture_(&capture) {}
  std::expected<void, Error> writeByte(char byte);

 private:
  CaptureFile* capture_;
  bool pendingSpace_ = false;
};

// Starts a child: its own process group, standard input from "/dev/null",
// standard output and error on the given descriptors, the working directory
// when given, the program (argv[0], no PATH search) with the environment
// list ("NAME=VALUE" entries) when given, else the engine's environment when
// `inheritEnvironment` is set, else an empty one. Holds the spawn lock
// around the status pipe, fork and process group. Answers the child's pid.
// Failures: ChildChdirFailed, ChildExecFailed (the child's errno and stage in
// proc::lastChildFailure), SpawnFailed, PipeFailed.
std::expected<pid_t, Error> startChild(std::span<const char* const> argv, int stdoutFd,
                                       int stderrFd,
                                       std::optional<std::string_view> workingDirectory,
                                       bool inheritEnvironment,
                                       const std::vector<std::string>* environment);

struct CapturedRun {
  CaptureFile stdoutCapture;  // sealed, cap 128 MiB
  CaptureFile stderrCapture;  // sealed, cap 64 KiB
  // The exit code, minus the signal number when a signal ended the child,
  // -9 when the run stopped it for too much output.
  std::int32_t exitStatus = 0;
  // The child ended on its own and neither capture was cut.
  bool complete = false;
};

// Elapsed milliseconds and the program's base name.
using ProgressFn = std::function<void(std::uint64_t elapsedMs, std::string_view program)>;

// Runs a child to completion with an empty environment and the engine's
// working directory, its output into two new captures under the state root.
// A start failure other than ChildChdirFailed, ChildExecFailed and
// OutOfMemory is retried once after 150 ms (then SpawnError). Every 25 ms:
// the cancel flag (Aborted), the timeout (0: none; Timeout), the progress
// callback every 2000 ms, the child's end, the captures' safety, and the
// total output limit (the child is stopped: exit status -9, not complete).
// Every failure stops and reaps the child and removes both files. The
// cancel flag is the tool context's: bit 0 set means cancelled.
std::expected<CapturedRun, Error> runCaptured(std::span<const char* const> argv,
                                              std::string_view stateRoot,
                                              const std::atomic<std::uint8_t>* cancel,
                                              std::uint64_t timeoutMs, const ProgressFn& progress);

}  // namespace varnell::shell::capture
