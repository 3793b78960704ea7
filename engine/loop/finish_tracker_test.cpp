#include "engine/loop/finish_tracker.hpp"

#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

class FinishTrackerTest : public ::testing::Test {
 protected:
  FinishTracker tracker_{recorder_.sink(), RunIds{}, RunIdentity{}, &answer_};

  void attempt(FinishKind kind, std::string_view text, std::uint32_t turn = 1) {
    tracker_.open(turn);
    tracker_.close(kind, text);
  }

  EventRecorder recorder_;
  AnswerText answer_;
};

TEST_F(FinishTrackerTest, AnswerTextByDispositionSequence) {
  struct Case {
    std::vector<std::pair<FinishKind, std::string>> closes;
    std::string delivered;
    bool hasDelivered;
    std::string partial;
    bool hasPartial;
  };
  using K = FinishKind;
  const Case cases[] = {
      {{{K::commentary, "thinking aloud"}, {K::final, "the answer"}}, "the answer", true, "", false},
      {{{K::continued, "first half, "}, {K::final, "second half"}},
       "first half, second half", true, "", false},
      {{{K::final, "answer"}, {K::commentary, "lesson 1"}, {K::commentary, "lesson 2"},
        {K::partial, ""}},
       "answer", true, "", false},
      {{{K::continued, "cut "}, {K::partial, "off"}}, "", false, "cut off", true},
      {{{K::continued, "kept "}, {K::discarded, "ignored"}, {K::final, "end"}},
       "kept end", true, "", false},
      {{{K::partial, "early"}, {K::final, "late"}}, "late", true, "", false},
  };
  for (const Case& c : cases) {
    AnswerText answer;
    EventRecorder recorder;
    FinishTracker tracker(recorder.sink(), RunIds{}, RunIdentity{}, &answer);
    for (const auto& [kind, text] : c.closes) {
      tracker.open(1);
      tracker.close(kind, text);
    }
    EXPECT_EQ(answer.delivered, c.delivered);
    EXPECT_EQ(answer.hasDelivered, c.hasDelivered);
    EXPECT_EQ(answer.partialText, c.partial);
    EXPECT_EQ(answer.hasPartial, c.hasPartial);
    EXPECT_EQ(answer.attempts.size(), c.closes.size());
  }
}

TEST_F(FinishTrackerTest, FixedAnswerDemotesFinalAndContinued) {
  attempt(FinishKind::final, "answer");
  tracker_.setAnswerFixed(true);
  attempt(FinishKind::final, "learning pass text");
  attempt(FinishKind::continued, "more");
  EXPECT_EQ(answer_.delivered, "answer");
  const auto ends = recorder_.of(RunEventKind::outputSegmentEnd);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_NE(ends[1].detail.find("disposition=0"), std::string::npos);
  EXPECT_NE(ends[2].detail.find("disposition=0"), std::string::npos);
  // final, then two demoted commentaries: three closed attempts.
  EXPECT_EQ(tracker_.closedCount(), 3u);
}

TEST_F(FinishTrackerTest, SegmentsAreNumberedAndCountedAndCloseWithoutOpenDoesNothing) {
  tracker_.close(FinishKind::final, "nobody listening");
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(tracker_.lastClosed(), nullptr);

  tracker_.open(1);
  tracker_.addStreamedBytes(5);
  tracker_.addStreamedBytes(7);
  tracker_.close(FinishKind::continued, "x");
  attempt(FinishKind::discarded, "", 2);
  attempt(FinishKind::commentary, "", 3);
  EXPECT_EQ(tracker_.closedCount(), 1u);  // continued and discarded do not count
  ASSERT_NE(tracker_.lastClosed(), nullptr);
  EXPECT_EQ(tracker_.lastClosed()->counters.index, 2u);
  EXPECT_EQ(tracker_.lastClosed()->counters.turn, 3u);

  const auto begins = recorder_.of(RunEventKind::outputSegmentBegin);
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ(begins[2].detail, "index=2 turn=3 group=0");
  EXPECT_EQ(recorder_.of(RunEventKind::outputSegmentEnd)[0].detail,
            "index=0 turn=1 bytes=12 disposition=2");
}

TEST_F(FinishTrackerTest, LeakedSegmentIsClosedAsPartialWhenTheNextOpens) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "warn"}}, [] {
    util::log::resetForTest();
    AnswerText answer;
    FinishTracker tracker(RunEventSink{}, RunIds{}, RunIdentity{}, &answer);
    tracker.open(1);
    tracker.open(2);
    if (tracker.lastClosed() == nullptr || tracker.lastClosed()->kind != FinishKind::partial) {
      std::_Exit(2);
    }
    if (!tracker.isOpen() || tracker.openCounters().index != 1) std::_Exit(3);
  });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("output segment leaked open across turns; closing as partial "
                            "(missing close at a loop exit)"),
            std::string::npos);
}

TEST(AnswerTextCap, FiveMebibytesAreCutToTheCap) {
  AnswerText answer;
  const std::string big(5 * 1024 * 1024, 'a');
  answer.appendText(answer.current, big);
  EXPECT_EQ(answer.current.size(), 4194304u);
  EXPECT_TRUE(answer.overflow);
  answer.overflow = false;
  answer.appendText(answer.current, "more");
  EXPECT_EQ(answer.current.size(), 4194304u);
  EXPECT_TRUE(answer.overflow);

  AnswerText empty;
  empty.appendText(empty.current, "");
  EXPECT_FALSE(empty.overflow);
}

}  // namespace
}  // namespace varnell::agent
