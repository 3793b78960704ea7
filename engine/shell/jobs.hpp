// The background job manager of a session: shell commands running in process
// groups of their own, their output going to two spool files per job, the
// job records behind the manager's mutex, a reaper thread that stops jobs
// past their time limit (and Monitors past their expiry), the stop of one
// job (KillShell), the non-blocking exit recording, the interactive-prompt
// guess on a job's output spool, and the final shutdown.
//
// Jobs come from the Bash tool (background starts and foreground commands
// moved to the background) and from the Monitor tool. Records are never
// removed before shutdown: tools and the turn loop find them by id for the
// life of the session.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::shell::jobs {

inline constexpr std::size_t kJobIdBytes = 12;
inline constexpr std::size_t kOwnerBytes = 24;
// Spool paths longer than this are not opened.
inline constexpr std::size_t kMaxSpoolPathBytes = 1024;
// A Monitor's token bucket holds at most this many tokens.
inline constexpr std::uint8_t kMonitorBucketTokens = 10;
// The command as a job record keeps it: at most this many bytes.
inline constexpr std::size_t kCommandPreviewBytes = 120;
// SIGTERM to SIGKILL, for every stop of a job.
inline constexpr std::uint64_t kStopGraceMs = 200;
// The reaper wakes at least this often while a deadline is pending.
inline constexpr std::uint64_t kReaperWaitStepMs = 250;
// The reaper kills at most this many jobs per pass.
inline constexpr std::size_t kKillBatch = 32;
inline constexpr std::size_t kReaperStackBytes = 262144;
inline constexpr std::size_t kReaperGuardBytes = 4096;
// A stop waiting for another stop of the same job looks again this often.
inline constexpr std::uint64_t kStopRetryMs = 10;

using JobId = std::array<char, kJobIdBytes>;
// Ties a job to the agent that started it; compared byte for byte.
using OwnerIdentity = std::array<char, kOwnerBytes>;

enum class JobStatus : std::uint8_t { running = 0, exited = 1, killed = 2, failed = 3 };

// "running", "exited", "killed", "failed".
std::string_view statusName(JobStatus status) noexcept;

// Delivery state of a Monitor: where its output has been read to, its rate
// limit, and how it ended. Persists across turns.
struct MonitorDelivery {
  std::uint64_t readOffset = 0;  // bytes of the stdout spool already taken
  std::uint8_t tokens = kMonitorBucketTokens;
  std::uint64_t lastRefillMs = 0;
  std::uint32_t suppressedLines = 0;  // saturating
  std::uint64_t suppressionStartMs = 0;
  bool suppressionActive = false;
  bool cutLine = false;  // the rest of a line cut at a full read is skipped
  bool ended = false;
  bool stoppedForRate = false;
  bool expired = false;  // stopped because its expiry passed (the timed-out flag)
  std::optional<std::uint64_t> expiryLimitMs;  // the timeout; absent: persistent
  std::uint32_t eventsDelivered = 0;  // lines delivered, saturating
  std::uint64_t monitorStartMs = 0;   // when the Monitor tool prepared the record
  std::optional<std::uint64_t> killDeadlineMs;  // set by the reaper after SIGTERM
};

struct BackgroundJob {
  JobId id{};
  OwnerIdentity owner{};
  // The job runs detached from any tool call (a background start, or a
  // foreground command moved to the background): its end is news for the
  // agent. 1 for such a job, 0 while a tool call still waits on it.
  std::uint8_t agentOwned = 0;
  JobStatus status = JobStatus::running;
  // Minus the signal number when a signal ended it; absent while running and
  // when the job ended but its status could not be read (unknown).
  std::optional<std::int32_t> exitCode;
  // The command as given (before shell wrapping), at most 120 bytes, cut at
  // a character boundary, invalid UTF-8 replaced by U+FFFD.
  std::string command;
  std::string description;  // Monitors: what is being monitored
  std::string stdoutPath;
  std::string stderrPath;
  // The cursors: bytes of each spool already handed to the model.
  std::uint64_t stdoutBytesRead = 0;
  std::uint64_t stderrBytesRead = 0;
  std::uint64_t startMs = 0;  // monotonic
  std::optional<std::uint64_t> endMs;
  // The BashOutput poll guard.
  std::uint64_t lastPollMs = 0;
  std::uint8_t lowYieldPolls = 0;
  // The watch of a background Bash job: its time limit counted from the
  // start (present once armed), whether the limit fired, the kill deadline
  // the reaper set after SIGTERM, and the stall watch of the turn loop (the
  // output size at its last change, when that was, whether the model was
  // told the job seems to wait for input).
  std::uint64_t timeLimitMs = 0;
  bool timeLimitConfigured = false;
  bool stoppedByTimeLimit = false;
  std::optional<std::uint64_t> watchKillDeadlineMs;
  std::uint64_t lastOutputSize = 0;
  std::uint64_t lastOutputChangeMs = 0;
  bool inputWaitNotified = false;
  bool monitor = false;
  MonitorDelivery monitorState;  // read when `monitor` is set
  // A stop is under way (SIGTERM sent, reaping pending): pollers leave the
  // job alone, and a second stopper waits for the first.
  bool stopRequested = false;
  bool finishedNotified = false;  // the turn loop has finished with its notices
  // The end was reported to the agent (KillShell, BashOutput): no end
  // notice is due any more.
  bool finalNotice = false;
  bool foreground = false;  // a tool call is still waiting on the job
  bool spoolFilesRemoved = false;
  bool watched = false;  // may carry a watch: the reaper was started at its spawn
  pid_t processGroup = 0;  // also the group leader's process id; 0: no process

