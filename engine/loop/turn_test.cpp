#include "engine/loop/turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn_testing.hpp"
#include "engine/providers/attempt_report.hpp"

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

}  // namespace
}  // namespace varnell::agent
