#include "engine/loop/turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn_testing.hpp"
#include "engine/loop/candidate_gate_testing.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/provider_factory.hpp"
#include "engine/shell/jobs.hpp"
#include "engine/testing/model_server_process.hpp"

namespace varnell::agent {
namespace {

using provider::NextResult;
using provider::StreamEvent;
using testing::EventRecorder;
using namespace turn_testing;

TEST(Turn, StreamedReplyBecomesEventsAndOneAssistantMessage) {
  TurnHarness h;
  h.model.script.push_back(Response{{thinking("plan"), text("Let me "), text("look."),
                                     toolUse("toolu_1", "Read", R"({"path":"a.txt"})"),
                                     usage(1000000, 1000000), done()}});
  std::vector<std::string> rounds;
  h.settings.toolRound = [&rounds](TurnState& turn, TurnResult& result) {
    rounds.push_back(turn.assistantText);
    finishWith(result, turn.context.sink, turn.context.ids, turn.context.identity,
               StopReason::end_turn, turn.number, 0);
  };
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(rounds, std::vector<std::string>{"Let me look."});
  EXPECT_EQ(h.lastMessageKinds(), (std::vector<content::BlockKind>{content::BlockKind::thinking,
                                                                    content::BlockKind::text,
                                                                    content::BlockKind::tool_use}));
  EXPECT_DOUBLE_EQ(h.state.cost, 18.0);

  std::vector<RunEventKind> kinds;
  for (const auto& e : h.recorder.events) kinds.push_back(e.kind);
  const std::vector<RunEventKind> expected = {
      RunEventKind::progress,       RunEventKind::turnStart,          RunEventKind::streamOpened,
      RunEventKind::outputSegmentBegin, RunEventKind::thinkingChunk,  RunEventKind::textChunk,
      RunEventKind::textChunk,      RunEventKind::usage,              RunEventKind::requestFinished,
      RunEventKind::streamDone,     RunEventKind::stop};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(h.model.closes, 1);
}

TEST(Turn, TextOnlyReplyFinishesTheRunWithItsAnswer) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("All done."), usage(10, 5), done()}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(h.answer.delivered, "All done.");
  EXPECT_EQ(h.model.systems.front(), "You are a test.");
}

TEST(Turn, StallBeforeOutputIsRetriedOnceForFree) {
  TurnHarness h;
  h.model.script.push_back(Response{{}, Error::StreamStalled});
  h.model.script.push_back(Response{{text("ok")}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.model.requests, 2);
  EXPECT_TRUE(h.recorder.of(RunEventKind::retryNotice).empty());
  EXPECT_EQ(h.injectedCount("Your previous response was cut off"), 0u);
  // The second stall in the same turn has no run allowance left.
  TurnHarness again;
  again.model.script.push_back(Response{{}, Error::StreamStalled});
  again.model.script.push_back(Response{{}, Error::StreamStalled});
  EXPECT_EQ(driveTurns(again.context).stopReason, StopReason::api_error);
  EXPECT_EQ(again.model.requests, 2);
}

TEST(Turn, StallAfterTextSendsTheCutOffNoteOncePerTurn) {
  TurnHarness h;
  h.settings.retry.streamRetryBudget = 2;
  h.model.script.push_back(Response{{text("Partial ")}, Error::StreamStalled});
  h.model.script.push_back(Response{{text("Again ")}, Error::RequestFailed});
  h.model.script.push_back(Response{{text("Final answer.")}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.model.requests, 3);
  EXPECT_EQ(h.injectedCount("Your previous response was cut off"), 1u);
  EXPECT_EQ(h.recorder.of(RunEventKind::retryNotice).size(), 2u);
  EXPECT_EQ(h.answer.delivered, "Final answer.");
}

TEST(Turn, NoRetriesAllowedEndsBeforeAnyRequest) {
  TurnHarness h;
  h.maxRetries = "0";
  h.model.script.push_back(Response{{text("never")}});
  EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::api_error);
  EXPECT_EQ(h.model.requests, 0);
}

TEST(Turn, SendFailureEndsWithApiErrorAndItsText) {
  model_http::AttemptReport report;
  model_http::AttemptReport::Install install(report);
  TurnHarness h;
  h.model.script.push_back(Response{{}, Error::None, Error::TransientNetwork});
  EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::api_error);
  EXPECT_TRUE(report.present);
  EXPECT_TRUE(report.failure.message.view().starts_with("The model request failed"));
}

