#include "engine/loop/stop_hook_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using conversation::Role;
using turn_testing::TurnHarness;

TEST(StopHookPayload, TakesTheLatestNonEmptyAssistantTextCutAt4000Bytes) {
  conversation::Conversation c;
  c.appendText(Role::user, "hello");
  c.appendText(Role::assistant, "first answer");
  // A message whose first text block is empty is passed over, even when a
  // later block has text.
  conversation::Message empty;
  empty.role = Role::assistant;
  empty.blocks.push_back(content::Block::text(""));
  empty.blocks.push_back(content::Block::text("second block"));
  c.appendMessage(std::move(empty));
  c.appendText(Role::user, "a \"quoted\" user text");
  EXPECT_EQ(stopHookPayload(c, "end_turn", false),
            "{\"hook_event_name\":\"Stop\",\"stop_reason\":\"end_turn\",\"last_message\":"
            "\"first answer\",\"num_messages\":4,\"stop_hook_active\":false}");

  // 3999 ASCII bytes and a two-byte sequence cut after its first byte.
  c.appendText(Role::assistant, std::string(3999, 'a') + "\xc3\xa9" + "tail");
  const std::string payload = stopHookPayload(c, "end_turn", true);
  EXPECT_NE(payload.find("\"last_message\":\"" + std::string(3999, 'a') + "\xef\xbf\xbd\","),
            std::string::npos)
      << payload.substr(4000);
  EXPECT_NE(payload.find("\"num_messages\":5,\"stop_hook_active\":true}"), std::string::npos);

  conversation::Conversation none;
  none.appendText(Role::user, "only the user");
  EXPECT_NE(stopHookPayload(none, "end_turn", false).find("\"last_message\":\"\","),
            std::string::npos);
}

TEST(StopHookFeedback, HookTextOrTheBlockedLine) {
  EXPECT_EQ(stopHookFeedback(""), "Stop hook feedback:\nBlocked by hook");
  EXPECT_EQ(stopHookFeedback("A\nB"), "Stop hook feedback:\nA\nB");
}

// One finish attempt's Stop hook step over a harness, with an open attempt
// in the tracker.
class StopHookGateTest : public ::testing::Test {
 protected:
  StopHookGateTest() : turn_(h_.context) {
    turn_.assistantText = "the answer";
    h_.conversation.appendText(Role::assistant, "the answer");
    services_.runStop = [this](std::string_view payload, const CancelView&) {
      payloads_.emplace_back(payload);
      if (duringHook_) duringHook_();
      return answer_;
    };
  }

  FinishStep step(TurnResult& result) {
    h_.tracker.open(turn_.number);
    return runStopHookGate(turn_, services_, result);
  }

  TurnHarness h_;
  TurnState turn_;
  StopHookServices services_;
  StopHookResult answer_;
  std::function<void()> duringHook_;
  std::vector<std::string> payloads_;
};

TEST_F(StopHookGateTest, OffForAuxiliaryRunsAndWithoutHooks) {
  h_.settings.gates.auxiliaryRun = true;
  answer_.blocked = true;
  TurnResult result;
  EXPECT_EQ(step(result), FinishStep::proceed);
  EXPECT_TRUE(payloads_.empty());

  h_.settings.gates.auxiliaryRun = false;
  services_.runStop = nullptr;
  EXPECT_EQ(step(result), FinishStep::proceed);
  EXPECT_EQ(h_.state.gates.checkGate.stopHookBlocks, 0u);
}

TEST_F(StopHookGateTest, BlocksAreHonouredFiveTimesThenFinishingGoesOn) {
  answer_.blocked = true;
  answer_.feedback = "run the tests";
  for (int i = 1; i <= 5; ++i) {
    TurnResult result;
    ASSERT_EQ(step(result), FinishStep::ended) << i;
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.error, Error::None);
    EXPECT_EQ(h_.state.gates.checkGate.stopHookBlocks, i);
    ASSERT_NE(h_.tracker.lastClosed(), nullptr);
    EXPECT_EQ(h_.tracker.lastClosed()->kind, FinishKind::commentary);
  }
  EXPECT_EQ(h_.injectedCount("Stop hook feedback:\nrun the tests"), 5u);

  TurnResult result;
  EXPECT_EQ(step(result), FinishStep::proceed);
  EXPECT_EQ(h_.state.gates.checkGate.stopHookBlocks, 5u);
  EXPECT_EQ(h_.injectedCount("Stop hook feedback:"), 5u);
  EXPECT_EQ(payloads_.size(), 6u);

  answer_.blocked = false;
  EXPECT_EQ(step(result), FinishStep::proceed);
}

