#include "engine/loop/round_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn.hpp"
#include "engine/tools/pending_call.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

tools::PendingCall read(std::string result) {
  static int next = 0;
  tools::PendingCall c;
  c.toolName = "Read";
  c.callId = "toolu_" + std::to_string(++next);
  c.arguments = R"({"file_path":"a.txt"})";
  c.resultText = std::move(result);
  return c;
}

// The tool round's part for the stall gate: prune and record after the
// batch, then the tool-result message.
void toolRound(conversation::Conversation& conversation, gates::StallState& stall,
               gates::StallWindow& window) {
  std::vector<tools::PendingCall> calls;
  calls.push_back(read("contents"));
  conversation.readState([&](const conversation::Conversation::State& state) {
    gates::pruneForgotten(stall, window, state.messages, state.liveStart);
  });
  ASSERT_TRUE(gates::recordRound(stall, window, calls));
  conversation::Message message;
  message.blocks.push_back(content::Block::toolResult(calls[0].callId, calls[0].resultText, false));
  conversation.appendMessage(std::move(message));
}

class RoundEndTest : public ::testing::Test {
 protected:
  RoundEndTest() {
    in_.conversation = &conversation_;
    in_.sink = recorder_.sink();
    in_.turn = 6;
    in_.toolCalls = 9;
    in_.cancel = {&cancel_, &cause_};
    in_.gates = &gates_;
    in_.stall = &stall_;
    in_.stallWindow = &window_;
    in_.stallRecorded = true;
    in_.stopHooks = [this](std::string_view reason) { hooks_.emplace_back(reason); };
    gates_.stallGateOn = true;
  }

  TurnResult end() {
    TurnResult result;
    result.finished = true;  // a continuation clears it
    endToolRound(in_, {chain_, flag_}, result);
    return result;
  }

  // A round of the same read with the same result, then the round end.
  TurnResult roundAndEnd() {
    toolRound(conversation_, stall_, window_);
    return end();
  }

  std::vector<RunEventKind> kinds() const {
    std::vector<RunEventKind> out;
    for (const auto& e : recorder_.events) out.push_back(e.kind);
    return out;
  }

  EventRecorder recorder_;
  conversation::Conversation conversation_;
  gates::StallState stall_;
  gates::StallWindow window_;
  RoundEndInputs in_;
  gates::GateSettings gates_;
  std::atomic<std::uint8_t> cancel_{0};
  std::atomic<std::uint8_t> cause_{0};
  std::vector<std::string> hooks_;
  std::uint32_t chain_ = 2;
  bool flag_ = true;
};

TEST_F(RoundEndTest, ContinuesWithTheChainAndFlagCleared) {
  in_.unrecoverableToolErrors = 2;
  const TurnResult result = end();
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.error, Error::None);
  EXPECT_EQ(chain_, 0u);
  EXPECT_FALSE(flag_);
  EXPECT_EQ(kinds(), std::vector<RunEventKind>{RunEventKind::gateNotice});
  EXPECT_EQ(recorder_.events[0].detail, "turn=6 value=9");
}

TEST_F(RoundEndTest, ThreeUnrecoverableErrorsEndTheRunWithToolLoop) {
  in_.unrecoverableToolErrors = 3;
  const TurnResult result = end();
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(result.outcome.turns, 6u);
  EXPECT_EQ(result.outcome.toolCalls, 9u);
  EXPECT_EQ(kinds(), (std::vector<RunEventKind>{RunEventKind::toolLoop, RunEventKind::gateNotice,
                                                RunEventKind::stop}));
  EXPECT_EQ(recorder_.events.back().detail, "tool_loop turn=6 calls=9");
  EXPECT_EQ(hooks_, std::vector<std::string>{"tool_loop"});
  EXPECT_EQ(chain_, 2u);  // a stop writes nothing back

  // A nested run does not run the Stop hooks.
  in_.identity.agentDepth = 1;
  in_.unrecoverableToolErrors = 4;
  EXPECT_EQ(end().outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(hooks_.size(), 1u);
}

TEST_F(RoundEndTest, CompactionOutcomes) {
  struct Case {
    std::uint8_t outcome;
    std::uint8_t cause;
    std::optional<StopReason> stop;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},        {1, 0, std::nullopt},         {2, 0, std::nullopt},
      {3, 1, StopReason::aborted}, {3, 7, StopReason::budget},   {4, 0, StopReason::api_error},
      {5, 0, StopReason::api_error},
  };
  std::vector<std::string> reasons;
  in_.tokenEstimate = 1234;
  for (const Case& c : cases) {
    cause_ = c.cause;
    in_.compact = [&](std::string_view reason, std::uint64_t estimate) {
      reasons.emplace_back(reason);
      EXPECT_EQ(estimate, 1234u);
      return c.outcome;
    };
    const TurnResult result = end();
    EXPECT_EQ(result.finished, c.stop.has_value()) << int(c.outcome);
    if (c.stop) {
      EXPECT_EQ(result.outcome.stopReason, *c.stop) << int(c.outcome);
      EXPECT_EQ(result.outcome.turns, 6u);
    }
  }
  EXPECT_EQ(reasons, std::vector<std::string>(7, "post_tool_follow_up_threshold"));
}

