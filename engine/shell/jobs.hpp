// Background jobs as the turn loop sees them: the job records behind the job
// manager's mutex, the expiry pass that stops jobs past their time limit (and
// Monitors past their expiry), the non-blocking exit recording, and the
// interactive-prompt guess on a job's output spool.
//
// Starting jobs (the Bash and Monitor tools) is not done here.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnell::shell::jobs {

inline constexpr std::size_t kJobIdBytes = 12;
inline constexpr std::size_t kOwnerBytes = 24;
// Spool paths longer than this are not opened.
inline constexpr std::size_t kMaxSpoolPathBytes = 1024;
// A Monitor's token bucket holds at most this many tokens.
inline constexpr std::uint8_t kMonitorBucketTokens = 10;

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
  bool expired = false;  // stopped because its expiry passed
  std::optional<std::uint64_t> expiryLimitMs;
  std::uint32_t eventsDelivered = 0;  // lines delivered, saturating
};

struct BackgroundJob {
  JobId id{};
  OwnerIdentity owner{};
  std::uint8_t agentOwned = 0;
  JobStatus status = JobStatus::running;
  // Minus the signal number when a signal ended it; absent while running and
  // when the job ended but its status could not be read (unknown).
  std::optional<std::int32_t> exitCode;
  std::string command;
  std::string description;
  std::string stdoutPath;
  std::string stderrPath;
  std::uint64_t stdoutBytesRead = 0;
  std::uint64_t stderrBytesRead = 0;
  std::uint64_t startMs = 0;  // monotonic
  std::optional<std::uint64_t> endMs;
  std::uint64_t timeLimitMs = 0;
  bool timeLimitConfigured = false;
  bool stoppedByTimeLimit = false;
  bool monitor = false;
  bool stopRequested = false;  // collected for stopping and not yet reaped
  bool finishedNotified = false;
  bool finalNotice = false;  // Monitors: the final notice is pending
  bool inputWaitNotified = false;
  std::uint64_t lastOutputSize = 0;
  std::uint64_t lastOutputChangeMs = 0;
  MonitorDelivery monitorState;
  pid_t processGroup = 0;  // also the group leader's process id; 0: no process

  std::string_view idText() const noexcept { return {id.data(), id.size()}; }
};

// One job to stop by force: its process group and id.
struct ExpiredJob {
  pid_t processGroup = 0;
  JobId id{};
};

class JobManager {
 public:
  // Guards the job table and every record in it.
  std::mutex mutex;
  // In start order; records keep their address while the manager lives.
  // Jobs join it through add() alone, which keeps the id index in step.
  std::deque<BackgroundJob> jobs;
  // Monotonic milliseconds, and the pause between SIGTERM and SIGKILL; tests
  // replace them.
  std::function<std::uint64_t()> clock;
  std::function<void(std::uint64_t ms)> pause;

  JobManager();

  std::uint64_t nowMs() const;

  // Adds a record under the mutex and returns it.
  BackgroundJob& add(BackgroundJob job);

  // The job with this id, or null (also for an id that is not 12 bytes).
  // The caller holds the mutex while it uses the result.
  BackgroundJob* findById(std::string_view id) noexcept;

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

 private:
  struct IdHash {
    std::size_t operator()(const JobId& id) const noexcept;
  };
  // Position in `jobs` of each id (the first job when ids repeat).
  std::unordered_map<JobId, std::size_t, IdHash> index_;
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

}  // namespace varnell::shell::jobs
