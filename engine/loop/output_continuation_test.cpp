#include "engine/loop/output_continuation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn_testing.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_tools.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

constexpr std::string_view kCutOff =
    "Your previous response was cut off by the token limit. Continue exactly where you left off, "
    "without repeating.";
constexpr std::string_view kNothingVisible =
    "Your previous response reached the output token limit before producing any visible output. "
    "Stop deliberating: give a brief response or make a tool call right away.";

// A run with a conversation, a tracker and the loop state, and finish
// attempts of whole turns through the turn form of the checks.
class FinishAttemptTest : public ::testing::Test {
 protected:
  FinishAttemptTest() {
    context_.conversation = &conversation_;
    context_.sink = recorder_.sink();
    context_.settings = &settings_;
    context_.state = &state_;
    context_.tracker = &tracker_;
    state_.toolCalls = 4;
  }

  // Turn `number` ends without tool calls; its reply is `text`, cut off at
  // the output limit when `cutOff`.
  TurnResult attempt(std::uint32_t number, bool cutOff, std::string text = "some text") {
    TurnState turn(context_);
    turn.index = number - 1;
    turn.number = number;
    turn.responseStopReason = cutOff ? 3 : 1;
    turn.progressByte = text.empty();
    turn.assistantText = std::move(text);
    turn.route = route_;
    tracker_.open(number);
    TurnResult result;
    result.finished = true;  // a continuation must clear it
    step_ = checkOutputLimitAndRequiredFirst(turn, result);
    return result;
  }

  std::vector<std::string> injected() const { return turn_testing::injectedTexts(conversation_); }

  std::vector<FinishKind> closedKinds() const { return turn_testing::closedKinds(answer_); }

  EventRecorder recorder_;
  conversation::Conversation conversation_;
  AnswerText answer_;
  FinishTracker tracker_{recorder_.sink(), RunIds{}, RunIdentity{}, &answer_};
  RunSettings settings_;
  LoopState state_;
  TurnContext context_;
  RequiredFirstRoute route_;
  FinishStep step_ = FinishStep::proceed;
};

TEST_F(FinishAttemptTest, ThreeContinuationsThenMaxTokensExhausted) {
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const TurnResult result = attempt(n, true);
    EXPECT_EQ(step_, FinishStep::ended);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.error, Error::None);
    EXPECT_EQ(state_.outputContinuations, n);
    EXPECT_TRUE(state_.outputContinuation);
  }
  EXPECT_EQ(recorder_.of(RunEventKind::outputLimitContinuation).size(), 3u);
  EXPECT_TRUE(recorder_.of(RunEventKind::stop).empty());

  const TurnResult fourth = attempt(4, true);
  EXPECT_EQ(step_, FinishStep::ended);
  ASSERT_TRUE(fourth.finished);
  EXPECT_EQ(fourth.outcome.stopReason, StopReason::max_tokens_exhausted);
  EXPECT_EQ(fourth.outcome.turns, 4u);
  EXPECT_EQ(fourth.outcome.toolCalls, 4u);
  ASSERT_EQ(recorder_.of(RunEventKind::stop).size(), 1u);
  EXPECT_EQ(recorder_.of(RunEventKind::stop)[0].detail, "max_tokens_exhausted turn=4 calls=4");
  EXPECT_EQ(injected(), std::vector<std::string>(3, std::string(kCutOff)));
  using K = FinishKind;
  EXPECT_EQ(closedKinds(), (std::vector<K>{K::continued, K::continued, K::continued, K::partial}));
  EXPECT_EQ(state_.outputContinuationsTotal, 3u);
}

TEST_F(FinishAttemptTest, AReplyNotCutOffEndsTheChainButNotTheRunTotal) {
  attempt(1, true);
  attempt(2, true);
  const TurnResult whole = attempt(3, false);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_TRUE(whole.finished);  // untouched: the next checks decide
  EXPECT_EQ(state_.outputContinuations, 0u);
  attempt(4, true);
  EXPECT_EQ(step_, FinishStep::ended);
  EXPECT_EQ(state_.outputContinuations, 1u);
  EXPECT_EQ(state_.outputContinuationsTotal, 3u);
  // A cut reply with only thinking gets the other text.
  attempt(5, true, "");
  EXPECT_EQ(injected().back(), kNothingVisible);
  EXPECT_EQ(kNothingVisible.size(), 163u);
  EXPECT_EQ(kCutOff.size(), 110u);
}