TEST(Turn, CostBudgetAndMaxTurnsAndCancellation) {
  {
    TurnHarness h;
    h.settings.costBudget = 0.0;
    EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::budget);
    EXPECT_EQ(h.model.requests, 0);
  }
  {
    TurnHarness h;
    h.settings.maxTurns = 0;
    RunOutcome outcome = driveTurns(h.context);
    EXPECT_EQ(outcome.stopReason, StopReason::max_turns);
    EXPECT_EQ(h.recorder.of(RunEventKind::stop).size(), 1u);
  }
  {
    TurnHarness h;
    h.cancel = 1;
    h.cause = 7;
    EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::budget);
  }
}

// A queue of three inputs whose run is cancelled once the first is adopted.
class CancellingQueue : public HostInputQueue {
 public:
  explicit CancellingQueue(std::atomic<std::uint8_t>& cancel) : cancel_(cancel) {}
  std::optional<Input> next() override {
    if (adopted_ >= 3) return std::nullopt;
    return Input{100 + adopted_, "input " + std::to_string(adopted_), adopted_};
  }
  void adopted(std::uint32_t position) override {
    EXPECT_EQ(position, adopted_);
    ++adopted_;
    cancel_ = 1;
  }
  std::uint32_t adopted_ = 0;

 private:
  std::atomic<std::uint8_t>& cancel_;
};

TEST(TurnBoundary, CancelledAdoptionStopsAfterTheFirstInput) {
  TurnHarness h;
  CancellingQueue queue(h.cancel);
  h.settings.hostInputs = &queue;
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::aborted);
  EXPECT_EQ(queue.adopted_, 1u);
  const auto adopted = h.recorder.of(RunEventKind::inputAdopted);
  EXPECT_EQ(adopted.size(), 1u);
  EXPECT_EQ(h.model.requests, 0);
}

TEST(TurnBoundary, QueuedMessagesAndInterrupts) {
  TurnHarness h;
  h.recorder.polls.push_back(PollResult{PollResult::Kind::message, "  \n\t ", 0});
  h.recorder.polls.push_back(PollResult{PollResult::Kind::message, " keep going \n", 0});
  h.model.script.push_back(Response{{text("fine")}});
  const std::size_t before = h.conversation.size();
  driveTurns(h.context);
  // The blank message adds nothing; the other arrives trimmed, then the reply.
  EXPECT_EQ(h.conversation.size(), before + 2);

  TurnHarness interrupted;
  interrupted.recorder.polls.push_back(PollResult{PollResult::Kind::interrupt, {}, 7});
  EXPECT_EQ(driveTurns(interrupted.context).stopReason, StopReason::budget);
}

// One case of the turn boundary: the harness is set up, the run driven, then
// checked. Each case runs in a child process with info logging so that its
// log lines can be looked for; failed checks come back as "problem:" lines.
struct BoundaryCase {
  const char* name;
  std::function<void(TurnHarness&)> setUp;
  std::function<void(TurnHarness&, const RunOutcome&,
                     const std::function<void(bool, const char*)>& expect)>
      check;
  std::vector<std::string> logLines;
};

