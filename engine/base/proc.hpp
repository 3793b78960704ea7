// The child process runner: the one place that forks and execs a short-lived
// external program (git, ripgrep, shell snippets, ...) and collects its
// output. Each child leads a process group of its own, exec failures come back
// precisely through a close-on-exec status pipe, output is collected under a
// deadline, a cap and a cancellation check, and whatever was started is
// stopped (SIGTERM, then SIGKILL to the group) and reaped before the call
// returns. No PATH search: the first argument must be a path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::proc {

// A growable list of owned NUL-terminated strings, handed to spawn as an
// argument vector. The list given to spawn ends with a null entry
// (appendNull); its count includes that entry.
class ArgvList {
 public:
  ArgvList() = default;
  ArgvList(const ArgvList&) = delete;
  ArgvList& operator=(const ArgvList&) = delete;
  ArgvList(ArgvList&&) noexcept = default;
  ArgvList& operator=(ArgvList&&) noexcept = default;
  ~ArgvList() = default;

  // Copies the text with a NUL terminator and appends it.
  void appendDupe(std::string_view text);
  // Appends the terminating null entry.
  void appendNull();

  // The entries, null entry included.
  std::span<const char* const> view() const noexcept { return pointers_; }
  std::size_t size() const noexcept { return pointers_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> storage_;
  std::vector<const char*> pointers_;
};

// The process-wide lock every child start of the engine holds around its
// status pipe, fork and process-group setup, so that no other start's fork
// copies a descriptor that is still meant for one child only.
std::mutex& spawnLock() noexcept;

// Elapsed milliseconds since the fork and the program's base name.
using ProgressFn = std::function<void(std::uint64_t elapsedMs, std::string_view program)>;
// True once the caller wants the child stopped.
using CancelFn = std::function<bool()>;

struct SpawnOptions {
  std::uint64_t timeout_ms = 0;  // 0: no deadline; counted from just after the fork
  // Collection stops once standard output and standard error together hold
  // this many bytes.
  std::uint64_t max_output_bytes = 0;
  // Bytes for the child's standard input; absent: "/dev/null" (never the
  // engine's own standard input, which may be the host's link).
  std::optional<std::string_view> stdin_bytes;
  CancelFn cancelled;  // polled on every pass of the collection loop; may be empty
  ProgressFn progress;  // called at most every 2000 ms; may be empty
  std::optional<std::string_view> cwd;  // absent: inherit
  bool capture_stderr = true;  // false: the child's standard error goes to "/dev/null"
  // True: a deadline returns the output so far with timed_out set instead of
  // the failure Timeout.
  bool keep_output_on_timeout = false;
  bool inherit_env = false;  // false: the child gets an empty environment
};

// exit_code when the wait status of a stopped child could not be obtained.
inline constexpr std::int32_t kExitCodeUnknown = std::numeric_limits<std::int32_t>::min();

struct SpawnResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit status when the child exited, otherwise the negated signal
  // number; kExitCodeUnknown when the child was stopped and its status could
  // not be read.
  std::int32_t exit_code = 0;
  bool timed_out = false;
  bool completed = false;  // the child ended by itself and all output was read
};

// Runs one child to completion. argv holds the program path and its
// arguments; entries after the first null entry are ignored.
// Failures: PipeFailed, SpawnFailed, ChildChdirFailed, ChildExecFailed (the
// child's errno and stage in lastChildFailure()), ReadError, Timeout, Aborted,
// OutOfMemory. Reaching the output cap is not a failure: the result comes
// back with completed false.
std::expected<SpawnResult, Error> spawn(std::span<const char* const> argv,
                                        const SpawnOptions& options);

// Logs the command, then spawns with standard error captured, no standard
// input and an empty environment, once more after a 150 ms pause when the
// first attempt failed for a reason other than Timeout, OutOfMemory, Aborted,
// ChildChdirFailed or ChildExecFailed. Those five are returned as they are;
// any other failure becomes SpawnError. `cancelled` and `progress` may be
// absent.
std::expected<SpawnResult, Error> runCollect(std::span<const char* const> argv,
                                             const std::atomic<bool>* cancelled,
                                             std::uint64_t timeoutMs, const ProgressFn& progress,
                                             std::uint64_t maxOutputBytes,
                                             std::optional<std::string_view> cwd);
// The same with any cancellation check (may be empty).
std::expected<SpawnResult, Error> runCollect(std::span<const char* const> argv,
                                             const CancelFn& cancelled, std::uint64_t timeoutMs,
                                             const ProgressFn& progress,
                                             std::uint64_t maxOutputBytes,
                                             std::optional<std::string_view> cwd);

// What a child reported when it could not start: its errno and the stage
// (kStageChdir or kStageExec).
struct ChildFailure {
  std::uint32_t childErrno = 0;
  std::uint8_t stage = 0;
};

