// News of background jobs and Monitors for the model: finished jobs, jobs
// that seem to wait for interactive input, and new Monitor output, each as
// one <task-notification> element. The collectors read the job records under
// the job manager's mutex and mark what they report, so every event is
// reported once; the caller appends the text as an engine-injected user
// message. Untrusted command output is escaped inside the elements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::agent {

enum class JobNoticeKind : std::uint8_t { finished = 0, timeLimit = 1, inputWait = 2 };

struct JobNotice {
  JobNoticeKind kind = JobNoticeKind::finished;
  shell::jobs::JobId id{};
  shell::jobs::JobStatus status = shell::jobs::JobStatus::running;
  std::optional<std::int32_t> exitCode;
  std::string command;
  std::uint64_t startMs = 0;
  std::optional<std::uint64_t> endMs;
  std::uint64_t timeLimitMs = 0;
  std::uint64_t unreadStdout = 0;
  std::uint64_t unreadStderr = 0;

  std::string_view idText() const noexcept { return {id.data(), id.size()}; }
};

enum class MonitorEndKind : std::uint8_t {
  streamEnded = 0,
  scriptFailed = 1,
  killed = 2,
  expired = 3,
  stoppedForRate = 4,
};

struct MonitorNotice {
  shell::jobs::JobId id{};
  std::string description;
  bool ended = false;
  MonitorEndKind endKind = MonitorEndKind::streamEnded;
  std::int32_t exitCode = 0;
  std::uint64_t expiryLimitMs = 0;
  std::uint32_t eventsDelivered = 0;
  std::string eventText;  // may be empty
};

// A job whose output has not changed for longer than this may be waiting for
// input.
inline constexpr std::uint64_t kInputWaitQuietMs = 44999;
// A Monitor reads at most this much new output per call.
inline constexpr std::size_t kMonitorReadBytes = 65536;
inline constexpr std::uint64_t kMonitorRefillMs = 2000;
// A Monitor whose suppression has lasted longer than this is stopped.
inline constexpr std::uint64_t kMonitorSuppressionLimitMs = 29999;
inline constexpr std::size_t kMonitorLineBytes = 500;
inline constexpr std::size_t kMonitorEventBytes = 3000;

// Stops the owner's expired jobs first, then, under the manager's mutex,
// records exits and returns one notice per newly finished agent job (kind 1
// when a configured time limit stopped it) and per running job whose output
// has been still for 45 s and looks like a prompt; the reported jobs are
// marked. Times come from the manager's clock. Fails only with OutOfMemory
// (nothing is marked then).
std::expected<std::vector<JobNotice>, Error> collectJobNotifications(
    shell::jobs::JobManager& manager, const shell::jobs::OwnerIdentity& owner);

// The notices as <task-notification> elements joined with "\n\n".
std::expected<std::string, Error> formatJobNotifications(std::span<const JobNotice> notices);

// Appends the text with "&", "<", ">", carriage return and line feed
// written as entities, other control bytes (tab excepted) and every byte of
// an invalid or cut UTF-8 sequence as U+FFFD.
void escapeNotificationText(std::string& out, std::string_view text);

// Stops expired jobs, then reads each of the owner's Monitors' new output
// under the manager's mutex, applies the rate limit and formats one text for
// all Monitors with news (empty when nothing is due). Monitors over the rate
// limit for 30 s are stopped after the mutex is released. Fails with
// PathTooLong (a spool path over 1024 bytes), SeekFailed or OutOfMemory;
// nothing is written back to the records then.
std::expected<std::string, Error> collectMonitorNotifications(
    shell::jobs::JobManager& manager, const shell::jobs::OwnerIdentity& owner);

// The event text of one delivery: the suppressed-count line first when
// lines were suppressed (the count goes back to 0), then the lines, each cut
// to 500 bytes, joined with line feeds; the whole cut to 3000 bytes. Cuts
// never split a UTF-8 character.
std::expected<std::string, Error> formatMonitorEventText(shell::jobs::MonitorDelivery& state,
                                                         std::span<const std::string_view> lines);

// The notices as <task-notification> elements joined with "\n\n".
std::expected<std::string, Error> formatMonitorNotifications(
    std::span<const MonitorNotice> notices);

// Run time of a finished job: "45s", "1m15s", "1h30m".
std::string formatRunTime(std::uint64_t ms);
// A background time limit: "1500ms", "90s", "5m", "2h", "1h30m".
std::string formatTimeLimit(std::uint64_t ms);
// A Monitor's expiry: "2h", "10m", "45s", "1500ms".
std::string formatExpiryLimit(std::uint64_t ms);

}  // namespace varnell::agent