void runBoundaryCases(std::span<const BoundaryCase> cases) {
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "info"}}, [&c] {
      util::log::resetForTest();
      TurnHarness h;
      c.setUp(h);
      const RunOutcome outcome = driveTurns(h.context);
      c.check(h, outcome, [](bool ok, const char* what) {
        if (!ok) std::fprintf(stderr, "problem: %s\n", what);
      });
    });
    EXPECT_TRUE(child.exitedCleanly()) << child.status;
    EXPECT_EQ(child.text.find("problem: "), std::string::npos) << child.text;
    for (const std::string& line : c.logLines) {
      EXPECT_NE(child.text.find(line), std::string::npos) << line << "\n" << child.text;
    }
  }
}

TEST(TurnBoundary, LearningPassAndVerifierLeadsCuts) {
  const auto leadsCut = [](std::uint8_t decision) {
    return [decision](TurnHarness& h) {
      h.state.leadsRoundPending = true;
      h.state.leadsRoundTurns = 3;
      h.state.outputContinuation = true;  // the round's last reply was cut off
      h.settings.decideWithoutLeads = [decision] {
        return std::pair<std::uint8_t, std::string>{decision, "Look at the failing check again."};
      };
      h.recorder.polls.push_back(PollResult{PollResult::Kind::message, "and the docs", 0});
      h.model.script.push_back(Response{{text("Done.")}});
    };
  };
  const auto endsAtTheCut = [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
    expect(outcome.stopReason == StopReason::end_turn && outcome.turns == 0, "end_turn at index 0");
    expect(h.model.requests == 0, "no request");
    expect(!h.state.leadsRoundPending, "round no longer pending");
  };
  const BoundaryCase cases[] = {
      {"leads round cut, the verifier sends the model back",
       leadsCut(1),
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::end_turn && outcome.turns == 2,
                "the next turn finishes");
         expect(h.model.requests == 1, "one request, in the next turn");
         expect(injectedTexts(h.conversation) ==
                    std::vector<std::string>{"Look at the failing check again."},
                "the decision's text is injected");
         // A continuation other than the output-limit one clears the flag, so
         // the next boundary takes queued messages again.
         expect(!h.state.outputContinuation, "continuation flag cleared");
         expect(h.recorder.polls.empty(), "the queued message was taken");
       },
       {"verifier leads round cut at 3 turns"}},
      {"leads round cut, the verifier accepts", leadsCut(0), endsAtTheCut,
       {"verifier leads round cut at 3 turns"}},
      {"leads round cut, the verifier gives up", leadsCut(2), endsAtTheCut,
       {"verifier leads round cut at 3 turns"}},
      {"distill pass after six turns",
       [](TurnHarness& h) {
         h.state.gates.learning.mode = 1;
         h.state.gates.learning.passTurns = 6;
       },
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::end_turn && outcome.turns == 0, "end_turn");
         expect(h.state.learningPassCut, "pass-cut flag set");
         expect(h.model.requests == 0, "no request");
       },
       {"learning turn distill pass cut at 6 turns"}},
      {"reconcile pass after six turns",
       [](TurnHarness& h) {
         h.state.gates.learning.mode = 2;
         h.state.gates.learning.passTurns = 6;
       },
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::end_turn, "end_turn");
         expect(h.state.gates.learning.reconcileTurns == 0, "no reconcile turn counted");
       },
       {"learning turn reconcile pass cut at 6 turns"}},
      {"pass with a turn left",
       [](TurnHarness& h) {
         h.state.gates.learning.mode = 1;
         h.state.gates.learning.passTurns = 5;
         h.model.script.push_back(Response{{text("Lesson noted.")}});
       },
       [](TurnHarness& h, const RunOutcome&, const auto& expect) {
         expect(h.state.gates.learning.passTurns == 6, "the pass counted its turn");
         expect(h.state.gates.learning.distillTurns == 1, "one distill turn");
         expect(!h.state.learningPassCut, "not cut");
         expect(h.model.requests == 1, "the turn asked the model");
       },
       {}},
  };
  runBoundaryCases(cases);
}

