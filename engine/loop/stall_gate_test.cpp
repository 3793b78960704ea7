#include "engine/loop/stall_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/tools/pending_call.hpp"

namespace varnell::gates {
namespace {

using agent::RunEventKind;
using conversation::Message;
using conversation::Role;

struct Call {
  std::string name;
  std::string input;
  std::string result;
  bool isError = false;
  bool acting = false;
};

Call read(std::string path, std::string result) {
  return {"Read", "{\"path\":\"" + path + "\"}", std::move(result)};
}

// Drives the gate as the loop does, over a conversation kept here: prune and
// record after the tools ran, append the tool results message, anchor.
class StallRun : public ::testing::Test {
 protected:
  void round(const std::vector<Call>& calls) {
    pruneForgotten(state, window, messages, liveStart);
    std::vector<StallCall> views;
    for (const Call& c : calls) {
      views.push_back({c.name, c.input, c.result, true, c.isError, true, false, c.acting});
    }
    ASSERT_TRUE(recordRound(state, window, views));
    Message results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      results.blocks.push_back(
          content::Block::toolResult("toolu_" + std::to_string(i), calls[i].result, calls[i].isError));
    }
    messages.push_back(std::move(results));
    anchorResults(state, window, messages);
  }

  std::optional<StallCause> due() const { return check(state, window, StallThresholds{}); }

  StallState state;
  StallWindow window;
  std::vector<Message> messages;
  std::size_t liveStart = 0;
};

TEST(StallKeys, WaitFiguresDoNotMakeAResultNew) {
  std::string scratch;
  const auto key = [&](std::string_view result) { return stallResultKey(scratch, "JobOutput", result); };
  const std::uint64_t poll =
      key(R"({"status":"running","waited_ms":1500,"low_yield_polls":2,"min_wait_ms":500,"out":"x"})");
  EXPECT_EQ(poll,
            key(R"({"status":"running","waited_ms":30012,"low_yield_polls":17,"min_wait_ms":9,"out":"x"})"));
  // Other figures, and the output itself, still count.
  EXPECT_NE(poll,
            key(R"({"status":"running","waited_ms":1500,"low_yield_polls":2,"min_wait_ms":500,"out":"y"})"));
  EXPECT_NE(key(R"({"exit_code":1})"), key(R"({"exit_code":2})"));
  // Only digits right after the colon are wait figures.
  EXPECT_NE(key(R"({"waited_ms": 1})"), key(R"({"waited_ms": 2})"));
  // The tag, the tool and the text are told apart, also across the 0 byte.
  EXPECT_NE(stallResultKey(scratch, "Read", "x"), stallActingKey(scratch, "Read", "x"));
  EXPECT_NE(stallCallKey(scratch, "Read", "x"), stallActingKey(scratch, "Read", "x"));
  EXPECT_NE(stallCallKey(scratch, "Read", "x"), stallCallKey(scratch, "Grep", "x"));
  EXPECT_NE(stallCallKey(scratch, "ab", "c"), stallCallKey(scratch, "a", "bc"));
}

TEST_F(StallRun, RepeatedReadGivesRepeatingWithTheDefaults) {
  round({read("a.txt", "contents")});  // first appearance: progress
  for (int i = 0; i < 3; ++i) {
    round({read("a.txt", "contents")});
    EXPECT_FALSE(due()) << "after repeat " << i + 1;
  }
  round({read("a.txt", "contents")});
  EXPECT_EQ(due(), StallCause::repeating);
  EXPECT_EQ(state.rounds, 5u);
  EXPECT_EQ(state.progressRounds, 1u);
  EXPECT_EQ(state.maxStaleRounds, 4u);
  EXPECT_EQ(state.maxRepeats, 4u);
  EXPECT_EQ(state.forgotten, 0u);

  agent::testing::EventRecorder recorder;
  std::vector<std::string> hooks;
  agent::GateStopContext stop{recorder.sink(), {}, {}, 7, 12,
                              [&](std::string_view reason) { hooks.emplace_back(reason); }};
  GateSettings settings;
  settings.stallGateOn = true;
  agent::TurnResult result;
  ASSERT_EQ(applyStallGate(result, state, window, settings, stop), true);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, agent::StopReason::stalled);
  EXPECT_EQ(result.outcome.turns, 7u);
  EXPECT_EQ(result.outcome.toolCalls, 12u);
  ASSERT_TRUE(result.outcome.stallSnapshot);
  EXPECT_EQ(result.outcome.stallSnapshot->staleRounds, 4u);
  EXPECT_EQ(result.outcome.stallSnapshot->repeats, 4u);
  EXPECT_EQ(result.outcome.stallSnapshot->round, 5u);
  EXPECT_EQ(result.outcome.stallSnapshot->cause, 0);
  EXPECT_EQ(result.outcome.stallSnapshot->tool, "Read");
  EXPECT_EQ(hooks, std::vector<std::string>{"stalled"});
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].kind, RunEventKind::gateNotice);
  EXPECT_EQ(recorder.events[0].detail, "turn=7 value=12");
  EXPECT_EQ(recorder.events[1].kind, RunEventKind::stop);
  EXPECT_EQ(recorder.events[1].detail, "stalled turn=7 calls=12");
  EXPECT_TRUE(state.decided);
  EXPECT_EQ(state.decisions, 1);
  EXPECT_EQ(state.snapshot.round, 5u);

  // One decision per run, however long the stall goes on.
  round({read("a.txt", "contents")});
  EXPECT_FALSE(due());
  agent::TurnResult again;
  EXPECT_EQ(applyStallGate(again, state, window, settings, stop), false);
  EXPECT_FALSE(again.finished);
  EXPECT_EQ(state.decisions, 1);
}