TEST_F(RoundEndTest, PlanReceiptFailureIsTheErrorExit) {
  std::vector<std::uint32_t> turns;
  in_.planReceipt = [&](std::uint32_t turn) -> std::expected<void, Error> {
    turns.push_back(turn);
    return std::unexpected(Error::OutOfMemory);
  };
  in_.unrecoverableToolErrors = 5;
  const TurnResult result = end();
  EXPECT_EQ(result.error, Error::OutOfMemory);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(turns, std::vector<std::uint32_t>{6});
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(RoundEndTest, StallGateEnforcedStopsRightAfterTheRound) {
  // A learning turn never triggers the gate.
  in_.learningTurn = true;
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(roundAndEnd().finished);
  EXPECT_FALSE(stall_.decided);
  in_.learningTurn = false;
  recorder_.events.clear();
  const TurnResult result = roundAndEnd();
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, StopReason::stalled);
  ASSERT_TRUE(result.outcome.stallSnapshot.has_value());
  EXPECT_EQ(result.outcome.stallSnapshot->tool, "Read");
  EXPECT_EQ(result.outcome.turns, 6u);
  EXPECT_EQ(kinds(), (std::vector<RunEventKind>{RunEventKind::gateNotice, RunEventKind::stop}));
  EXPECT_EQ(hooks_, std::vector<std::string>{"stalled"});
}

TEST_F(RoundEndTest, StallGateObservedWarnsOnceAndGoesOn) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [this] {
        util::log::resetForTest();
        gates_.stallGateObserve = true;
        for (int i = 0; i < 8; ++i) {
          if (roundAndEnd().finished) std::_Exit(2);
        }
        if (!hooks_.empty()) std::_Exit(3);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            std::vector<std::string>{
                "stall gate observe: cause=repeating stale_rounds=4 repeats=4 tool=Read round=5"});
}

// The turn form: the run's settings, loop state and stall record.
TEST(RoundEndForTurn, ReadsTheLoopState) {
  EventRecorder recorder;
  conversation::Conversation conversation;
  RunSettings settings;
  settings.gates.stallGateOn = true;
  LoopState state;
  state.gates.stall = std::make_unique<gates::StallState>();
  state.outputContinuations = 2;
  state.outputContinuation = true;
  TurnContext context;
  context.conversation = &conversation;
  context.sink = recorder.sink();
  context.settings = &settings;
  context.state = &state;
  gates::StallWindow window;
  RoundEndHooks hooks;
  hooks.stallWindow = &window;
  const auto roundEnd = makeRoundEnd(hooks);
  TurnResult result;
  for (std::uint32_t n = 1; n <= 5; ++n) {
    TurnState turn(context);
    turn.number = n;
    toolRound(conversation, *state.gates.stall, window);
    roundEnd(turn, result);
    if (n < 5) {
      EXPECT_FALSE(result.finished) << n;
      EXPECT_EQ(state.outputContinuations, 0u);
      EXPECT_FALSE(state.outputContinuation);
    }
  }
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.outcome.stopReason, StopReason::stalled);
  EXPECT_EQ(result.outcome.turns, 5u);

  state.unrecoverableToolErrors = 3;
  TurnState turn(context);
  turn.number = 6;
  endToolRound(turn, RoundEndHooks{}, result);
  EXPECT_EQ(result.outcome.stopReason, StopReason::tool_loop);
}

}  // namespace
}  // namespace varnell::agent