// A host input queue of fixed texts that adopts them all.
class FixedQueue : public HostInputQueue {
 public:
  explicit FixedQueue(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::optional<Input> next() override {
    if (adopted_ >= texts_.size()) return std::nullopt;
    return Input{500 + adopted_, texts_[adopted_], adopted_};
  }
  void adopted(std::uint32_t position) override { adopted_ = position + 1; }

 private:
  std::vector<std::string> texts_;
  std::uint32_t adopted_ = 0;
};

// Two tool turns; the second round runs `atSecondRound` before the run goes
// on, so the third turn's boundary sees what it did.
void scriptTwoToolTurns(TurnHarness& h, std::function<void(TurnHarness&)> atSecondRound) {
  h.model.script.push_back(Response{{toolUse("t1", "Read", "{}")}});
  h.model.script.push_back(Response{{toolUse("t2", "Read", "{}")}});
  h.model.script.push_back(Response{{text("Done.")}});
  h.settings.toolRound = [&h, atSecondRound, rounds = 0](TurnState&, TurnResult& result) mutable {
    if (++rounds == 2) atSecondRound(h);
    result = TurnResult{};
  };
}

TEST(TurnBoundary, BudgetInputsRemindersAndNotices) {
  static std::atomic<std::uint8_t> background{0};
  static std::atomic<std::uint8_t> goalReminder{0};
  const BoundaryCase cases[] = {
      {"cost budget reached",
       [](TurnHarness& h) {
         h.settings.costBudget = 1.0;
         h.state.cost = 1.0;
       },
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::budget && outcome.turns == 0, "budget");
         expect(h.model.requests == 0, "no request");
       },
       {"cost budget reached: $1.0000 >= $1.0000"}},
      {"background requested before the third turn",
       [](TurnHarness& h) {
         scriptTwoToolTurns(h, [](TurnHarness&) { background = 1; });
         h.settings.backgroundRequest = &background;
       },
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::backgrounded, "backgrounded");
         expect(outcome.turns == 2, "the run reports turn index 2");
         expect(h.model.requests == 2, "two requests");
       },
       {"background requested before turn 3 \u2192 backgrounding"}},
      {"goal wrap-up, once per occurrence",
       [](TurnHarness& h) {
         goalReminder = 1;
         h.settings.goal.wrapUpReminder = &goalReminder;
         scriptTwoToolTurns(h, [](TurnHarness&) {});
       },
       [](TurnHarness& h, const RunOutcome&, const auto& expect) {
         const std::string text =
             "<system-reminder>\nThe token budget for the active goal is used up. Wrap up this "
             "turn soon: say what is done and what remains, and do not start new work. Do not "
             "mention this reminder.\n</system-reminder>";
         expect(text.size() == 201, "201 bytes");
         expect(injectedTexts(h.conversation) == std::vector<std::string>{text}, "injected once");
         expect(goalReminder == 0, "reminder byte cleared");
       },
       {"goal budget used up; wrap-up notice before turn 1"}},
      {"host inputs adopted in order",
       [](TurnHarness& h) {
         static FixedQueue queue({"first", "second", "third!"});
         h.settings.hostInputs = &queue;
         h.model.script.push_back(Response{{text("Done.")}});
       },
       [](TurnHarness& h, const RunOutcome&, const auto& expect) {
         std::vector<std::string> adopted;
         for (const auto& e : h.recorder.of(RunEventKind::inputAdopted)) adopted.push_back(e.detail);
         expect(adopted == std::vector<std::string>{"id=500 sequence=1 turn=1",
                                                    "id=501 sequence=2 turn=1",
                                                    "id=502 sequence=3 turn=1"},
                "three input_adopted events");
         expect(h.conversation.size() == 5, "hello, the three inputs, the reply");
       },
       {"host input adopted at turn 1 boundary sequence=1 bytes=5",
        "host input adopted at turn 1 boundary sequence=3 bytes=6"}},
      {"cancelled while adopting",
       [](TurnHarness& h) {
         static std::unique_ptr<CancellingQueue> queue;
         queue = std::make_unique<CancellingQueue>(h.cancel);
         h.settings.hostInputs = queue.get();
       },
       [](TurnHarness& h, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::aborted && outcome.turns == 0, "aborted");
         expect(h.recorder.of(RunEventKind::inputAdopted).size() == 1, "one adopted");
       },
       {"aborted while adopting host input before turn 1"}},
      {"cancelled for the budget while adopting",
       [](TurnHarness& h) {
         static std::unique_ptr<CancellingQueue> queue;
         queue = std::make_unique<CancellingQueue>(h.cancel);
         h.settings.hostInputs = queue.get();
         h.cause = 7;
       },
       [](TurnHarness&, const RunOutcome& outcome, const auto& expect) {
         expect(outcome.stopReason == StopReason::budget, "budget");
       },
       {"aborted while adopting host input before turn 1"}},
  };
  runBoundaryCases(cases);
}

