#include "engine/loop/test_integrity_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn.hpp"
#include "engine/loop/turn_testing.hpp"
#include "engine/base/wyhash.hpp"

namespace varnell::agent {
namespace {

using gates::WeakenedFile;
using gates::WeakenedKind;
using testing::EventRecorder;

constexpr std::string_view kNotice = "[test integrity]\nnotice";

std::vector<WeakenedFile> twoWeakened() {
  return {{"tests/test_a.py", 3, 1, 0, WeakenedKind::weakened},
          {"tests/test_b.py", 0, 0, 0, WeakenedKind::deleted}};
}

// A run with a baseline whose rescan is due, the gate switched on, and
// finish attempts of whole turns through the turn form of the gate.
class TestIntegrityGateTest : public ::testing::Test {
 protected:
  TestIntegrityGateTest() {
    context_.conversation = &conversation_;
    context_.sink = recorder_.sink();
    context_.settings = &settings_;
    context_.state = &state_;
    context_.tracker = &tracker_;
    settings_.gates.testIntegrityOn = true;
    settings_.cancel = CancelView{&cancelFlag_, &cancelReason_};
    gates::RunGateStates& g = state_.gates;
    g.testIntegrity.on = true;
    g.testIntegrity.finalScan = true;
    g.testIntegrityRescan = [this](gates::TestIntegrityState& s) -> std::expected<void, Error> {
      ++rescans_;
      if (rescanError_ != Error::None) return std::unexpected(rescanError_);
      s.weakened = scanned_;
      ++s.scans;
      return {};
    };
    g.testIntegrityNotice = [this](const gates::TestIntegrityState& s)
        -> std::expected<std::string, Error> {
      noticeListSizes_.push_back(s.weakened ? s.weakened->size() : 0);
      if (noticeError_ != Error::None) return std::unexpected(noticeError_);
      return std::string(kNotice);
    };
  }

  // Turn `number` ends without tool calls; the rescan becomes due again
  // when `changed` (a round touched test files).
  TurnResult attempt(std::uint32_t number, bool changed = true) {
    if (changed) {
      state_.gates.testIntegrity.finalScan = true;
      state_.gates.testIntegrity.finalScanDone = false;
    }
    TurnState turn(context_);
    turn.number = number;
    turn.assistantText = "answer " + std::to_string(number);
    tracker_.open(number);
    TurnResult result;
    result.finished = true;  // a continuation must clear it
    step_ = runTestIntegrityGate(turn, result);
    return result;
  }

  std::vector<std::string> injected() const { return turn_testing::injectedTexts(conversation_); }
  std::vector<FinishKind> closedKinds() const { return turn_testing::closedKinds(answer_); }
  gates::TestIntegrityState& ti() { return state_.gates.testIntegrity; }

