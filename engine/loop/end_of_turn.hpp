// The end of a finish attempt that the output-limit, required-first and
// lexical checks let through: three nudges that can send the model back to
// work once more (the verification obligation, the requirement ledger, the
// task obligations), then the wait for the run's background jobs, which may
// deliver a job or Monitor notification and go on with another turn. When
// all of them let the attempt through, the finish sequence runs.
//
// Every nudge counts on the run's shared nudge counter; once it stands at
// 13 no nudge of this file is given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/job_notifications.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/permissions/permissions.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::agent {

struct TurnState;
struct RunSettings;

// ---------------------------------------------------------------------------
// Nudges

inline constexpr std::uint8_t kVerificationNudgeLimit = 2;
inline constexpr std::uint8_t kLedgerNudgeLimit = 2;
inline constexpr std::uint8_t kTaskObligationNudgeLimit = 3;

// The run's task obligations: commands the agent must run successfully
// before finishing, each with the rule it authored in an earlier attempt.
// The command list is the one admission marks and the tool rounds settle;
// the rules and the nudge marks go beside it, in the same order.
struct TaskObligations {
  permissions::CommandObligations* commands = nullptr;  // needle and met flag per obligation
  std::vector<std::string> rules;                       // rule per obligation ("" when missing)
  std::vector<bool> nudged;                             // grows with the list
  std::uint8_t nudges = 0;                              // saturating at 255

  // While fewer than 3 nudges were given, the first obligation that is
  // neither met nor nudged.
  std::optional<std::size_t> nextUnnudged() const;
  // Marks it nudged and counts the nudge; returns the new count.
  std::uint8_t markNudged(std::size_t index);
};

// The requirement-ledger decision.
enum class LedgerNudge : std::uint8_t { none = 0, openItems = 1, neverRecorded = 2, veryShort = 3 };

// First match: 2 nudges given -> none; open items -> openItems; 1 to 3 items
// after changes -> veryShort when the instruction was given and it was not
// given before, else none; no item after changes with the instruction given
// -> neverRecorded unless given before; otherwise none.
LedgerNudge decideLedgerNudge(const gates::RequirementLedgerState& state,
                              const gates::LedgerCounts& counts, bool changesMade) noexcept;

// The nudge texts.
std::string_view verificationObligationText(bool lastVerificationFailed) noexcept;
std::string openLedgerItemsText(std::uint64_t open);
std::string_view neverRecordedLedgerText() noexcept;
std::string_view veryShortLedgerText() noexcept;
std::string taskObligationText(std::string_view rule, std::string_view needle);

// What the nudges read.
struct EndOfTurnNudgeInputs {
  bool verificationOn = false;  // the verification final gate enforces
  bool ledgerOn = false;        // the requirement ledger enforces
  // The verification tracker: pending obligation, last verification
  // failed, changes made.
  gates::LoopGateFacts facts;
  const task_list::TaskRecords* tasks = nullptr;  // null: no task ledger
  TaskObligations* obligations = nullptr;         // null: none
};

// The per-run values the nudges write.
struct EndOfTurnNudgeCounters {
  std::uint8_t& sharedNudges;
  std::uint8_t& verificationNudges;
  gates::RequirementLedgerState& ledger;
  bool& continuationFlag;  // cleared by a nudge
};

// The three nudges in order; the first that is due closes the attempt as
// commentary, logs, emits run event 30, appends its text and ends the turn
// as a continuation:
// 1. verification obligation: on, fewer than 2 given, a verification is
//    pending; INFO "verification final gate nudge <n>/2".
// 2. requirement ledger (decideLedgerNudge): INFO "requirement ledger nudge
//    <n>/2 open=<open>", "requirement ledger coverage nudge <n>/2" or
//    "requirement ledger shallow nudge <n>/2 total=<total>".
// 3. task obligations (nextUnnudged): WARN "task obligation nudge <n>/3
//    needle=<needle>".
// None when the shared nudge counter stands at 13 (above 13 is a broken
// invariant). Answers proceed when no nudge was due.
FinishStep giveEndOfTurnNudges(const FinishScope& scope, const EndOfTurnNudgeInputs& inputs,
                               EndOfTurnNudgeCounters counters, TurnResult& result);