// A job manager with one finished job and one Monitor of the run's owner,
// their spools in a private folder.
struct RunJobs {
  varnell::testing::TempDir dir;
  shell::jobs::JobManager manager;

  explicit RunJobs(const std::array<char, 24>& owner) {
    shell::jobs::BackgroundJob job;
    const std::string_view id = "job000000001";
    std::copy(id.begin(), id.end(), job.id.begin());
    job.owner = owner;
    job.agentOwned = 1;
    job.command = "make test";
    job.stdoutPath = dir / "job.out";
    job.stderrPath = dir / "job.err";
    job.status = shell::jobs::JobStatus::exited;
    job.exitCode = 0;
    manager.add(job);

    shell::jobs::BackgroundJob monitor;
    const std::string_view monitorId = "mon000000001";
    std::copy(monitorId.begin(), monitorId.end(), monitor.id.begin());
    monitor.owner = owner;
    monitor.monitor = true;
    monitor.description = "build log";
    monitor.command = "tail -f build.log";
    monitor.stdoutPath = dir / "mon.out";
    monitor.stderrPath = dir / "mon.err";
    monitor.monitorState.lastRefillMs = manager.nowMs();
    varnell::testing::writeText(monitor.stdoutPath, "build done\n");
    manager.add(monitor);
  }
};

TEST(TurnBoundary, JobAndMonitorNotices) {
  const BoundaryCase cases[] = {
      {"finished job and Monitor event",
       [](TurnHarness& h) {
         h.settings.jobOwner.fill('o');
         static std::unique_ptr<RunJobs> jobs;
         jobs = std::make_unique<RunJobs>(h.settings.jobOwner);
         h.settings.jobs = &jobs->manager;
         h.settings.monitorEvents = true;
         h.model.script.push_back(Response{{text("Done.")}});
       },
       [](TurnHarness& h, const RunOutcome&, const auto& expect) {
         const std::vector<std::string> injected = injectedTexts(h.conversation);
         expect(injected.size() == 2, "two notices");
         expect(!injected.empty() &&
                    injected[0].starts_with("<task-notification>\n<task-id>job000000001</task-id>"),
                "the job's notice first");
         expect(injected.size() == 2 &&
                    injected[1].find("<event>build done</event>") != std::string::npos,
                "then the Monitor's event");
         expect(h.conversation.size() == 4, "hello, the two notices, the reply");
       },
       {"job notification delivered ids=job000000001 turn=1",
        "monitor notification delivered turn=1"}},
      {"Monitor events off",
       [](TurnHarness& h) {
         h.settings.jobOwner.fill('o');
         static std::unique_ptr<RunJobs> jobs;
         jobs = std::make_unique<RunJobs>(h.settings.jobOwner);
         h.settings.jobs = &jobs->manager;
         h.model.script.push_back(Response{{text("Done.")}});
       },
       [](TurnHarness& h, const RunOutcome&, const auto& expect) {
         expect(injectedTexts(h.conversation).size() == 1, "only the job's notice");
       },
       {"job notification delivered ids=job000000001 turn=1"}},
  };
  runBoundaryCases(cases);
}

