#include "engine/loop/end_of_turn.hpp"

#include <limits>
#include <mutex>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/loop/turn.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {
namespace {

using shell::jobs::BackgroundJob;
using shell::jobs::JobStatus;

constexpr std::string_view kScope = "agent";

constexpr std::string_view kVerificationFailedText =
    "[verification obligation]\nYou are about to finish, but the last verification attempt "
    "after your file mutations FAILED and no successful verification has followed. Before your "
    "final answer:\n1. Fix the failure and re-run the verification, or\n2. If the failure is "
    "expected or out of scope, state the failing status explicitly and honestly in your final "
    "answer.\nDo not imply the change was verified.";
constexpr std::string_view kVerificationPendingText =
    "[verification obligation]\nYou are about to finish, but the last file mutation has not "
    "been followed by a successful verification run. Before your final answer:\n1. Run the most "
    "relevant verification command (the project's tests, the task's acceptance checks, or a "
    "direct execution of the changed code).\n2. If it fails, fix the code and verify again.\n3. "
    "Only then give your final answer.\nIf no verification command can exist for this change, "
    "state that explicitly in your final answer instead of implying it was verified.";
constexpr std::string_view kNeverRecordedText =
    "[requirement ledger]\nYou are about to finish after making changes, but never recorded a "
    "requirement ledger. Before your final answer: re-check the task statement and confirm each "
    "explicitly requested behavior is implemented \u2014 if there are multiple requirements, "
    "record and close them now; if it is a single requirement, state that explicitly.";
constexpr std::string_view kVeryShortText =
    "[requirement ledger]\nYou are about to finish and every ledger item is closed \u2014 but the "
    "ledger is very short. Re-scan the task statement once before your final answer: every "
    "conditional clause, named edge case (empty/zero/duplicate/ordering/case), and requested "
    "output artifact should map to an item you verified by an executed check. Add and verify "
    "anything you missed; if the statement genuinely has this few requirements, state that "
    "explicitly and finish.";

constexpr std::string_view kWaitOneJobFallback =
    "waiting for background job \u00b7 Ctrl+C to stop waiting";
constexpr std::string_view kWaitJobsFallback =
    "waiting for background jobs \u00b7 Ctrl+C to stop waiting";

// Counts a nudge on the shared counter (which stops at 13).
void countSharedNudge(std::uint8_t& sharedNudges) noexcept {
  if (sharedNudges < kSharedNudgeLimit) ++sharedNudges;
}

// The nudge's common tail: run event 30, the text, the continuation.
void nudge(const FinishScope& scope, TurnResult& result, std::string_view text,
           bool& continuationFlag) {
  finish_detail::emitGate(scope);
  finish_detail::continueWith(scope, result, text, continuationFlag);
}

bool verificationNudge(const FinishScope& scope, const EndOfTurnNudgeInputs& inputs,
                       EndOfTurnNudgeCounters& counters, TurnResult& result) {
  if (!inputs.verificationOn || counters.verificationNudges >= kVerificationNudgeLimit ||
      !inputs.facts.obligationOutstanding) {
    return false;
  }
  countSharedNudge(counters.sharedNudges);
  ++counters.verificationNudges;
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  util::log::info(kScope, "verification final gate nudge ", counters.verificationNudges, "/",
                  kVerificationNudgeLimit);
  nudge(scope, result, verificationObligationText(inputs.facts.knownFailing),
        counters.continuationFlag);
  return true;
}

bool ledgerNudge(const FinishScope& scope, const EndOfTurnNudgeInputs& inputs,
                 EndOfTurnNudgeCounters& counters, TurnResult& result) {
  if (!inputs.ledgerOn) return false;
  const gates::LedgerCounts counts = gates::countLedgerItems(inputs.tasks);
  const LedgerNudge kind = decideLedgerNudge(counters.ledger, counts, inputs.facts.mutationsOccurred);
  if (kind == LedgerNudge::none) return false;
  // Built before anything is counted: a failed allocation leaves the state.
  const std::string openText = kind == LedgerNudge::openItems ? openLedgerItemsText(counts.open)
                                                              : std::string();
  countSharedNudge(counters.sharedNudges);
  gates::RequirementLedgerState& ledger = counters.ledger;
  saturatingIncrement(ledger.nudges);
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  std::string_view text;
  switch (kind) {
    case LedgerNudge::openItems:
      util::log::info(kScope, "requirement ledger nudge ", ledger.nudges, "/", kLedgerNudgeLimit,
                      " open=", counts.open);
      text = openText;
      break;
    case LedgerNudge::neverRecorded:
      ledger.coverageNudged = 1;
      util::log::info(kScope, "requirement ledger coverage nudge ", ledger.nudges, "/",
                      kLedgerNudgeLimit);
      text = kNeverRecordedText;
      break;
    case LedgerNudge::veryShort:
      ledger.shallowNudged = 1;
      util::log::info(kScope, "requirement ledger shallow nudge ", ledger.nudges, "/",
                      kLedgerNudgeLimit, " total=", counts.total);
      text = kVeryShortText;
      break;
    case LedgerNudge::none:
      return false;
  }
  nudge(scope, result, text, counters.continuationFlag);
  return true;
}

bool taskObligationNudge(const FinishScope& scope, const EndOfTurnNudgeInputs& inputs,
                         EndOfTurnNudgeCounters& counters, TurnResult& result) {
  TaskObligations* obligations = inputs.obligations;
  if (obligations == nullptr || obligations->commands == nullptr) return false;
  const std::optional<std::size_t> index = obligations->nextUnnudged();
  if (!index) return false;
  const std::string_view needle = (*obligations->commands)[*index].command;
  const std::string_view rule =
      *index < obligations->rules.size() ? std::string_view(obligations->rules[*index]) : "";
  const std::string text = taskObligationText(rule, needle);
  countSharedNudge(counters.sharedNudges);
  const std::uint8_t nudges = obligations->markNudged(*index);
  finish_detail::closeAttempt(scope, FinishKind::commentary);
  util::log::warn(kScope, "task obligation nudge ", nudges, "/", kTaskObligationNudgeLimit,
                  " needle=", needle);
  nudge(scope, result, text, counters.continuationFlag);
  return true;
}

// A job the finishing run waits for: the owner's agent-owned background
// shell job that still runs, or that ended and whose notice is still due.
bool isWaitedFor(const BackgroundJob& job, const shell::jobs::OwnerIdentity& owner) noexcept {
  if (job.monitor || job.agentOwned != 1 || job.owner != owner) return false;
  return job.status == JobStatus::running || (!job.finishedNotified && !job.finalNotice);
}

std::string_view cutAtCharBoundary(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

// How a wait step ended the turn (or not).
enum class Poll : std::uint8_t { again, endWait, ended };

class JobWait {
 public:
  JobWait(const FinishScope& scope, const JobWaitOptions& options, std::uint32_t& wakeups,
          bool& continuationFlag, TurnResult& result)
      : scope_(scope),
        options_(options),
        wakeups_(wakeups),
        continuationFlag_(continuationFlag),
        result_(result) {}

  FinishStep run();

 private:
  std::uint64_t now() const {
    return options_.clock ? options_.clock() : clock::monotonicMillis();
  }
  void pause() const {
    if (options_.pollIntervalMs == 0) return;
    if (options_.sleep) {
      options_.sleep(options_.pollIntervalMs);
    } else {
      clock::sleepMillis(options_.pollIntervalMs);
    }
  }
  Poll poll(std::uint64_t start);
  Poll deliverJobNotices(const std::vector<JobNotice>& notices);
  Poll deliverMonitorNotices();
  // The wake-up's common tail: the attempt closed as commentary, the
  // wake-up counted, the status cleared, the turn ended as a continuation.
  void wokeUp() {
    finish_detail::closeAttempt(scope_, FinishKind::commentary);
    saturatingIncrement(wakeups_);
  }
  void clearStatus() const {
    scope_.sink.send(scope_.ids, RunEvent{RunEventKind::activityStatusCleared, events::Empty{}});
  }

  const FinishScope& scope_;
  const JobWaitOptions& options_;
  std::uint32_t& wakeups_;
  bool& continuationFlag_;
  TurnResult& result_;
};

FinishStep JobWait::run() {
  finish_detail::emitGate(scope_);
  if (options_.jobs == nullptr) return FinishStep::proceed;
  const PendingJobSummary summary = summarizePendingJobs(*options_.jobs, options_.owner);
  if (summary.count == 0) return FinishStep::proceed;
  if (wakeups_ >= options_.maxWakeups) {
    util::log::info(kScope, "job wait cap reached turn=", scope_.turn, " wakeups=", wakeups_,
                    " max_wakeups=", options_.maxWakeups);
    return FinishStep::proceed;
  }
  const std::string status = jobWaitStatusText(summary);
  scope_.sink.send(scope_.ids, RunEvent{RunEventKind::activityStatus, events::Text{status}});
  util::log::info(kScope, "job wait begin turn=", scope_.turn, " pending=", summary.count,
                  " first=", summary.firstIdText());
  const std::uint64_t start = now();
  for (;;) {
    switch (poll(start)) {
      case Poll::again:
        pause();
        continue;
      case Poll::endWait:
        clearStatus();
        return FinishStep::proceed;
      case Poll::ended:
        return FinishStep::ended;
    }
  }
}

Poll JobWait::poll(std::uint64_t start) {
  if (options_.cancel.cancelled()) {
    finish_detail::closeAttempt(scope_, FinishKind::final);
    finish_detail::stopRun(scope_, result_, stopForCancelCause(options_.cancel.cause()));
    return Poll::ended;
  }
  if (options_.inputPending && options_.inputPending()) {
    util::log::info(kScope, "job wait ended: user input pending turn=", scope_.turn);
    return Poll::endWait;
  }
  if (options_.waitCapMs) {
    const std::uint64_t current = now();
    const std::uint64_t elapsed = current > start ? current - start : 0;
    if (elapsed >= *options_.waitCapMs) {
      util::log::info(kScope, "job wait timeout reached turn=", scope_.turn,
                      " elapsed_ms=", elapsed);
      return Poll::endWait;
    }
  }
  auto lookup = lookupAndCollectJobs(*options_.jobs, options_.owner);
  if (!lookup) {
    util::log::warn(kScope, "job wait notification skipped: ", errorName(lookup.error()));
    return Poll::endWait;
  }
  if (!lookup->notices.empty()) return deliverJobNotices(lookup->notices);
  if (options_.monitorEvents) {
    const Poll monitors = deliverMonitorNotices();
    if (monitors != Poll::again) return monitors;
  }
  return lookup->stillRunning ? Poll::again : Poll::endWait;
}

Poll JobWait::deliverJobNotices(const std::vector<JobNotice>& notices) {
  Error failure = Error::None;
  try {
    auto text = formatJobNotifications(notices);
    if (!text) {
      failure = text.error();
    } else {
      scope_.conversation->appendInjected(*text);
    }
  } catch (const std::bad_alloc&) {
    failure = Error::OutOfMemory;
  }
  if (failure != Error::None) {
    util::log::warn(kScope, "job notification skipped: ", errorName(failure), " (events dropped)");
    return Poll::endWait;
  }
  wokeUp();
  util::log::info(kScope, "job notification delivered after wait id=", notices.front().idText(),
                  " turn=", scope_.turn, " wakeups=", wakeups_);
  clearStatus();
  result_ = TurnResult{};
  continuationFlag_ = false;
  return Poll::ended;
}

Poll JobWait::deliverMonitorNotices() {
  auto text = collectMonitorNotifications(*options_.jobs, options_.owner);
  if (!text) {
    util::log::warn(kScope, "monitor notification skipped: ", errorName(text.error()));
    return Poll::endWait;
  }
  if (text->empty()) return Poll::again;
  try {
    scope_.conversation->appendInjected(*text);
  } catch (const std::bad_alloc&) {
    util::log::warn(kScope, "monitor notification skipped: ", errorName(Error::OutOfMemory),
                    " (events dropped)");
    return Poll::endWait;
  }
  wokeUp();
  util::log::info(kScope, "monitor notification delivered after wait turn=", scope_.turn,
                  " wakeups=", wakeups_);
  clearStatus();
  result_ = TurnResult{};
  continuationFlag_ = false;
  return Poll::ended;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nudges

std::optional<std::size_t> TaskObligations::nextUnnudged() const {
  if (commands == nullptr || nudges >= kTaskObligationNudgeLimit) return std::nullopt;
  for (std::size_t i = 0; i < commands->size(); ++i) {
    if ((*commands)[i].met) continue;
    if (i < nudged.size() && nudged[i]) continue;
    return i;
  }
  return std::nullopt;
}

std::uint8_t TaskObligations::markNudged(std::size_t index) {
  if (nudged.size() <= index) nudged.resize(index + 1, false);
  nudged[index] = true;
  saturatingIncrement(nudges);
  return nudges;
}

LedgerNudge decideLedgerNudge(const gates::RequirementLedgerState& state,
                              const gates::LedgerCounts& counts, bool changesMade) noexcept {
  if (state.nudges >= kLedgerNudgeLimit) return LedgerNudge::none;
  if (counts.open != 0) return LedgerNudge::openItems;
  if (counts.total >= 1 && counts.total <= 3 && changesMade) {
    return state.promptEmitted != 0 && state.shallowNudged == 0 ? LedgerNudge::veryShort
                                                                 : LedgerNudge::none;
  }
  if (counts.total == 0 && changesMade && state.promptEmitted != 0) {
    return state.coverageNudged == 0 ? LedgerNudge::neverRecorded : LedgerNudge::none;
  }
  return LedgerNudge::none;
}

std::string_view verificationObligationText(bool lastVerificationFailed) noexcept {
  return lastVerificationFailed ? kVerificationFailedText : kVerificationPendingText;
}

std::string openLedgerItemsText(std::uint64_t open) {
  std::string text = "[requirement ledger]\nYou are about to finish, but ";
  text += std::to_string(open);
  text +=
      " item(s) on your task ledger are still open. Before your final answer: complete each "
      "remaining item and mark it completed, or close it with an explicit reason why it does not "
      "apply. Do not silently drop declared requirements.";
  return text;
}

std::string_view neverRecordedLedgerText() noexcept { return kNeverRecordedText; }
std::string_view veryShortLedgerText() noexcept { return kVeryShortText; }

std::string taskObligationText(std::string_view rule, std::string_view needle) {
  std::string text =
      "[task obligation]\nA rule you authored for this task in a previous attempt is not yet "
      "satisfied: ";
  text += rule;
  text += "\nIt requires that, before finishing, you execute a command containing `";
  text += needle;
  text +=
      "` and it must SUCCEED. Run it now and show the outcome. If the reference names a file, "
      "module, class or function that does not exist, that absence is the unfinished work "
      "itself \u2014 create the named artifact at exactly the location the reference implies, "
      "then run the command again until it succeeds. Absence is never inapplicability, and a "
      "substitute check of your own does not satisfy this rule.";
  return text;
}

FinishStep giveEndOfTurnNudges(const FinishScope& scope, const EndOfTurnNudgeInputs& inputs,
                               EndOfTurnNudgeCounters counters, TurnResult& result) {
  finish_detail::checkNudgeCounter(counters.sharedNudges);
  if (counters.sharedNudges >= kSharedNudgeLimit) return FinishStep::proceed;
  try {
    if (verificationNudge(scope, inputs, counters, result)) return FinishStep::ended;
    if (ledgerNudge(scope, inputs, counters, result)) return FinishStep::ended;
    if (taskObligationNudge(scope, inputs, counters, result)) return FinishStep::ended;
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
  return FinishStep::proceed;
}

FinishStep giveEndOfTurnNudges(TurnState& turn, const gates::LoopGateFacts& facts,
                               const task_list::TaskRecords* tasks, TaskObligations* obligations,
                               TurnResult& result) {
  LoopState& state = *turn.context.state;
  const gates::GateSettings& gates = turn.context.settings->gates;
  EndOfTurnNudgeInputs inputs;
  inputs.verificationOn = gates.verificationFinalGateEnforce;
  inputs.ledgerOn = gates.requirementLedgerEnforce;
  inputs.facts = facts;
  inputs.tasks = tasks;
  inputs.obligations = obligations;
  return giveEndOfTurnNudges(
      finishScopeOf(turn), inputs,
      EndOfTurnNudgeCounters{state.sharedNudges, state.gates.verificationFinalGateNudges,
                             state.gates.requirementLedger, state.outputContinuation},
      result);
}

// ---------------------------------------------------------------------------
// Background-job wait

PendingJobSummary summarizePendingJobs(shell::jobs::JobManager& manager,
                                       const shell::jobs::OwnerIdentity& owner) {
  PendingJobSummary summary;
  std::lock_guard lock(manager.mutex);
  shell::jobs::logJobExit(manager);
  for (const BackgroundJob& job : manager.jobs) {
    if (!isWaitedFor(job, owner)) continue;
    if (summary.count == 0) {
      summary.firstId = job.id;
      summary.firstCommand = cutAtCharBoundary(job.command, kJobWaitCommandBytes);
    }
    saturatingIncrement(summary.count);
  }
  return summary;
}

std::string jobWaitStatusText(const PendingJobSummary& summary) {
  std::string text;
  if (summary.count == 1) {
    text = "waiting for background job ";
    text += summary.firstIdText();
    text += " (";
    text += summary.firstCommand;
    text += ") \u00b7 Ctrl+C to stop waiting";
    if (text.size() > kJobWaitStatusBytes) return std::string(kWaitOneJobFallback);
  } else {
    text = "waiting for ";
    text += std::to_string(summary.count);
    text += " background jobs \u00b7 Ctrl+C to stop waiting";
    if (text.size() > kJobWaitStatusBytes) return std::string(kWaitJobsFallback);
  }
  return text;
}

std::expected<JobLookup, Error> lookupAndCollectJobs(shell::jobs::JobManager& manager,
                                                     const shell::jobs::OwnerIdentity& owner) {
  auto notices = collectJobNotifications(manager, owner);
  if (!notices) return std::unexpected(notices.error());
  JobLookup lookup;
  lookup.notices = std::move(*notices);
  std::lock_guard lock(manager.mutex);
  for (const BackgroundJob& job : manager.jobs) {
    if (isWaitedFor(job, owner) && job.status == JobStatus::running) {
      lookup.stillRunning = true;
      break;
    }
  }
  return lookup;
}

JobWaitOptions jobWaitOptionsOf(const RunSettings& settings) {
  JobWaitOptions options;
  options.jobs = settings.jobs;
  options.owner = settings.jobOwner;
  options.monitorEvents = settings.monitorEvents;
  options.cancel = settings.cancel;
  return options;
}

FinishStep waitForBackgroundJobs(const FinishScope& scope, const JobWaitOptions& options,
                                 std::uint32_t& wakeups, bool& continuationFlag,
                                 TurnResult& result) {
  try {
    return JobWait(scope, options, wakeups, continuationFlag, result).run();
  } catch (const std::bad_alloc&) {
    failTurn(result, Error::OutOfMemory);
    return FinishStep::ended;
  }
}

FinishStep waitForBackgroundJobs(TurnState& turn, const JobWaitOptions& options,
                                 TurnResult& result) {
  LoopState& state = *turn.context.state;
  return waitForBackgroundJobs(finishScopeOf(turn), options, state.jobWaitWakeups,
                               state.outputContinuation, result);
}

}  // namespace varnell::agent
