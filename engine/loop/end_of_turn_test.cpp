#include "engine/loop/end_of_turn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agents/task_list.hpp"
#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn_testing.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_tools.hpp"

namespace varnell::agent {
namespace {

using shell::jobs::BackgroundJob;
using shell::jobs::JobStatus;
using testing::EventRecorder;

shell::jobs::JobId makeId(std::string_view text) {
  shell::jobs::JobId id{};
  std::copy(text.begin(), text.end(), id.begin());
  return id;
}

// A finish attempt's scope over a conversation, a tracker and a recorder,
// with the per-run values the nudges and the wait write.
class EndOfTurnTest : public ::testing::Test {
 protected:
  EndOfTurnTest() {
    scope_.conversation = &conversation_;
    scope_.sink = recorder_.sink();
    scope_.tracker = &tracker_;
    scope_.turn = 7;
    scope_.toolCalls = 11;
  }

  // One finish attempt through the nudges.
  FinishStep nudges(TurnResult& result) {
    tracker_.open(scope_.turn);
    return giveEndOfTurnNudges(scope_, inputs_,
                               {sharedNudges_, verificationNudges_, ledger_, continuationFlag_},
                               result);
  }
  // Attempts until one passes; returns the number that were nudged.
  int nudgedAttempts(int atMost = 20) {
    for (int i = 0; i < atMost; ++i) {
      TurnResult result;
      if (nudges(result) == FinishStep::proceed) return i;
      EXPECT_FALSE(result.finished);
      EXPECT_EQ(result.error, Error::None);
    }
    return atMost;
  }

  std::vector<std::string> injected() const { return turn_testing::injectedTexts(conversation_); }

  EventRecorder recorder_;
  conversation::Conversation conversation_;
  AnswerText answer_;
  FinishTracker tracker_{recorder_.sink(), RunIds{}, RunIdentity{}, &answer_};
  FinishScope scope_;
  EndOfTurnNudgeInputs inputs_;
  std::uint8_t sharedNudges_ = 0;
  std::uint8_t verificationNudges_ = 0;
  gates::RequirementLedgerState ledger_;
  bool continuationFlag_ = true;  // a nudge clears it
};

TEST_F(EndOfTurnTest, VerificationObligationNudgesTwice) {
  inputs_.verificationOn = true;
  inputs_.facts.obligationOutstanding = true;
  EXPECT_EQ(nudgedAttempts(), 2);
  EXPECT_FALSE(continuationFlag_);
  const std::vector<std::string> texts = injected();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], verificationObligationText(false));
  EXPECT_NE(texts[0].find("has not been followed by a successful verification run"),
            std::string::npos);
  EXPECT_EQ(texts[0].size(), 519u);
  EXPECT_EQ(verificationObligationText(true).size(), 395u);
  EXPECT_NE(verificationObligationText(true).find("FAILED"), std::string::npos);
  EXPECT_EQ(sharedNudges_, 2u);
  EXPECT_EQ(recorder_.of(RunEventKind::gateNotice).size(), 2u);
  EXPECT_EQ(recorder_.of(RunEventKind::gateNotice)[0].detail, "turn=7 value=11");
  ASSERT_EQ(answer_.attempts.size(), 2u);
  EXPECT_EQ(answer_.attempts[0].kind, FinishKind::commentary);
}

TEST(LedgerDecision, FirstMatchWins) {
  struct Case {
    gates::RequirementLedgerState state;
    std::uint64_t open, total;
    bool changes;
    LedgerNudge expected;
  };
  using L = LedgerNudge;
  const gates::RequirementLedgerState fresh{1, 0, 0, 0};
  const Case cases[] = {
      {{1, 2, 0, 0}, 3, 3, true, L::none},            // two nudges given
      {fresh, 2, 5, false, L::openItems},             // open items need no changes
      {{0, 0, 0, 0}, 1, 1, false, L::openItems},      // nor the instruction
      {fresh, 0, 3, true, L::veryShort},
      {fresh, 0, 4, true, L::none},
      {{1, 1, 0, 1}, 0, 2, true, L::none},            // very short given before
      {{0, 0, 0, 0}, 0, 2, true, L::none},            // no instruction
      {fresh, 0, 2, false, L::none},                  // no changes
      {fresh, 0, 0, true, L::neverRecorded},
      {{1, 1, 1, 0}, 0, 0, true, L::none},            // never-recorded given before
      {{0, 0, 0, 0}, 0, 0, true, L::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideLedgerNudge(c.state, {c.open, c.total}, c.changes), c.expected)
        << c.open << " open, " << c.total << " total";
  }
}