TEST_F(StopHookGateTest, StopRequestsEndTheRunWithoutCountingTheBlock) {
  struct Case {
    bool hookStop;  // the hooks' own request, else the run's cancellation
    std::uint8_t cause;
    StopReason expected;
  };
  for (const Case& c : {Case{true, 7, StopReason::budget}, Case{true, 1, StopReason::aborted},
                        Case{false, 7, StopReason::budget}, Case{false, 0, StopReason::aborted}}) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    h_.cancel = 0;
    answer_ = StopHookResult{};
    answer_.blocked = true;
    if (c.hookStop) {
      answer_.stopCause = c.cause;
    } else {
      duringHook_ = [this, &c] {
        h_.cause = c.cause;
        h_.cancel = 1;
      };
    }
    TurnResult result;
    ASSERT_EQ(step(result), FinishStep::ended);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.outcome.stopReason, c.expected);
    EXPECT_EQ(h_.tracker.lastClosed()->kind, FinishKind::final);
    EXPECT_EQ(h_.state.gates.checkGate.stopHookBlocks, 0u);
    EXPECT_EQ(h_.injectedCount("Stop hook feedback:"), 0u);
    duringHook_ = nullptr;
  }
}

// A run whose finish attempt is the Stop hook step followed by the ending
// with end_turn, over a model that always answers with text and a Stop hook
// that always blocks.
RunOutcome runWithBlockingHook(TurnHarness& h, std::uint8_t& blocks) {
  h.settings.maxTurns = 20;
  StopHookServices services;
  services.runStop = [](std::string_view, const CancelView&) {
    StopHookResult r;
    r.blocked = true;
    return r;
  };
  h.settings.finishAttempt = [&services](TurnState& turn, TurnResult& result) {
    if (runStopHookGate(turn, services, result) == FinishStep::ended) return;
    finish_detail::stopRun(finishScopeOf(turn), result, StopReason::end_turn);
  };
  for (int i = 0; i < 8; ++i) {
    h.model.script.push_back({{turn_testing::text("answer " + std::to_string(i)),
                               turn_testing::done()}});
  }
  RunOutcome outcome = driveTurns(h.context);
  blocks = h.state.gates.checkGate.stopHookBlocks;
  return outcome;
}

TEST(StopHookRun, AlwaysBlockingHookEndsTheRunAfterFiveBlocks) {
  TurnHarness h;
  std::uint8_t blocks = 0;
  const RunOutcome outcome = runWithBlockingHook(h, blocks);
  EXPECT_EQ(outcome.error, Error::None);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.model.requests, 6);
  EXPECT_EQ(blocks, 5u);
  EXPECT_EQ(h.injectedCount("Stop hook feedback:\nBlocked by hook"), 5u);

  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        TurnHarness inner;
        std::uint8_t n = 0;
        runWithBlockingHook(inner, n);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  std::vector<std::string> stopLines;
  for (const std::string& m : varnell::testing::loggedMessages(child.text)) {
    if (m.starts_with("Stop hook")) stopLines.push_back(m);
  }
  EXPECT_EQ(stopLines,
            (std::vector<std::string>{
                "Stop hook block 1/5", "Stop hook block 2/5", "Stop hook block 3/5",
                "Stop hook block 4/5", "Stop hook block 5/5",
                "Stop hook asked to continue again; block budget 5 spent, finishing"}));
  EXPECT_NE(child.text.find("WARN agent req="), std::string::npos) << child.text;
}

// A real Stop hook script that always blocks: five blocks send the run
// back to work with its reason, the sixth is logged and finishing goes on.
TEST(StopHookServicesFor, AShellHookBlocksFiveTimes) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        TurnHarness h;
        TurnState turn(h.context);
        turn.assistantText = "done";
        h.conversation.appendText(Role::assistant, "done");
        const StopHookServices services =
            stopHookServicesFor({{"", {"cat >/dev/null; echo 'run the tests' >&2; exit 2"}, {}}}, false);
        bool ok = true;
        for (int i = 1; i <= 6; ++i) {
          h.tracker.open(turn.number);
          TurnResult result;
          const FinishStep step = runStopHookGate(turn, services, result);
          ok = ok && step == (i <= 5 ? FinishStep::ended : FinishStep::proceed);
        }
        ok = ok && h.injectedCount("Stop hook feedback:\nrun the tests") == 5u;
        ::_exit(ok ? 0 : 1);
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_NE(child.text.find("Stop hook block 5/5\n"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("Stop hook asked to continue again; block budget 5 spent, finishing\n"),
            std::string::npos)
      << child.text;
  EXPECT_FALSE(stopHookServicesFor({}, false).runStop);
}

}  // namespace
}  // namespace varnell::agent
