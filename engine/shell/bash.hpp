// The Bash tool's command screening, its foreground run and background
// start through the session's job manager, and its result JSON.
//
// A foreground command runs as a job while the calling thread polls it: it
// finishes within its timeout and is answered with a
// "quillmarks.bash-result.v2" object, or is stopped at the timeout, or (when
// allowed) is moved to the background after 15 s and answered with its job
// id and the first part of its output. A background command is answered at
// once with its job id. Output collected in memory gets the same result
// object.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::tools {
struct OutputCounters;
namespace artifacts {
struct OutputSpools;
}
}  // namespace varnell::tools

namespace varnell::shell::bash {

inline constexpr std::string_view kResultSchema = "quillmarks.bash-result.v2";
// A foreground command that may move to the background waits this long.
inline constexpr std::uint64_t kAutoBackgroundAfterMs = 15000;
// What the result object itself costs beyond the channel previews.
inline constexpr std::uint64_t kResultOverheadBytes = 2048;
// The partial heads read at most this much of each spool file.
inline constexpr std::uint64_t kPartialReadBytes = 16777216;
inline constexpr std::size_t kPartialHeadBytes = 30000;
inline constexpr std::size_t kPartialLineCutMin = 15000;
inline constexpr std::uint64_t kPollCapMs = 100;
inline constexpr std::string_view kAutoBackgroundNote =
    "Command exceeded 15s; moved to background. You will be notified automatically when it "
    "exits; do not poll or sleep-wait. Use BashOutput with this job_id to read its output (it "
    "waits for the job to exit, up to wait_ms).";

// True when the word occurs with a word start boundary before it (start,
// space, tab, quote) and a word end boundary after it (end, space, tab,
// quote, "&", ";", "|").
bool containsWord(std::string_view text, std::string_view word) noexcept;

// Screens a command before anything runs it: forbidden substrings (the
// fork bomb, command substitution of curl or wget), a pipe into an
// interpreter or downloader, rm -rf of the root or the home directory, and
// per segment rm with dangerous flags and targets or chmod 777. A refused
// command is logged at WARN under "security" with its rule's message and
// answers false.
bool screenCommand(std::string_view command);

// Allowed when the run may move the command to the background.
struct AutoBackground {
  std::uint64_t timeLimitMs = 0;  // armed on the job when it moves, if watched
  bool watched = false;
};

struct ForegroundRun {
  jobs::JobManager* manager = nullptr;
  std::string_view command;
  std::uint64_t timeoutMs = 0;  // 0 stops the command at the first check
  const std::atomic<std::uint8_t>* cancel = nullptr;  // bit 0: cancelled
  std::optional<std::string_view> workingDirectory;   // absent: the engine's own
  std::string_view artifactRoot;
  std::optional<AutoBackground> autoBackground;
  std::uint64_t perResultBudget = 0;
  tools::OutputCounters* counters = nullptr;
  tools::artifacts::OutputSpools* spools = nullptr;
  jobs::OwnerIdentity owner{};
};

// Runs the command as a foreground job and answers the bash-result object
// or the auto-background answer (setting movedToBackground). Failures: the
// spawn's, Aborted and Timeout (the job stopped, its spool files removed),
// JobNotFound, the watch's, and the result writers' (the job released).
std::expected<std::string, Error> runForeground(const ForegroundRun& run, bool& movedToBackground);

// Spawns a watched background job, arms its watch with the time limit and
// answers a copy of its record. Failures: the spawn's, the watch's (the job
// is stopped), JobNotFound.
std::expected<jobs::BackgroundJob, Error> startBackground(
    jobs::JobManager& manager, std::string_view command,
    std::optional<std::string_view> workingDirectory, const jobs::OwnerIdentity& owner,
    std::uint64_t timeLimitMs);

// {"job_id":"…","status":"started"}.
std::string backgroundStartAnswer(std::string_view jobId);

// The bash-result object of output collected in memory.
std::expected<std::string, Error> writeCollectedResult(
    std::string_view stdoutBytes, std::string_view stderrBytes, std::int32_t exitStatus,
    bool complete, std::string_view artifactRoot, std::uint64_t perResultBudget,
    tools::OutputCounters* counters, tools::artifacts::OutputSpools& spools);

// The shares of the two channels in the budget: each its estimate when both
// fit; else the one within half the budget keeps its estimate and the other
// gets the rest; else half each.
struct Shares {
  std::uint64_t stdoutShare = 0;
  std::uint64_t stderrShare = 0;
};
Shares splitShares(std::uint64_t stdoutEstimate, std::uint64_t stderrEstimate,
                   std::uint64_t budget) noexcept;

// The first part of a channel for the auto-background answer: all of it
// below 30,001 bytes; else cut at 30,000 (back to a character start, back to
// after the last line feed when that is at 15,000 or later), followed by
// "\n... [N lines truncated] ...\n". `cut` is where BashOutput goes on.
struct PartialHead {
  std::string text;
  std::uint64_t cut = 0;
};
PartialHead partialHead(std::string_view bytes);

// Removes the spool files of a foreground job that has ended.
void releaseForegroundJob(jobs::JobManager& manager, std::string_view jobId);

}  // namespace varnell::shell::bash