TEST_F(EndOfTurnTest, OpenLedgerItemsNudgeTwiceWithTheirCount) {
  task_list::TaskRecords tasks;
  tasks.add({"1", task_list::kStatusPending});
  tasks.add({"2", task_list::kStatusInProgress});
  tasks.add({"3", task_list::kStatusCompleted});
  inputs_.ledgerOn = true;
  inputs_.tasks = &tasks;
  EXPECT_EQ(nudgedAttempts(), 2);
  EXPECT_EQ(ledger_.nudges, 2u);
  const std::vector<std::string> texts = injected();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            "[requirement ledger]\nYou are about to finish, but 2 item(s) on your task ledger are "
            "still open. Before your final answer: complete each remaining item and mark it "
            "completed, or close it with an explicit reason why it does not apply. Do not silently "
            "drop declared requirements.");
}

TEST_F(EndOfTurnTest, SpecialLedgerNudgesAreGivenOnce) {
  inputs_.ledgerOn = true;
  inputs_.facts.mutationsOccurred = true;
  ledger_.promptEmitted = 1;
  EXPECT_EQ(nudgedAttempts(), 1);  // no task ledger: never recorded
  EXPECT_EQ(ledger_.coverageNudged, 1u);
  EXPECT_EQ(injected().back(), neverRecordedLedgerText());
  EXPECT_EQ(neverRecordedLedgerText().size(), 342u + 2u);  // the dash is three bytes

  task_list::TaskRecords tasks;
  tasks.add({"1", task_list::kStatusCompleted});
  inputs_.tasks = &tasks;
  EXPECT_EQ(nudgedAttempts(), 1);
  EXPECT_EQ(ledger_.shallowNudged, 1u);
  EXPECT_EQ(injected().back(), veryShortLedgerText());
  EXPECT_EQ(veryShortLedgerText().size(), 457u + 2u);
  EXPECT_EQ(ledger_.nudges, 2u);
}

TEST_F(EndOfTurnTest, TaskObligationsRemindEachOnceAndThreeAtMost) {
  permissions::CommandObligations commands(4);
  TaskObligations obligations;
  obligations.commands = &commands;
  for (int i = 0; i < 4; ++i) {
    commands[i].command = "pytest tests/test_" + std::to_string(i) + ".py";
    obligations.rules.push_back("rule " + std::to_string(i));
  }
  commands[1].met = true;
  inputs_.obligations = &obligations;
  EXPECT_EQ(nudgedAttempts(), 3);
  EXPECT_EQ(obligations.nudges, 3u);
  const std::vector<std::string> texts = injected();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "[task obligation]\nA rule you authored for this task in a previous attempt is not "
            "yet satisfied: rule 0\nIt requires that, before finishing, you execute a command "
            "containing `pytest tests/test_0.py` and it must SUCCEED. Run it now and show the "
            "outcome. If the reference names a file, module, class or function that does not "
            "exist, that absence is the unfinished work itself \u2014 create the named artifact at "
            "exactly the location the reference implies, then run the command again until it "
            "succeeds. Absence is never inapplicability, and a substitute check of your own does "
            "not satisfy this rule.");
  EXPECT_NE(texts[1].find("rule 2"), std::string::npos);
  EXPECT_NE(texts[2].find("rule 3"), std::string::npos);
}

TEST_F(EndOfTurnTest, SharedCounterStopsEveryNudgeAtThirteen) {
  task_list::TaskRecords tasks;
  tasks.add({"1", task_list::kStatusPending});
  permissions::CommandObligations commands(3);
  TaskObligations obligations;
  obligations.commands = &commands;
  inputs_.verificationOn = true;
  inputs_.facts.obligationOutstanding = true;
  inputs_.ledgerOn = true;
  inputs_.tasks = &tasks;
  inputs_.obligations = &obligations;
  // Every gate has nudges left: 2 + 2 + 3 = 7; the turn boundary and the
  // required-first reminders used 9 of the 13 already.
  sharedNudges_ = 9;
  EXPECT_EQ(nudgedAttempts(), 4);
  EXPECT_EQ(sharedNudges_, 13u);
  EXPECT_EQ(verificationNudges_, 2u);
  EXPECT_EQ(ledger_.nudges, 2u);
  EXPECT_EQ(obligations.nudges, 0u);
  EXPECT_EQ(nudgedAttempts(), 0);

  sharedNudges_ = 14;
  TurnResult result;
  EXPECT_DEATH(nudges(result), "nudge counter");
}