TEST_F(StallRun, PollsDifferingInWaitFiguresAreNoProgress) {
  const auto poll = [](int waited) {
    return Call{"JobOutput", R"({"id":"j1"})",
                R"({"status":"running","waited_ms":)" + std::to_string(waited) + "}"};
  };
  round({poll(10)});
  for (int i = 1; i <= 4; ++i) round({poll(10 + 1000 * i)});
  EXPECT_EQ(window.staleRounds, 4u);
  EXPECT_EQ(due(), StallCause::repeating);
}

TEST_F(StallRun, RoundsOfResultsSeenBeforeGiveStale) {
  // Five reads with fixed results, all seen in the first round.
  const std::vector<Call> reads = {read("a", "A"), read("b", "B"), read("c", "C"), read("d", "D"),
                                   read("e", "E")};
  round(reads);
  for (int i = 0; i < 7; ++i) {
    round({reads[i % reads.size()]});
    EXPECT_FALSE(due()) << "after stale round " << i + 1;
  }
  round({reads[7 % reads.size()]});
  EXPECT_EQ(window.staleRounds, 8u);
  EXPECT_EQ(mostRepeatedCount(window), 2u);  // never four equal calls
  EXPECT_EQ(due(), StallCause::stale);
}

TEST_F(StallRun, FailedCallsAreStaleButStillRecent) {
  round({read("a", "A")});
  const Call failing{"Bash", R"({"command":"make"})", R"({"error":{"code":"timeout"}})", true};
  for (int i = 0; i < 4; ++i) round({failing});
  EXPECT_EQ(window.staleRounds, 4u);
  EXPECT_EQ(window.recentCount, 4);
  EXPECT_EQ(window.observations.size(), 1u);  // errors never add observations
  EXPECT_EQ(due(), StallCause::repeating);
}

TEST_F(StallRun, AnActingCallWithANewInputIsProgress) {
  round({read("a", "A")});
  for (int i = 0; i < 3; ++i) round({read("a", "A")});
  ASSERT_EQ(window.staleRounds, 3u);
  // Same output as ever ("ok"), but a new edit: progress all the same.
  round({{"Edit", R"({"path":"a","new":"1"})", "ok", false, true}});
  EXPECT_EQ(window.staleRounds, 0u);
  EXPECT_EQ(window.recentCount, 0);
  EXPECT_EQ(state.progressRounds, 2u);
  // The very same edit again is not new.
  round({{"Edit", R"({"path":"a","new":"1"})", "ok", false, true}});
  EXPECT_EQ(window.staleRounds, 1u);
}

TEST_F(StallRun, CallsThatDidNotRunOrHaveNoResultAreNotCounted) {
  StallCall refused{"Read", "{}", "refused", true, true, false, false, false};
  StallCall waiting{"AskUser", "{}", "", false, false, true, true, false};
  StallCall noResult{"Read", "{}", "", false, false, true, false, false};
  const std::vector<StallCall> calls = {refused, waiting, noResult};
  ASSERT_TRUE(recordRound(state, window, calls));
  EXPECT_EQ(state.rounds, 0u);
  EXPECT_EQ(window.recentCount, 0);
  EXPECT_EQ(window.staleRounds, 0u);
}