  std::string_view idText() const noexcept { return {id.data(), id.size()}; }

  // Unlinks the two spool files unless that was done; a file already gone
  // counts as removed, any other failure (a path over 1024 bytes included)
  // does not, and the next call tries again. Under the manager's mutex once
  // the job is in the manager.
  void removeSpoolFiles() noexcept;
};

// One job to stop by force: its process group and id.
struct ExpiredJob {
  pid_t processGroup = 0;
  JobId id{};
};

// What a Monitor brings to its spawn.
struct MonitorSpec {
  std::string description;
  MonitorDelivery delivery;
};

// The arguments of a spawn.
struct SpawnRequest {
  std::string_view command;
  std::optional<std::string_view> workingDirectory;  // absent: the engine's own
  bool foreground = false;
  OwnerIdentity owner{};
  bool background = false;
  std::optional<MonitorSpec> monitor;
  bool watched = false;
};

class JobManager;

// Starts a job: the command through the platform shell in a new process
// group, standard input from "/dev/null", standard output and error into
// the new spool files "<directory>/<id>.out" and ".err" (created
// exclusively, never through a link, mode 0600), the engine's environment
// with the ripgrep directory on PATH. Returns a copy of the new record.
// Failures: ensureReaper's (when watched), RandomFailed, OpenFailed,
// JobIdCollision (the id is in use here or its spool files exist already;
// only this spawn's own files are removed), OutOfMemory, ChildChdirFailed,
// ChildExecFailed, SpawnFailed. A failed spawn leaves no record, no file and
// no process behind.
std::expected<BackgroundJob, Error> spawnJob(JobManager& manager, const SpawnRequest& request);

class JobManager {
 public:
  // Guards the job table, every record in it and the reaper's fields.
  std::mutex mutex;
  // In start order; records keep their address while the manager lives.
  // Jobs join it through add() alone, which keeps the id index in step.
  std::deque<BackgroundJob> jobs;
  // Monotonic milliseconds, and the pause between SIGTERM and SIGKILL of
  // the turn loop's expiry pass; tests replace them.
  std::function<std::uint64_t()> clock;
  std::function<void(std::uint64_t ms)> pause;
  // The id of the next job: six bytes from "/dev/urandom" as twelve
  // hexadecimal digits (RandomFailed, logged, when the device fails); tests
  // replace it.
  std::function<std::expected<JobId, Error>()> newId;

  // A manager without a spool directory (spawns fail with OpenFailed).
  JobManager();
  // Shuts down unless that was done.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // A manager whose spool directory is TMPDIR (or "/tmp" when it is unset or
  // empty), "/quillmarks-jobs/" and the real user id. A "quillmarks-jobs"
  // directory made here is shared like "/tmp" (mode 1777); the user's own
  // directory is made with mode 0700 and must then be a directory, not a
  // link, owned by the real user, of mode 0700 (else
  // JobSpoolDirectoryUnsafe, logged with the reason). Failures: OutOfMemory,
  // PathTooLong, MkdirFailed, JobSpoolDirectoryUnsafe.
  static std::expected<std::unique_ptr<JobManager>, Error> create();
  // The same below another temporary directory.
  static std::expected<std::unique_ptr<JobManager>, Error> createIn(std::string_view tempRoot);

  const std::string& spoolDirectory() const noexcept { return spoolDirectory_; }
  std::uint64_t nowMs() const;

  // Adds a record under the mutex and returns it.
  BackgroundJob& add(BackgroundJob job);

  // The job with this id, or null (also for an id that is not 12 bytes).
  // The caller holds the mutex while it uses the result.
  BackgroundJob* findById(std::string_view id) noexcept;

  // Starts the reaper thread (256 KiB stack, 4 KiB guard) unless it runs.
  // Failures: SystemResources, OutOfMemory, Unexpected.
  std::expected<void, Error> ensureReaper();

  // Arms the watch of a job spawned watched: time limit counted from its
  // start, output bookkeeping reset. A job that no longer runs is left
  // alone. Failures: JobNotFound, JobUnwatched.
  std::expected<void, Error> startWatch(std::string_view id, std::uint64_t timeLimitMs);