TEST(EndOfTurnNudges, LogLines) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        conversation::Conversation conversation;
        FinishScope scope;
        scope.conversation = &conversation;
        EndOfTurnNudgeInputs inputs;
        inputs.verificationOn = true;
        inputs.ledgerOn = true;
        inputs.facts.obligationOutstanding = true;
        inputs.facts.mutationsOccurred = true;
        task_list::TaskRecords tasks;
        tasks.add({"1", task_list::kStatusPending});
        inputs.tasks = &tasks;
        permissions::CommandObligations commands(1);
        commands[0].command = "make check";
        TaskObligations obligations;
        obligations.commands = &commands;
        inputs.obligations = &obligations;
        std::uint8_t shared = 0, verification = 0;
        gates::RequirementLedgerState ledger;
        ledger.promptEmitted = 1;
        bool flag = false;
        for (int i = 0; i < 6; ++i) {
          TurnResult result;
          if (i == 3) tasks.setStatus(0, task_list::kStatusCompleted);
          giveEndOfTurnNudges(scope, inputs, {shared, verification, ledger, flag}, result);
        }
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"verification final gate nudge 1/2",
                                      "verification final gate nudge 2/2",
                                      "requirement ledger nudge 1/2 open=1",
                                      "requirement ledger shallow nudge 2/2 total=1",
                                      "task obligation nudge 1/3 needle=make check"}));
}

// ---------------------------------------------------------------------------
// Background-job wait

class JobWaitTest : public EndOfTurnTest {
 protected:
  JobWaitTest() {
    owner_.fill('o');
    options_.jobs = &manager_;
    options_.owner = owner_;
    options_.cancel = {&cancel_, &cause_};
    options_.clock = [this] { return now_; };
    options_.sleep = [this](std::uint64_t ms) {
      sleeps_.push_back(ms);
      now_ += ms;
      if (onSleep_) onSleep_();
    };
    manager_.pause = [](std::uint64_t) {};
  }

  BackgroundJob& addJob(std::string_view id, std::string_view command) {
    BackgroundJob job;
    job.id = makeId(id);
    job.owner = owner_;
    job.agentOwned = 1;
    job.command = command;
    return manager_.add(job);
  }
  void finish(BackgroundJob& job) {
    std::lock_guard lock(manager_.mutex);
    job.status = JobStatus::exited;
    job.exitCode = 0;
    job.endMs = job.startMs;
  }

  FinishStep wait(TurnResult& result) {
    tracker_.open(scope_.turn);
    return waitForBackgroundJobs(scope_, options_, wakeups_, continuationFlag_, result);
  }

  std::vector<RunEventKind> statusEvents() const {
    std::vector<RunEventKind> kinds;
    for (const auto& e : recorder_.events) {
      if (e.kind == RunEventKind::activityStatus || e.kind == RunEventKind::activityStatusCleared) {
        kinds.push_back(e.kind);
      }
    }
    return kinds;
  }

  shell::jobs::JobManager manager_;
  shell::jobs::OwnerIdentity owner_{};
  JobWaitOptions options_;
  std::atomic<std::uint8_t> cancel_{0};
  std::atomic<std::uint8_t> cause_{0};
  std::uint64_t now_ = 5000;
  std::vector<std::uint64_t> sleeps_;
  std::function<void()> onSleep_;
  std::uint32_t wakeups_ = 0;
};