TEST(Turn, PromptCacheBreakIsLoggedOnlyForALargeDrop) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "warn"}}, [] {
    util::log::resetForTest();
    for (auto [first, second] : {std::pair{10000, 8000}, std::pair{100000, 96000}}) {
      TurnHarness h;
      h.settings.maxTurns = 2;
      h.model.script.push_back(Response{{toolUse("t1", "Read", "{}"), usage(10, 1, first)}});
      h.model.script.push_back(Response{{text("done"), usage(10, 1, second)}});
      h.settings.toolRound = [](TurnState&, TurnResult& result) { result = TurnResult{}; };
      driveTurns(h.context);
    }
  });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("PROMPT CACHE BREAK: prompt unchanged (likely TTL expiry or "
                            "server-side) [cache_read 8000 creation 0]"),
            std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.find("cache_read 96000"), std::string::npos);
}

TEST(Turn, EarlyStartedCallsAreJoinedWhenTheReplyIsThrownAway) {
  TurnHarness h;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  h.settings.earlyStart.run = [&](const std::string&, const std::string&, const std::string&) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
    return EarlyResult{"content", false, {}};
  };
  h.settings.retry.streamRetryBudget = 1;
  h.model.script.push_back(Response{{toolUse("t1", "Read", "{}")}, Error::StreamIncomplete});
  h.model.script.push_back(Response{{text("no tools after all")}});
  EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::end_turn);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 1);  // joined before the retry went out
}


// The request ledger's line of a request that ended the run is written once
// the run has ended, after the run-end event.
class LedgerAtStop {
 public:
  explicit LedgerAtStop(TurnHarness& h) : h_(h) {
    h.settings.protocolLabel = "messages";
    h.settings.stateDirectory = folder_.path();
    h.context.sink = RunEventSink{this, [](void* self, const RunIds& ids, const RunEvent& event) {
                                    auto& watch = *static_cast<LedgerAtStop*>(self);
                                    watch.forward_.send(ids, event);
                                    if (event.kind == RunEventKind::stop) {
                                      watch.atStop_ = watch.outcomes();
                                    }
                                  },
                                  nullptr};
  }

  // The outcomes of the ledger's lines, in order.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    const std::string text = varnell::testing::readText(folder_ / "ledger/velnor.ndjson");
    std::size_t at = 0;
    while ((at = text.find("\"outcome\":\"", at)) != std::string::npos) {
      at += 11;
      out.push_back(text.substr(at, text.find('"', at) - at));
    }
    return out;
  }
  const std::vector<std::string>& atStop() const { return atStop_; }

 private:
  TurnHarness& h_;
  varnell::testing::TempDir folder_;
  RunEventSink forward_ = h_.recorder.sink();
  std::vector<std::string> atStop_{"no stop"};
};