// The calling thread's record of the last child that failed to start:
// cleared at the start of every child start on the thread, set when the
// child reports ChildChdirFailed or ChildExecFailed.
std::optional<ChildFailure> lastChildFailure() noexcept;
// Reads and clears it (the failure texts consume it).
std::optional<ChildFailure> takeLastChildFailure() noexcept;
void clearLastChildFailure() noexcept;
void recordChildFailure(ChildFailure failure) noexcept;

inline constexpr std::size_t kPreviewBytes = 1024;

// The arguments joined by single spaces, written into `buffer`. Stops at a
// null entry and before an argument that would not fit together with its
// separating space; after the eighth of more than eight arguments appends
// " ..." (when the text is at most 1019 bytes then) and leaves the rest out.
std::string_view formatArgvPreview(std::span<char, kPreviewBytes> buffer,
                                   std::span<const char* const> argv) noexcept;

// Info line under "spawn": "exec argv=[<preview>] timeout_ms=<timeout>".
void logExec(std::span<const char* const> argv, std::uint64_t timeoutMs);

// SIGTERM to the process group led by pid, 200 ms pause, SIGKILL to the
// group; errors are ignored and nothing is reaped.
void killProcessGroup(pid_t pid) noexcept;
// killProcessGroup, then reaps pid.
void killGroupAndReap(pid_t pid) noexcept;
// SIGTERM to the group, 50 ms pause, SIGKILL to the group; no reap.
void terminateGroup(pid_t pid) noexcept;
// Blocking waitpid, retried on EINTR: the raw wait status, or nothing when
// the wait failed (a failed wait is never mistaken for exit status 0).
std::optional<int> reap(pid_t pid) noexcept;
// Sleeps 150 ms, resuming with the remaining time after a signal.
void retryPause() noexcept;

// A copy of the engine's environment, one "NAME=VALUE" entry per element, in
// order.
std::vector<std::string> copyEnviron();

struct PipeEnds {
  int read = -1;
  int write = -1;
};

// pipe(2) with FD_CLOEXEC on both ends; on failure nothing stays open and
// errno tells why.
std::optional<PipeEnds> pipeCloexec() noexcept;
// A close-on-exec pipe whose ends are both at descriptor 3 or above.
std::optional<PipeEnds> openStatusPipe() noexcept;

// What the status pipe told about the exec.
struct ExecStatus {
  bool failed = false;
  std::uint32_t stage = 0;  // 1: chdir failed, 2: exec failed
  std::int32_t childErrno = 0;
};

inline constexpr std::uint32_t kStageChdir = 1;
inline constexpr std::uint32_t kStageExec = 2;

// Reads the status pipe for up to 2000 ms in poll slices of at most 100 ms.
// End of file with no bytes, or no bytes by the deadline, means the exec
// succeeded; a full record means failure; 1 to 7 bytes count as an exec
// failure with errno 0.
ExecStatus awaitExecStatus(int statusReadFd) noexcept;

// Everything the child needs between fork and exec, prepared before the fork
// so that the child allocates nothing.
struct ChildPlan {
  const char* const* argv = nullptr;  // null-terminated
  const char* const* envp = nullptr;  // null-terminated
  const char* cwd = nullptr;          // nullptr: inherit
  int cwdErrno = 0;                   // non-zero: report this instead of calling chdir
  int stdinRead = -1;                 // -1: "/dev/null"
  int stdinWrite = -1;
  int stdoutRead = -1;
  int stdoutWrite = -1;
  int stderrRead = -1;                // -1 when standard error is not captured
  int stderrWrite = -1;
  int statusRead = -1;
  int statusWrite = -1;
};

// The whole child side after fork: a process group of its own, standard
// input (stdinRead, else "/dev/null"), output and error (stderrWrite, else
// "/dev/null") in place, the other pipe ends closed, then childExec.
// Async-signal-safe.
[[noreturn]] void childStart(const ChildPlan& plan) noexcept;

// Child side only; async-signal-safe.
// Puts the descriptors onto 0 (when stdinFd is not -1), 1 and 2, first moving
// any of them that sits at 0, 1 or 2 higher up; closes the sources. Returns 0
// or the errno of a failed call.
int childSetupStdio(int stdinFd, int stdoutFd, int stderrFd) noexcept;
// Empties the signal mask and puts every signal's action back to the
// default.
void childResetSignals() noexcept;
// Marks every descriptor from 3 up close-on-exec, so the program starts with
// descriptors 0 to 2 only.
void childCloseExtraDescriptorsOnExec() noexcept;
// Writes the 8-byte record (the stage in byte 0, bytes 1 to 3 zero, the
// errno as a native-order u32 at byte 4), retrying EINTR and short writes.
void childReportFailure(int statusFd, std::uint32_t stage, std::int32_t err) noexcept;
// The last step of the child side: the working directory (a path of 1024
// bytes or more is refused with ENAMETOOLONG), the signals reset, descriptors
// from 3 up close-on-exec, then execve; a failure is reported to the status
// pipe (stage 1 for the working directory, 2 for the exec) and the child
// exits with 127.
[[noreturn]] void childExec(const ChildPlan& plan) noexcept;

}  // namespace varnell::proc