TEST_F(JobWaitTest, NothingToWaitForFinishesAtOnce) {
  TurnResult result;
  options_.jobs = nullptr;
  EXPECT_EQ(wait(result), FinishStep::proceed);
  options_.jobs = &manager_;
  BackgroundJob& foreign = addJob("other0000001", "sleep 100");
  foreign.owner.fill('x');
  addJob("human0000001", "sleep 100").agentOwned = 0;
  addJob("monitor00001", "tail -f log").monitor = true;
  EXPECT_EQ(wait(result), FinishStep::proceed);
  EXPECT_TRUE(statusEvents().empty());
  EXPECT_EQ(recorder_.of(RunEventKind::gateNotice).size(), 2u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(JobWaitTest, JobFinishingDuringTheWaitWakesTheRun) {
  BackgroundJob& job = addJob("job000000001", "make test");
  onSleep_ = [&] {
    if (sleeps_.size() == 2) finish(job);
  };
  TurnResult result;
  result.finished = true;
  EXPECT_EQ(wait(result), FinishStep::ended);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.error, Error::None);
  EXPECT_FALSE(continuationFlag_);
  EXPECT_EQ(sleeps_, (std::vector<std::uint64_t>{200, 200}));
  EXPECT_EQ(wakeups_, 1u);
  const std::vector<std::string> texts = injected();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("<task-notification>\n<task-id>job000000001</task-id>"));
  EXPECT_EQ(statusEvents(), (std::vector<RunEventKind>{RunEventKind::activityStatus,
                                                       RunEventKind::activityStatusCleared}));
  EXPECT_EQ(recorder_.of(RunEventKind::activityStatus)[0].detail,
            "waiting for background job job000000001 (make test) \u00b7 Ctrl+C to stop waiting");
  ASSERT_EQ(answer_.attempts.size(), 1u);
  EXPECT_EQ(answer_.attempts[0].kind, FinishKind::commentary);

  // The job was reported: the next finish attempt does not wait.
  EXPECT_EQ(wait(result), FinishStep::proceed);
}

TEST_F(JobWaitTest, UnreportedFinishedJobIsDeliveredWithoutSleeping) {
  finish(addJob("done00000001", "make"));
  options_.pollIntervalMs = 0;
  options_.sleep = [](std::uint64_t) { FAIL() << "no sleep expected"; };
  TurnResult result;
  EXPECT_EQ(wait(result), FinishStep::ended);
  EXPECT_EQ(wakeups_, 1u);
  EXPECT_EQ(injected().size(), 1u);
}

TEST_F(JobWaitTest, WaitEndsOnCapTimeoutInputAndJobsDone) {
  BackgroundJob& job = addJob("job000000001", "sleep 600");
  TurnResult result;
  // The wake-up cap is checked before a wait starts.
  wakeups_ = 20;
  EXPECT_EQ(wait(result), FinishStep::proceed);
  EXPECT_TRUE(statusEvents().empty());
  wakeups_ = 0;
  // A wait cap of 0 ends at once.
  options_.waitCapMs = 0;
  EXPECT_EQ(wait(result), FinishStep::proceed);
  EXPECT_TRUE(sleeps_.empty());
  // Past the cap after some polls.
  options_.waitCapMs = 1000;
  EXPECT_EQ(wait(result), FinishStep::proceed);
  EXPECT_EQ(sleeps_.size(), 5u);
  options_.waitCapMs.reset();
  // The host has input waiting.
  options_.inputPending = [] { return true; };
  EXPECT_EQ(wait(result), FinishStep::proceed);
  options_.inputPending = nullptr;
  // The job went on with its notice already delivered (by a tool read, say).
  {
    std::lock_guard lock(manager_.mutex);
    job.status = JobStatus::exited;
    job.finishedNotified = true;
  }
  EXPECT_EQ(wait(result), FinishStep::proceed);
  EXPECT_EQ(wakeups_, 0u);
  EXPECT_TRUE(injected().empty());
  const auto kinds = statusEvents();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RunEventKind::activityStatus), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RunEventKind::activityStatusCleared), 3);
}

TEST_F(JobWaitTest, CancellationEndsTheRunWithoutClearingTheStatus) {
  addJob("job000000001", "sleep 600");
  onSleep_ = [this] {
    cause_ = 7;
    cancel_ = 1;
  };
  TurnResult result;
  EXPECT_EQ(wait(result), FinishStep::ended);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, StopReason::budget);
  EXPECT_EQ(result.outcome.turns, 7u);
  EXPECT_EQ(statusEvents(), std::vector<RunEventKind>{RunEventKind::activityStatus});
  ASSERT_EQ(answer_.attempts.size(), 1u);
  EXPECT_EQ(answer_.attempts[0].kind, FinishKind::final);
  cause_ = 1;
  EXPECT_EQ(wait(result), FinishStep::ended);
  EXPECT_EQ(result.outcome.stopReason, StopReason::aborted);
}