TEST(Turn, LedgerLineOfTheLastRequestFollowsTheRunEnd) {
  struct Case {
    const char* name;
    std::function<void(TurnHarness&, FakeGate&)> setUp;
    StopReason stop;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"observer stop",
       [](TurnHarness& h, FakeGate& gate) {
         gate.rejectText = true;
         h.settings.candidateGate = gate.gate();
         h.model.script.push_back(Response{{text("not this"), usage(10, 2), done()}});
       },
       StopReason::budget,
       {"completed"}},
      {"aborted stream",
       [](TurnHarness& h, FakeGate&) {
         h.model.script.push_back(Response{{text("partial")}, Error::Aborted});
       },
       StopReason::aborted,
       {"client_disconnect"}},
      {"give-up after the free retry",
       [](TurnHarness& h, FakeGate&) {
         h.model.script.push_back(Response{{}, Error::StreamStalled});
         h.model.script.push_back(Response{{}, Error::StreamStalled});
       },
       StopReason::api_error,
       {"failed", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    FakeGate gate;
    LedgerAtStop ledger(h);
    c.setUp(h, gate);
    EXPECT_EQ(driveTurns(h.context).stopReason, c.stop);
    EXPECT_EQ(ledger.outcomes(), c.lines);
    const std::vector<std::string> before(c.lines.begin(), c.lines.end() - 1);
    EXPECT_EQ(ledger.atStop(), before);
  }
}

// Turns over the real provider against the scripted model server on
// loopback.
class TurnOverLoopback : public ::testing::Test {
 protected:
  void start(std::string script) {
    varnell::testing::ModelServerOptions options;
    options.script = std::move(script);
    auto started = varnell::testing::ModelServerProcess::start(options);
    ASSERT_TRUE(started) << errorName(started.error());
    server_.emplace(std::move(*started));
    provider::ProviderConfig config;
    config.credential = provider::Credential::plainText("sk-test-0123456789abcdef");
    config.baseUrl = server_->messagesUrl();
    config.model = "duvide-sonnet-4-6";
    config.tls.extraTrustedPem = {server_->caPem()};
    config.tls.trustSystemStore = false;
    config.environment = [](const char*) -> const char* { return nullptr; };
    auto made = provider::makeProvider(config);
    ASSERT_TRUE(made) << errorName(made.error());
    provider_ = std::move(*made);
    h_.context.provider = provider_->interface();
  }

  std::optional<varnell::testing::ModelServerProcess> server_;
  std::unique_ptr<provider::Provider> provider_;
  model_http::AttemptReport report_;
  model_http::AttemptReport::Install install_{report_};
  TurnHarness h_;
};

// Run event 31 names every request the provider sent for the model request,
// on the streamed path and on a send failure alike.
TEST_F(TurnOverLoopback, RequestFinishedCarriesTheProviderAttempts) {
  start(R"([{"status":500,"retry_after":"0","error_type":"api_error","message":"busy"},
            {"content":[{"type":"text","text":"Done."}]},
            {"status":400,"error_type":"invalid_request_error","message":"no"}])");
  h_.settings.maxTurns = 2;
  EXPECT_EQ(driveTurns(h_.context).stopReason, StopReason::end_turn);
  h_.conversation.appendText(conversation::Role::user, "again");
  EXPECT_EQ(driveTurns(h_.context).stopReason, StopReason::api_error);
  const auto finished = h_.recorder.of(RunEventKind::requestFinished);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].detail, "success turn=1 retries=0 attempts=first:500,transient_retry:200");
  EXPECT_EQ(finished[1].detail, "api_error turn=1 retries=0 attempts=first:400");
}