TEST_F(StallRun, CompactedResultsAreForgottenAndCountAsNewAgain) {
  round({read("a", "A"), read("b", "B")});
  round({read("a", "A")});
  ASSERT_EQ(window.staleRounds, 1u);
  ASSERT_EQ(window.observations.size(), 2u);

  // Compaction: the old messages are gone and a summary opens the live part.
  std::vector<Message> compacted;
  compacted.push_back(conversation::newTextMessage(Role::user, "summary"));
  messages = std::move(compacted);
  round({read("a", "A")});
  EXPECT_EQ(state.forgotten, 2u);
  EXPECT_EQ(window.staleRounds, 0u);  // the same result counts as new
  EXPECT_EQ(state.progressRounds, 2u);

  // Results before the first live message are forgotten too.
  liveStart = messages.size();
  round({read("a", "A")});
  EXPECT_EQ(state.forgotten, 3u);
  EXPECT_EQ(window.staleRounds, 0u);
}

TEST_F(StallRun, AResultMissingFromTheMessageIsDropped) {
  ASSERT_TRUE(recordRound(state, window, std::vector<StallCall>{{"Read", "{}", "x", true}}));
  messages.push_back(conversation::newTextMessage(Role::user, "no tool result here"));
  anchorResults(state, window, messages);
  EXPECT_TRUE(window.observations.empty());
  EXPECT_EQ(state.forgotten, 1u);
}

TEST_F(StallRun, TheLeastRecentlySeenObservationMakesRoom) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i <= kStallWindowCapacity; ++i) texts.push_back("r" + std::to_string(i));
  const auto result = [&](std::size_t i) { return StallCall{"Read", "{}", texts[i], true}; };
  std::vector<StallCall> first;
  for (std::size_t i = 0; i < kStallWindowCapacity; ++i) first.push_back(result(i));
  ASSERT_TRUE(recordRound(state, window, first));
  ASSERT_TRUE(recordRound(state, window, std::vector<StallCall>{result(0)}));  // r0 seen again
  ASSERT_EQ(state.progressRounds, 1u);
  // The 513th distinct result takes the place of r1, the least recently seen.
  ASSERT_TRUE(recordRound(state, window, std::vector<StallCall>{result(kStallWindowCapacity)}));
  EXPECT_EQ(window.observations.size(), kStallWindowCapacity);
  EXPECT_EQ(state.progressRounds, 2u);
  ASSERT_TRUE(recordRound(state, window, std::vector<StallCall>{result(0)}));
  EXPECT_EQ(state.progressRounds, 2u);
  ASSERT_TRUE(recordRound(state, window, std::vector<StallCall>{result(1)}));
  EXPECT_EQ(state.progressRounds, 3u);
}

TEST(StallCallOf, ReadsThePendingCall) {
  tools::PendingCall call;
  call.toolName = "Write";
  call.arguments = R"({"file_path":"a"})";
  call.resultText = "written";
  EXPECT_FALSE(stallCallOf(call).acting);
  mutations::MutationTarget failed;
  failed.changeCode = mutations::kChangeCallFailed;
  call.mutationTargets.push_back(failed);
  EXPECT_FALSE(stallCallOf(call).acting);
  call.mutationTargets.push_back(mutations::MutationTarget{});  // applied
  const StallCall view = stallCallOf(call);
  EXPECT_TRUE(view.acting);
  EXPECT_TRUE(view.settled);
  EXPECT_TRUE(view.hasResult);
  EXPECT_EQ(view.input, call.arguments);

  call.state = tools::PendingState::refused;
  EXPECT_FALSE(stallCallOf(call).settled);
  call.state = tools::PendingState::toRun;
  call.uiPending = true;
  EXPECT_TRUE(stallCallOf(call).skipped);
}

TEST(StallGateLog, ObserveModeWarnsAndGoesOn) {
  const auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        StallState state;
        StallWindow window;
        const std::vector<StallCall> call = {{"Grep\nforged", "{}", "same", true}};
        for (int i = 0; i < 9; ++i) (void)recordRound(state, window, call);
        GateSettings settings;
        settings.stallGateOn = true;
        settings.stallGateObserve = true;
        settings.stallRepeatCallsThreshold = 99;  // never repeating: stale
        agent::testing::EventRecorder recorder;
        agent::GateStopContext stop{recorder.sink(), {}, {}, 3, 9, {}};
        agent::TurnResult result;
        const auto ended = applyStallGate(result, state, window, settings, stop);
        if (!ended || *ended || result.finished || !recorder.events.empty()) ::_exit(3);
        if (!state.decided || state.snapshot.cause != 1) ::_exit(4);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            std::vector<std::string>{
                "stall gate observe: cause=stale stale_rounds=8 repeats=8 tool=Grep\\nforged round=9"});
}

}  // namespace
}  // namespace varnell::gates