TEST_F(JobWaitTest, SummaryAndStatusText) {
  // 39 bytes, then a two-byte character across byte 40.
  const std::string command = std::string(39, 'a') + "\xC3\xA9" + std::string(9, 'b');
  addJob("job000000001", command);
  PendingJobSummary one = summarizePendingJobs(manager_, owner_);
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.firstCommand, std::string(39, 'a'));
  EXPECT_EQ(jobWaitStatusText(one), "waiting for background job job000000001 (" +
                                        std::string(39, 'a') + ") \u00b7 Ctrl+C to stop waiting");
  finish(addJob("job000000002", "ls"));
  const PendingJobSummary two = summarizePendingJobs(manager_, owner_);
  EXPECT_EQ(two.count, 2u);
  EXPECT_EQ(two.firstIdText(), "job000000001");
  EXPECT_EQ(jobWaitStatusText(two), "waiting for 2 background jobs \u00b7 Ctrl+C to stop waiting");
  EXPECT_EQ(summarizePendingJobs(manager_, shell::jobs::OwnerIdentity{}).firstIdText(),
            "000000000000");
  one.firstCommand.assign(200, 'c');  // never so from a summary
  EXPECT_EQ(jobWaitStatusText(one), "waiting for background job \u00b7 Ctrl+C to stop waiting");
}

TEST_F(JobWaitTest, AJobWhoseStatusCannotBeReadIsNotReportedAsSuccess) {
  // A real child that failed and was reaped by someone else: the manager
  // cannot learn how it ended.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(9);
  int ignored = 0;
  ASSERT_EQ(::waitpid(gone, &ignored, 0), gone);
  addJob("gone00000009", "./build.sh").processGroup = gone;
  options_.pollIntervalMs = 0;
  TurnResult result;
  EXPECT_EQ(wait(result), FinishStep::ended);
  const std::vector<std::string> texts = injected();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("<exit-code>unknown</exit-code>"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("<exit-code>0</exit-code>"), std::string::npos) << texts[0];
}

TEST(JobWaitLog, LinesOfAWait) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        conversation::Conversation conversation;
        FinishScope scope;
        scope.conversation = &conversation;
        scope.turn = 3;
        shell::jobs::JobManager manager;
        BackgroundJob job;
        job.id = makeId("job000000001");
        job.agentOwned = 1;
        BackgroundJob& running = manager.add(job);
        JobWaitOptions options;
        options.jobs = &manager;
        options.pollIntervalMs = 0;
        std::uint64_t now = 100;
        options.clock = [&now] { return now += 40; };
        options.waitCapMs = 50;
        std::uint32_t wakeups = 0;
        bool flag = false;
        TurnResult result;
        waitForBackgroundJobs(scope, options, wakeups, flag, result);
        options.waitCapMs.reset();
        options.inputPending = [] { return true; };
        waitForBackgroundJobs(scope, options, wakeups, flag, result);
        options.inputPending = nullptr;
        running.status = JobStatus::exited;
        running.exitCode = 0;
        waitForBackgroundJobs(scope, options, wakeups, flag, result);
        manager.add(job).id = makeId("job000000002");
        options.maxWakeups = 1;
        waitForBackgroundJobs(scope, options, wakeups, flag, result);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{
                "job wait begin turn=3 pending=1 first=job000000001",
                "job wait timeout reached turn=3 elapsed_ms=80",
                "job wait begin turn=3 pending=1 first=job000000001",
                "job wait ended: user input pending turn=3",
                "job wait begin turn=3 pending=1 first=job000000001",
                "job notification delivered after wait id=job000000001 turn=3 wakeups=1",
                "job wait cap reached turn=3 wakeups=1 max_wakeups=1"}));
}

// The turn form reads the run's loop state and settings.
TEST(EndOfTurnForTurn, UsesTheLoopState) {
  EventRecorder recorder;
  conversation::Conversation conversation;
  RunSettings settings;
  settings.gates.verificationFinalGateEnforce = true;
  LoopState state;
  state.sharedNudges = 3;
  TurnContext context;
  context.conversation = &conversation;
  context.sink = recorder.sink();
  context.settings = &settings;
  context.state = &state;
  FinishTracker tracker;
  context.tracker = &tracker;
  TurnState turn(context);
  turn.number = 2;
  gates::LoopGateFacts facts;
  facts.obligationOutstanding = true;
  TurnResult result;
  EXPECT_EQ(giveEndOfTurnNudges(turn, facts, nullptr, nullptr, result), FinishStep::ended);
  EXPECT_EQ(state.sharedNudges, 4u);
  EXPECT_EQ(state.gates.verificationFinalGateNudges, 1u);
  shell::jobs::JobManager manager;
  settings.jobs = &manager;
  EXPECT_EQ(waitForBackgroundJobs(turn, jobWaitOptionsOf(settings), result), FinishStep::proceed);
  EXPECT_EQ(recorder.of(RunEventKind::gateNotice).size(), 2u);
}

}  // namespace
}  // namespace varnell::agent