// Every exit from an armed candidate-gate attempt releases it exactly once,
// and the response stream is closed on each of them.
TEST(Turn, ArmedGateAttemptIsReleasedOnEveryExit) {
  struct Case {
    const char* name;
    std::function<void(TurnHarness&, FakeGate&)> setUp;
    std::vector<std::string> lifecycle;
    Error error = Error::None;
  };
  const auto refuseClosing = [](TurnHarness& h) {
    h.settings.providerAttempts.callback = [](void*, const telemetry::ProviderAttempt* record) {
      return record->variant == telemetry::ProviderAttempt::Variant::started;
    };
  };
  const Case cases[] = {
      {"committed",
       [](TurnHarness& h, FakeGate&) { h.model.script.push_back(Response{{text("Done.")}}); },
       {"begin 1/0", "release 0,0"}},
      {"nothing to commit",
       [](TurnHarness& h, FakeGate&) { h.model.script.push_back(Response{{done()}}); },
       {"begin 1/0", "release 1,3"}},
      {"rejected while streaming",
       [](TurnHarness& h, FakeGate& gate) {
         gate.rejectText = true;
         h.model.script.push_back(Response{{text("no")}});
       },
       {"begin 1/0", "release 1,2"}},
      {"refused at commit",
       [](TurnHarness& h, FakeGate& gate) {
         gate.refuse = true;
         h.model.script.push_back(Response{{text("no")}});
       },
       {"begin 1/0", "release 1,2"}},
      {"aborted stream",
       [](TurnHarness& h, FakeGate&) {
         h.model.script.push_back(Response{{text("par")}, Error::Aborted});
       },
       {"begin 1/0", "release 1,4"}},
      {"failed stream, then sent again",
       [](TurnHarness& h, FakeGate&) {
         h.model.script.push_back(Response{{}, Error::StreamStalled});
         h.model.script.push_back(Response{{text("Done.")}});
       },
       {"begin 1/0", "release 1,1", "begin 1/1", "release 0,0"}},
      {"closing effect refused",
       [&refuseClosing](TurnHarness& h, FakeGate&) {
         refuseClosing(h);
         h.model.script.push_back(Response{{text("Done.")}});
       },
       {"begin 1/0", "release 1,1"}},
      {"out of memory while streaming",
       [](TurnHarness& h, FakeGate&) {
         h.context.sink.emit = [](void*, const RunIds&, const RunEvent& event) {
           if (event.kind == RunEventKind::textChunk) throw std::bad_alloc();
         };
         h.model.script.push_back(Response{{text("Done.")}});
       },
       {"begin 1/0", "release 1,4"},
       Error::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    FakeGate gate;
    h.settings.candidateGate = gate.gate();
    c.setUp(h, gate);
    EXPECT_EQ(driveTurns(h.context).error, c.error);
    EXPECT_EQ(gate.lifecycle(), c.lifecycle);
    EXPECT_EQ(h.model.closes, h.model.requests);
  }
}


// In harness-plan mode the committed reply is handed to the plan reader; a
// reader failure is the turn's error exit and no tool round follows.
TEST(Turn, HarnessPlanIsReadFromTheCommittedReply) {
  struct Case {
    bool on;
    Error readError;
    std::vector<std::string> reads;
    int rounds;
  };
  const std::string plan =
      R"(<RUVUDOREV_PLAN>{"schema_version":1,"root":{"tool":"Bash","arguments":{"command":"ls"}},)"
      R"("nodes":[]}</RUVUDOREV_PLAN>)";
  const Case cases[] = {
      {false, Error::None, {}, 1},
      {true, Error::None, {"assistant planned=0 text+tool_use " + plan}, 1},
      {true, Error::OutOfMemory, {"assistant planned=0 text+tool_use " + plan}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.on << " " << errorName(c.readError));
    TurnHarness h;
    std::vector<std::string> reads;
    int rounds = 0;
    h.settings.harnessPlan.on = c.on;
    h.settings.harnessPlan.parse =
        [&](const conversation::Message& reply) -> std::expected<void, Error> {
      std::string seen = reply.role == conversation::Role::assistant ? "assistant" : "user";
      seen += reply.planned ? " planned=1 " : " planned=0 ";
      for (const content::Block& block : reply.blocks) {
        if (seen.back() != ' ') seen += '+';
        seen += block.kind() == content::BlockKind::text ? "text" : "tool_use";
      }
      seen += ' ';
      seen += reply.blocks.front().text();
      reads.push_back(std::move(seen));
      if (c.readError != Error::None) return std::unexpected(c.readError);
      return {};
    };
    h.settings.toolRound = [&rounds](TurnState& turn, TurnResult& result) {
      ++rounds;
      finishWith(result, turn.context.sink, turn.context.ids, turn.context.identity,
                 StopReason::end_turn, turn.number, 0);
    };
    h.model.script.push_back(
        Response{{text(plan), toolUse("toolu_1", "Bash", R"({"command":"ls"})"), done()}});
    EXPECT_EQ(driveTurns(h.context).error, c.readError);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(h.conversation.size(), 2u);  // the reply was committed first
  }
}

}  // namespace
}  // namespace varnell::agent