TEST_F(FinishAttemptTest, RequiredFirstRemindsTwiceThenEndsWithToolLoop) {
  route_.present = true;
  route_.pending = true;
  route_.tool = "KgRecall";
  route_.key = "intent";
  route_.value = "enumeration";
  const std::string reminder =
      "Required-first activation is still pending. Before any answer or other tool, call "
      "`KgRecall` exactly with {\"intent\":\"enumeration\"}. Do not repeat the previous answer.";

  TurnResult first = attempt(1, false);
  EXPECT_EQ(step_, FinishStep::ended);
  EXPECT_FALSE(first.finished);
  // A cut-off reply gets the reminder, not a continuation.
  TurnResult second = attempt(2, true);
  EXPECT_FALSE(second.finished);
  EXPECT_FALSE(state_.outputContinuation);
  EXPECT_TRUE(recorder_.of(RunEventKind::outputLimitContinuation).empty());
  EXPECT_EQ(injected(), (std::vector<std::string>{reminder, reminder}));
  EXPECT_EQ(state_.requiredFirstReminders, 2u);
  EXPECT_EQ(state_.sharedNudges, 2u);

  TurnResult third = attempt(3, false);
  ASSERT_TRUE(third.finished);
  EXPECT_EQ(third.outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(third.outcome.turns, 3u);
  EXPECT_EQ(injected().size(), 2u);
  EXPECT_EQ(state_.sharedNudges, 2u);
  EXPECT_EQ(recorder_.of(RunEventKind::gateNotice).size(), 3u);
  using K = FinishKind;
  EXPECT_EQ(closedKinds(), (std::vector<K>{K::commentary, K::commentary, K::partial}));
}

TEST_F(FinishAttemptTest, RequiredFirstGivesUpAtOnceWhenTheNudgesAreSpent) {
  route_.present = true;
  route_.pending = true;
  route_.tool = "Skill";
  state_.sharedNudges = 12;
  attempt(1, false);
  EXPECT_EQ(state_.sharedNudges, 13u);
  EXPECT_EQ(injected().back(),
            "Required-first activation is still pending. Before any answer or other tool, call "
            "`Skill`. Do not repeat the previous answer.");
  const TurnResult next = attempt(2, false);
  ASSERT_TRUE(next.finished);
  EXPECT_EQ(next.outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(state_.requiredFirstReminders, 1u);
}

TEST(RequiredFirstReminder, NamesTheArgumentOnlyWithKeyAndValue) {
  RequiredFirstRoute route;
  route.tool = "KgContext";
  route.key = "node_id";
  EXPECT_EQ(requiredFirstReminder(route),
            "Required-first activation is still pending. Before any answer or other tool, call "
            "`KgContext`. Do not repeat the previous answer.");
  route.value = "n-7";
  EXPECT_NE(requiredFirstReminder(route).find("call `KgContext` exactly with {\"node_id\":\"n-7\"}."),
            std::string::npos);
}

TEST(FinishAttemptChecks, BrokenInvariantsStopTheProcess) {
  conversation::Conversation conversation;
  FinishScope scope;
  scope.conversation = &conversation;
  std::uint32_t chain = 0;
  std::uint32_t total = 0;
  bool flag = false;
  std::uint8_t reminders = 0;
  std::uint8_t nudges = 0;
  RequiredFirstRoute routeless;
  routeless.pending = true;
  FinishAttemptReply reply;
  reply.route = &routeless;
  TurnResult result;
  EXPECT_DEATH(checkOutputLimitAndRequiredFirst(
                   scope, reply, {chain, total, flag, reminders, nudges}, result),
               "required-first");
  nudges = 14;
  reply.route = nullptr;
  EXPECT_DEATH(checkOutputLimitAndRequiredFirst(
                   scope, reply, {chain, total, flag, reminders, nudges}, result),
               "nudge counter");
}

TEST(FinishAttemptChecks, LogLinesAndContinuationEvents) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        struct Counts {
          std::vector<std::uint32_t> seen;
        } counts;
        RunEventSink sink{&counts,
                          [](void* self, const RunIds&, const RunEvent& event) {
                            if (event.kind != RunEventKind::outputLimitContinuation) return;
                            const auto& p = event.as<events::OutputLimitContinuation>();
                            static_cast<Counts*>(self)->seen.push_back(p.count * 10 + p.maximum);
                          },
                          nullptr};
        conversation::Conversation conversation;
        FinishScope scope;
        scope.conversation = &conversation;
        scope.sink = sink;
        std::uint32_t chain = 0;
        std::uint32_t total = 0;
        bool flag = false;
        std::uint8_t reminders = 0;
        std::uint8_t nudges = 0;
        FinishAttemptReply cut;
        cut.cutOff = true;
        cut.visibleBytes = 4;
        for (int i = 0; i < 4; ++i) {
          TurnResult result;
          checkOutputLimitAndRequiredFirst(scope, cut, {chain, total, flag, reminders, nudges},
                                           result);
        }
        if (counts.seen != std::vector<std::uint32_t>{13, 23, 33}) std::_Exit(2);
        RequiredFirstRoute route;
        route.present = true;
        route.pending = true;
        route.tool = "KgRecall";
        FinishAttemptReply pending;
        pending.route = &route;
        TurnResult result;
        checkOutputLimitAndRequiredFirst(scope, pending, {chain, total, flag, reminders, nudges},
                                         result);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{
                "max_tokens truncation \u2192 continuation 1/3 (run total 1)",
                "max_tokens truncation \u2192 continuation 2/3 (run total 2)",
                "max_tokens truncation \u2192 continuation 3/3 (run total 3)",
                "max_tokens continuation budget exhausted; last turn still truncated (4 visible "
                "bytes)",
                "required-first route ignored; repair 1/2 tool=KgRecall"}));
}

}  // namespace
}  // namespace varnell::agent