  EventRecorder recorder_;
  conversation::Conversation conversation_;
  AnswerText answer_;
  FinishTracker tracker_{recorder_.sink(), RunIds{}, RunIdentity{}, &answer_};
  RunSettings settings_;
  LoopState state_;
  TurnContext context_;
  std::atomic<std::uint8_t> cancelFlag_{0};
  std::atomic<std::uint8_t> cancelReason_{0};
  std::vector<WeakenedFile> scanned_;
  Error rescanError_ = Error::None;
  Error noticeError_ = Error::None;
  int rescans_ = 0;
  std::vector<std::size_t> noticeListSizes_;
  FinishStep step_ = FinishStep::proceed;
};

TEST_F(TestIntegrityGateTest, EnforceNudgesOnceThenKeepsTheFinish) {
  scanned_ = twoWeakened();
  const TurnResult first = attempt(1);
  EXPECT_EQ(step_, FinishStep::ended);
  EXPECT_FALSE(first.finished);
  EXPECT_EQ(first.error, Error::None);
  EXPECT_EQ(injected(), std::vector<std::string>{std::string(kNotice)});
  EXPECT_EQ(noticeListSizes_, std::vector<std::size_t>{2});  // written from the fresh scan
  EXPECT_EQ(ti().nudges, 1u);
  ASSERT_EQ(ti().nudgedFileCount, 2u);
  EXPECT_EQ(ti().nudgedFiles[0], wyhash::hash("tests/test_a.py", 0));
  EXPECT_EQ(ti().nudgedFiles[1], wyhash::hash("tests/test_b.py", 0));
  EXPECT_TRUE(ti().finalScanDone);
  EXPECT_TRUE(recorder_.of(RunEventKind::stop).empty());

  const TurnResult second = attempt(2);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_TRUE(second.finished);  // untouched: the pinned check decides next
  EXPECT_EQ(injected().size(), 1u);
  EXPECT_EQ(ti().nudges, 1u);
  EXPECT_EQ(ti().nudgedFileCount, 2u);
  EXPECT_EQ(rescans_, 2);
  EXPECT_EQ(closedKinds(), std::vector<FinishKind>{FinishKind::commentary});
  // The summary went to the pinned check: a list with entries.
  EXPECT_TRUE(state_.gates.checkGate.testIntegritySummaryPresent);
  EXPECT_TRUE(state_.gates.checkGate.testIntegritySummaryNeedsAttention);
}

TEST_F(TestIntegrityGateTest, ObserveAndCleanRunsNeverNudge) {
  settings_.gates.testIntegrityObserve = true;
  scanned_ = twoWeakened();
  for (std::uint32_t n = 1; n <= 2; ++n) {
    attempt(n);
    EXPECT_EQ(step_, FinishStep::proceed);
  }
  settings_.gates.testIntegrityObserve = false;
  scanned_.clear();
  attempt(3);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(ti().nudges, 0u);
  EXPECT_TRUE(noticeListSizes_.empty());
  EXPECT_TRUE(state_.gates.checkGate.testIntegritySummaryPresent);
  EXPECT_FALSE(state_.gates.checkGate.testIntegritySummaryNeedsAttention);
}

TEST_F(TestIntegrityGateTest, SwitchesAndFlagsThatKeepTheGateFromDeciding) {
  scanned_ = twoWeakened();
  // Every switch off (the defaults): nothing runs, nothing is touched.
  {
    LoopState fresh;
    RunSettings defaults;
    context_.state = &fresh;
    context_.settings = &defaults;
    fresh.gates.testIntegrityRescan = state_.gates.testIntegrityRescan;
    attempt(1, false);
    EXPECT_EQ(step_, FinishStep::proceed);
    EXPECT_EQ(rescans_, 0);
    EXPECT_FALSE(fresh.gates.checkGate.testIntegritySummaryPresent);
    context_.state = &state_;
    context_.settings = &settings_;
  }
  // A baseline taken for the pinned check only: the rescan runs and feeds
  // the summary, but no decision is taken.
  settings_.gates.testIntegrityOn = false;
  attempt(2);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_EQ(rescans_, 1);
  EXPECT_TRUE(state_.gates.checkGate.testIntegritySummaryNeedsAttention);
  EXPECT_EQ(ti().nudges, 0u);
  // No rescan due (final scan never requested): no decision either.
  settings_.gates.testIntegrityOn = true;
  ti().finalScan = false;
  attempt(3, false);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_EQ(rescans_, 1);
  // An auxiliary run skips the gate entirely.
  settings_.gates.auxiliaryRun = true;
  attempt(4);
  EXPECT_EQ(step_, FinishStep::proceed);
  EXPECT_EQ(rescans_, 1);
  EXPECT_TRUE(injected().empty());
}

TEST_F(TestIntegrityGateTest, ARescanAlreadyDoneIsNotRepeatedButStillDecides) {
  ti().finalScanDone = true;
  ti().weakened = twoWeakened();
  attempt(1, false);
  EXPECT_EQ(rescans_, 0);
  EXPECT_EQ(step_, FinishStep::ended);
  EXPECT_EQ(ti().nudges, 1u);
}

TEST_F(TestIntegrityGateTest, ServiceFailures) {
  struct Case {
    Error rescan;
    Error notice;
    bool dropWriter;
    Error expected;
  };
  const Case cases[] = {
      {Error::OutOfMemory, Error::None, false, Error::OutOfMemory},
      {Error::None, Error::OutOfMemory, false, Error::OutOfMemory},
      {Error::None, Error::None, true, Error::InvalidConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(errorName(c.expected));
    ti() = {};
    ti().on = true;
    scanned_ = twoWeakened();
    rescanError_ = c.rescan;
    noticeError_ = c.notice;
    auto writer = state_.gates.testIntegrityNotice;
    if (c.dropWriter) state_.gates.testIntegrityNotice = nullptr;
    const TurnResult result = attempt(1);
    state_.gates.testIntegrityNotice = writer;
    EXPECT_EQ(step_, FinishStep::ended);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.error, c.expected);
    EXPECT_TRUE(injected().empty());  // nothing appended
    EXPECT_EQ(ti().nudges, 0u);       // not marked
    EXPECT_EQ(ti().finalScanDone, c.rescan == Error::None);
  }
}

TEST_F(TestIntegrityGateTest, AnAbortedRescanEndsTheRunWithTheAbortCause) {
  rescanError_ = Error::Aborted;
  const std::pair<std::uint8_t, std::string_view> causes[] = {{1, "aborted"}, {7, "budget"}};
  for (const auto& [cause, name] : causes) {
    cancelFlag_ = 1;
    cancelReason_ = cause;
    const TurnResult result = attempt(cause);
    EXPECT_EQ(step_, FinishStep::ended);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(stopReasonName(result.outcome.stopReason), name);
    EXPECT_EQ(result.error, Error::None);
    EXPECT_EQ(closedKinds().back(), FinishKind::final);
  }
  EXPECT_TRUE(injected().empty());
}

TEST(TestIntegrityDecision, Table) {
  using D = TestIntegrityDecision;
  struct Case {
    std::size_t weakened;
    bool observe;
    std::uint8_t nudges;
    D expected;
    std::string_view name;
  };
  const Case cases[] = {
      {0, false, 0, D::finish, "finish"},
      {0, true, 1, D::finish, "finish"},
      {2, true, 0, D::record_only, "record_only"},
      {2, false, 0, D::nudge, "nudge"},
      {1, false, 1, D::finish_kept, "finish_kept"},
      {1, false, 255, D::finish_kept, "finish_kept"},
  };
  for (const Case& c : cases) {
    const D d = decideTestIntegrity(c.weakened, c.observe, c.nudges);
    EXPECT_EQ(d, c.expected) << c.weakened << " " << c.observe << " " << int(c.nudges);
    EXPECT_EQ(testIntegrityDecisionName(d), c.name);
  }
}

TEST(TestIntegrityState, MarkNudgedSaturatesAndKeepsAtMost32DistinctHashes) {
  gates::TestIntegrityState state;
  gates::markNudged(state);  // no list: only the counter
  EXPECT_EQ(state.nudges, 1u);
  EXPECT_EQ(state.nudgedFileCount, 0u);

  state.weakened.emplace();
  for (int i = 0; i < 40; ++i) state.weakened->push_back({"t/test_" + std::to_string(i) + ".py"});
  state.weakened->push_back({"t/test_0.py"});  // a duplicate path
  state.nudges = 254;
  gates::markNudged(state);
  gates::markNudged(state);
  EXPECT_EQ(state.nudges, 255u);
  ASSERT_EQ(state.nudgedFileCount, gates::kMaxNudgedFiles);
  EXPECT_EQ(state.nudgedFiles[31], wyhash::hash("t/test_31.py", 0));
}

TEST(TestIntegrityState, SummaryNeedsAttention) {
  gates::TestIntegrityState state;
  state.unverifiedFiles = 3;
  EXPECT_FALSE(gates::summary(state).present);  // no list: both clear
  EXPECT_FALSE(gates::summary(state).needsAttention);
  state.weakened.emplace();
  EXPECT_TRUE(gates::summary(state).needsAttention);  // unverified files
  state.unverifiedFiles = 0;
  EXPECT_FALSE(gates::summary(state).needsAttention);
  state.scanOverflow = true;
  EXPECT_TRUE(gates::summary(state).needsAttention);
  state.scanOverflow = false;
  state.weakened->push_back({"a_test.go"});
  EXPECT_TRUE(gates::summary(state).present);
  EXPECT_TRUE(gates::summary(state).needsAttention);
}

TEST(TestIntegrityCitations, FullPathOrLastComponent) {
  struct Case {
    std::vector<std::string> paths;
    std::string_view answer;
    bool allCited;
  };
  const Case cases[] = {
      {{"tests/unit/test_io.py"}, "I changed tests/unit/test_io.py because ...", true},
      {{"tests/unit/test_io.py"}, "I trimmed test_io.py as asked.", true},
      {{"src\\lib\\io_test.cpp"}, "io_test.cpp: requested", true},
      {{"io_test.go"}, "io_test.go was removed", true},  // no separator: whole path
      {{"io_test.go"}, "io_test.g", false},
      {{"a/test_x.py", "b/test_y.py"}, "test_x.py only", false},
      {{}, "nothing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    gates::TestIntegrityState state;
    state.on = true;
    state.finalScanDone = true;
    state.weakened.emplace();
    for (const auto& p : c.paths) state.weakened->push_back({p});
    gates::checkCitations(state, c.answer);
    EXPECT_TRUE(state.citationChecked);
    EXPECT_EQ(state.allCited, c.allCited);
  }
  // Skipped without a baseline, before the final scan, or without a list.
  for (int skip = 0; skip < 3; ++skip) {
    gates::TestIntegrityState state;
    state.on = skip != 0;
    state.finalScanDone = skip != 1;
    if (skip != 2) state.weakened.emplace();
    gates::checkCitations(state, "anything");
    EXPECT_FALSE(state.citationChecked);
    EXPECT_FALSE(state.allCited);
  }
}

TEST_F(TestIntegrityGateTest, CitationHookReadsTheDeliveredAnswer) {
  ti().finalScanDone = true;
  ti().weakened = twoWeakened();
  answer_.delivered = "Removed test_a.py and tests/test_b.py as the request says.";
  answer_.hasDelivered = true;
  TurnState turn(context_);
  turn.assistantText = "only the last part";
  checkTestIntegrityCitations(turn);
  EXPECT_TRUE(ti().citationChecked);
  EXPECT_TRUE(ti().allCited);
}

TEST(TestIntegrityGateLog, DecisionLines) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        conversation::Conversation conversation;
        FinishScope scope;
        scope.conversation = &conversation;
        gates::GateSettings settings;
        settings.testIntegrityOn = true;
        gates::TestIntegrityState state;
        state.on = true;
        state.finalScan = true;
        state.finalScanDone = true;
        state.weakened = twoWeakened();
        TestIntegrityNoticeWriter writer = [](const gates::TestIntegrityState&) {
          return std::expected<std::string, Error>(std::string(kNotice));
        };
        TestIntegrityGateInputs in;
        in.settings = &settings;
        in.state = &state;
        in.writeNotice = &writer;
        in.requestId = "req-7";
        TurnResult result;
        runTestIntegrityGate(scope, in, result);  // nudge
        runTestIntegrityGate(scope, in, result);  // finish_kept
        settings.testIntegrityObserve = true;
        runTestIntegrityGate(scope, in, result);  // record_only
        state.weakened->clear();
        runTestIntegrityGate(scope, in, result);  // finish
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  const std::vector<std::string> lines = varnell::testing::loggedMessages(child.text);
  const std::vector<std::string> expected = {
      "test integrity weakened=2 decision=nudge nudges=0/1",
      "test integrity weakened=2 decision=finish_kept nudges=1/1",
      "test integrity weakened=2 decision=record_only nudges=1/1",
      "test integrity weakened=0 decision=finish nudges=1/1",
  };
  EXPECT_EQ(lines, expected) << child.text;
  EXPECT_NE(child.text.find("req=req-7"), std::string::npos) << child.text;
}

}  // namespace
}  // namespace varnell::agent