// The same for a turn: the switches of the run's gate settings and the
// run's loop state.
FinishStep giveEndOfTurnNudges(TurnState& turn, const gates::LoopGateFacts& facts,
                               const task_list::TaskRecords* tasks, TaskObligations* obligations,
                               TurnResult& result);

// ---------------------------------------------------------------------------
// Background-job wait

inline constexpr std::size_t kJobWaitStatusBytes = 160;
inline constexpr std::size_t kJobWaitCommandBytes = 40;
inline constexpr std::uint32_t kDefaultMaxJobWaitWakeups = 20;
inline constexpr std::uint64_t kDefaultJobWaitPollMs = 200;

// The jobs a finishing run waits for: its own background shell jobs (not
// Monitors) that asked to be told of their end (agent-owned) and that still
// run or ended without their notice delivered yet.
struct PendingJobSummary {
  std::uint32_t count = 0;
  shell::jobs::JobId firstId{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  std::string firstCommand;  // at most 40 bytes, cut at a UTF-8 boundary

  std::string_view firstIdText() const noexcept { return {firstId.data(), firstId.size()}; }
};

// Under the manager's mutex: records job exits, then counts the owner's
// pending jobs in table order and copies the first one's id and command.
PendingJobSummary summarizePendingJobs(shell::jobs::JobManager& manager,
                                       const shell::jobs::OwnerIdentity& owner);

// "waiting for background job <id> (<command>) · Ctrl+C to stop waiting" for
// one job, "waiting for <n> background jobs · Ctrl+C to stop waiting" for
// several; the fixed short forms when the text would pass 160 bytes.
std::string jobWaitStatusText(const PendingJobSummary& summary);

// One look at the owner's jobs during a wait: the notices of jobs that
// finished or changed (collectJobNotifications, which marks them), and
// whether one of the owner's waited-for jobs still runs. Fails only with
// OutOfMemory.
struct JobLookup {
  std::vector<JobNotice> notices;
  bool stillRunning = false;
};
std::expected<JobLookup, Error> lookupAndCollectJobs(shell::jobs::JobManager& manager,
                                                     const shell::jobs::OwnerIdentity& owner);

struct JobWaitOptions {
  shell::jobs::JobManager* jobs = nullptr;  // null: no wait
  shell::jobs::OwnerIdentity owner{};
  bool monitorEvents = false;  // Monitor notifications are delivered too
  CancelView cancel;
  std::uint32_t maxWakeups = kDefaultMaxJobWaitWakeups;
  std::uint64_t pollIntervalMs = kDefaultJobWaitPollMs;  // 0: no sleep between polls
  std::optional<std::uint64_t> waitCapMs;               // the longest one wait may last
  std::function<bool()> inputPending;                   // the host has user input waiting
  std::function<std::uint64_t()> clock;                 // null: monotonic milliseconds
  std::function<void(std::uint64_t)> sleep;             // null: the engine's sleep
};

// The run's job manager, owner key, Monitor switch and cancellation, with
// the default cap and poll interval.
JobWaitOptions jobWaitOptionsOf(const RunSettings& settings);

// Emits run event 30, then waits while the owner has pending jobs:
// - no manager, no pending job: proceed at once;
// - wake-ups at the maximum: INFO "job wait cap reached turn=<t> wakeups=<n>
//   max_wakeups=<m>", proceed;
// - otherwise run event 4 with the status text, INFO "job wait begin
//   turn=<t> pending=<n> first=<id>", and per poll: a cancellation closes the
//   attempt as final and ends the run (aborted, budget for cause 7); pending
//   user input, the wait cap, a failed or undeliverable notification, or no
//   job left running end the wait (run event 7, proceed); a delivered job
//   or Monitor notification closes the attempt as commentary, counts a
//   wake-up, emits run event 7 and ends the turn as a continuation.
FinishStep waitForBackgroundJobs(const FinishScope& scope, const JobWaitOptions& options,
                                 std::uint32_t& wakeups, bool& continuationFlag,
                                 TurnResult& result);

// The same for a turn, with the run's loop state.
FinishStep waitForBackgroundJobs(TurnState& turn, const JobWaitOptions& options,
                                 TurnResult& result);

}  // namespace varnell::agent