  // Stops one job: nothing when it no longer runs; otherwise SIGTERM to its
  // group, 200 ms, SIGKILL, a wait for the process, and the job is killed
  // with exit code -9 unless its end was recorded meanwhile. A second stop
  // of the same job waits for the first. Failure: JobNotFound.
  std::expected<void, Error> killJob(std::string_view id);

  // Sends SIGKILL to every listed process group, reaps each process
  // (reapPid), then under the mutex clears each found job's stop-requested
  // flag and marks a job still running killed with exit code -9, ended now.
  // A job that ended by itself meanwhile is still recorded that way. Process
  // groups of 1 or less are never signalled nor waited for.
  void enforceTimeLimits(std::span<const ExpiredJob> list);

  // One expiry pass for an owner at a turn boundary: collects the owner's
  // expired jobs (logLimitReached); when there are any, sends SIGTERM to their
  // process groups, pauses 200 ms and stops them by force
  // (enforceTimeLimits). Called without the mutex.
  void expireTimeLimits(const OwnerIdentity& owner, std::uint64_t now);

  // The number of jobs still running after an exit poll.
  std::size_t runningCount();

  // Ends the reaper, stops every running job (SIGTERM, 200 ms, SIGKILL,
  // wait) and removes every job's spool files. The last use of the manager:
  // afterwards it holds no jobs. A second call does nothing.
  void shutdown();

 private:
  friend std::expected<BackgroundJob, Error> spawnJob(JobManager&, const SpawnRequest&);
  struct IdHash {
    std::size_t operator()(const JobId& id) const noexcept;
  };
  static void* reaperMain(void* self);
  void reaperLoop();
  // Removes the last record and its index entry (a failed insertion).
  void popLast() noexcept;

  std::string spoolDirectory_;
  // Position in `jobs` of each id (the first job when ids repeat).
  std::unordered_map<JobId, std::size_t, IdHash> index_;
  std::condition_variable wake_;
  pthread_t reaper_{};
  bool reaperStarted_ = false;
  bool stop_ = false;
  bool shutDown_ = false;
};

// Records, without blocking, the end of every running job that is not being
// stopped and has a process: exit status, or minus the signal number; exited
// for a code of 0 or more, killed below; ended now. When the process is gone
// but its status cannot be read (it is no longer a child) the exit code stays
// absent (unknown) and the job is exited. Logs INFO [job] "bg exit id=<id>
// code=<code> status=<word>" for each ("code=unknown" without a code). The
// caller holds the manager's mutex.
void logJobExit(JobManager& manager);

// Under the manager's mutex (taken here): records exits (logJobExit), then
// walks the jobs in order and appends to `list` every running job that is not
// being stopped, belongs to `owner` when one is given, and is past its
// deadline: a background job with a time limit that has not been reached
// before (it is marked stopped by the time limit and logs INFO [job] "bg time
// limit reached id=<id>"), or a Monitor with an expiry that has not ended (it
// is marked ended and expired and logs INFO [job] "monitor timeout reached
// id=<id>"). Each appended job is marked stop-requested. The deadline is
// start + limit at or before `nowMs`. When the list cannot grow the walk
// stops; the entries appended so far stand.
void logLimitReached(JobManager& manager, const std::optional<OwnerIdentity>& owner,
                     std::uint64_t nowMs, std::vector<ExpiredJob>& list);

// Waits for the child `pid` to end (blocking), retrying while a signal
// interrupts the wait; any other failure ends it quietly. Ids of 1 or less
// are not waited for (they would name a group or no child of ours).
void reapPid(pid_t pid) noexcept;

// True when the last line of the spool file looks like a prompt waiting for
// input. Reads only the file's last 512 bytes; every error reads as false.
bool looksLikeInputPrompt(std::string_view path) noexcept;

// Current size of a spool file (open, seek to the end); 0 when the path is
// longer than 1024 bytes or the file cannot be opened or measured.
std::uint64_t spoolSize(std::string_view path) noexcept;

// The environment a job gets: `environment` with `directory` appended to
// the first entry named exactly PATH (after a ":", or alone when its value
// is empty), or a "PATH=<directory>" entry added at the end when there is
// none.
std::vector<std::string> withDirectoryOnPath(std::vector<std::string> environment,
                                             std::string_view directory);

// The KillShell tool: stops the caller's job named by "job_id" and answers
// {"job_id":"…","status":"…"} with ,"exit_code":N when the job has one.
// Failures: MissingJobId, JobsNotAvailable (no job manager), JobNotFound (no
// such job, another agent's job, or gone during the stop).
std::expected<std::string, Error> runKillShell(tools::ToolOutcome& out,
                                               tools::ToolContext& context,
                                               std::string_view arguments);

}  // namespace varnell::shell::jobs
