#include "engine/loop/stream_failure.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/providers/attempt_report.hpp"

namespace varnell::agent {
namespace {

using testing::EventRecorder;

// One scripted model request of the fake turn: what it streamed before it
// failed, and the failure.
struct Attempt {
  std::string text;
  std::string thinking;
  bool toolInput = false;
  Error error = Error::StreamIncomplete;
};

// A turn driver reduced to what the failure handling sees: it opens a finish
// attempt, streams the scripted output into the reply and hands the failure
// over, until the handler says anything but resend or the script runs out.
class FakeTurn {
 public:
  explicit FakeTurn(StreamRetrySettings settings = {}, std::uint8_t carriedRunRetries = 0)
      : state_(StreamRetryState::startingFrom(carriedRunRetries)) {
    context_.conversation = &conversation_;
    context_.sink = recorder_.sink();
    context_.cancel = CancelView{&cancel_, &cause_};
    context_.tracker = &tracker_;
    context_.reply = &reply_;
    context_.discardStreamedToolRuns = [this] { ++discards_; };
    context_.appendLedgerRecord = [this] { ++ledgerLines_; };
    context_.settings = settings;
    context_.state = &state_;
    context_.turn = 1;
    context_.requestId = "0123456789ab";
    context_.midStreamSleep = [this](const std::atomic<std::uint8_t>*, std::uint64_t ms) {
      sleeps_.push_back(ms);
      if (cancelDuringSleep_) cancel_ = 1;
      return !cancelDuringSleep_;
    };
    context_.overloadSleep = context_.midStreamSleep;
    context_.environment = [this](const char*) { return environment_; };
  }

  FailureOutcome run(std::deque<Attempt> script) {
    FailureOutcome outcome;
    while (!script.empty()) {
      Attempt a = std::move(script.front());
      script.pop_front();
      ++requests_;
      tracker_.open(context_.turn);
      reply_.appendText(a.text);
      reply_.appendThinking(a.thinking);
      outcome = handleReadFailure(context_, a.error, a.toolInput);
      EXPECT_TRUE(reply_.text().empty());  // the attempt was thrown away
      if (outcome.action != FailureOutcome::Action::resend) break;
    }
    return outcome;
  }

  std::size_t cutOffNotes() const {
    std::size_t n = 0;
    conversation_.read([&n](const auto& messages) {
      for (const auto& m : messages) {
        if (m.engineInjected && m.blocks.front().text() == kCutOffNote) ++n;
      }
    });
    return n;
  }

  conversation::Conversation conversation_;
  EventRecorder recorder_;
  FinishTracker tracker_{recorder_.sink(), RunIds{}, RunIdentity{}, nullptr};
  ReplyBuilder reply_;
  std::atomic<std::uint8_t> cancel_{0};
  std::atomic<std::uint8_t> cause_{0};
  StreamRetryState state_;
  StreamFailureContext context_;
  std::vector<std::uint64_t> sleeps_;
  bool cancelDuringSleep_ = false;
  const char* environment_ = nullptr;
  int discards_ = 0;
  int ledgerLines_ = 0;
  int requests_ = 0;
};

TEST(StreamFailure, IncompleteBeforeOutputIsRetriedAtOnceThenOnlyOnTheRunAllowance) {
  FakeTurn noBudget;
  FailureOutcome outcome = noBudget.run({Attempt{}, Attempt{}, Attempt{}});
  EXPECT_EQ(noBudget.requests_, 2);  // the free retry, then nothing left
  EXPECT_EQ(outcome.action, FailureOutcome::Action::stop);
  EXPECT_EQ(outcome.stop, StopReason::api_error);
  EXPECT_TRUE(noBudget.recorder_.of(RunEventKind::retryNotice).empty());
  EXPECT_TRUE(noBudget.sleeps_.empty());
  EXPECT_EQ(noBudget.cutOffNotes(), 0u);
  // The re-sent request's line is written before the re-send; the last
  // one is owed until the caller has ended the run.
  EXPECT_EQ(noBudget.ledgerLines_, 1);
  EXPECT_TRUE(outcome.ledgerAfterStop);
  EXPECT_EQ(noBudget.discards_, 2);

  StreamRetrySettings settings;
  settings.streamRetryBudget = 2;
  FakeTurn budget(settings, /*carriedRunRetries=*/1);
  outcome = budget.run({Attempt{}, Attempt{}, Attempt{}, Attempt{}});
  // free retry, then one run retry left of two (one already spent earlier).
  EXPECT_EQ(budget.requests_, 3);
  EXPECT_EQ(budget.state_.runRetries, 2);
  EXPECT_EQ(outcome.stop, StopReason::api_error);
}

TEST(StreamFailure, OutputBeforeTheFailureSendsTheCutOffNoteOnceAndWaits) {
  StreamRetrySettings settings;
  settings.streamRetryBudget = 3;
  FakeTurn turn(settings);
  FailureOutcome outcome = turn.run({Attempt{"Hello", "hmm", false, Error::StreamStalled},
                                     Attempt{"Again", "", false, Error::RequestFailed},
                                     Attempt{"", "", false, Error::None}});
  ASSERT_EQ(turn.requests_, 3);
  EXPECT_EQ(turn.cutOffNotes(), 1u);
  EXPECT_EQ(turn.sleeps_, (std::vector<std::uint64_t>{500, 500}));
  const auto retries = turn.recorder_.of(RunEventKind::retryNotice);
  ASSERT_EQ(retries.size(), 2u);
  // Retry 1 on the request allowance: 3 left + 2; retry 2 on the run one.
  EXPECT_EQ(retries[0].detail, "delay=500 attempt=1 max=5");
  EXPECT_EQ(retries[1].detail, "delay=500 attempt=2 max=5");
  // The thinking of the first attempt is announced before its retry notice.
  const auto& events = turn.recorder_.events;
  auto thinking = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == RunEventKind::thinkingDiscarded;
  });
  ASSERT_NE(thinking, events.end());
  EXPECT_EQ(thinking->detail, "bytes=3 index=0 turn=1");
  EXPECT_EQ((thinking + 1)->kind, RunEventKind::retryNotice);
  // Every failed attempt closed as discarded.
  for (const auto& end : turn.recorder_.of(RunEventKind::outputSegmentEnd)) {
    EXPECT_NE(end.detail.find("disposition=4"), std::string::npos);
  }
  (void)outcome;
}

TEST(StreamFailure, StartedToolInputGetsNoFreeRetry) {
  FakeTurn noBudget;
  FailureOutcome outcome = noBudget.run({Attempt{"", "", true, Error::StreamIncomplete}});
  EXPECT_EQ(outcome.stop, StopReason::api_error);
  EXPECT_EQ(noBudget.state_.requestRetries, 0);

  StreamRetrySettings settings;
  settings.streamRetryBudget = 1;
  FakeTurn budget(settings);
  budget.run({Attempt{"", "", true, Error::StreamIncomplete}, Attempt{"", "", false, Error::None}});
  EXPECT_EQ(budget.requests_, 2);
  EXPECT_EQ(budget.state_.runRetries, 1);
  // Tool input counts as visible output: the model is told.
  EXPECT_EQ(budget.cutOffNotes(), 1u);
  EXPECT_EQ(budget.recorder_.of(RunEventKind::retryNotice)[0].detail,
            "delay=500 attempt=1 max=2");
}

TEST(StreamFailure, OverloadLimits) {
  struct Case {
    const char* environment;
    bool preSamplingGate;
    int requests;
  };
  for (const Case& c : {Case{nullptr, false, 10}, Case{"", false, 10}, Case{"abc", false, 10},
                        Case{"0", false, 1}, Case{"4", false, 4}, Case{"4", true, 3}}) {
    SCOPED_TRACE(c.environment ? c.environment : "(unset)");
    StreamRetrySettings settings;
    settings.preSamplingGate = c.preSamplingGate;
    FakeTurn turn(settings);
    turn.environment_ = c.environment;
    std::deque<Attempt> script(20, Attempt{"", "", false, Error::ServiceUnavailable});
    FailureOutcome outcome = turn.run(script);
    EXPECT_EQ(turn.requests_, c.requests);
    EXPECT_EQ(outcome.stop, StopReason::api_error);
    EXPECT_EQ(turn.sleeps_.size(), static_cast<std::size_t>(c.requests - 1));
    EXPECT_EQ(turn.state_.overloadRetries, static_cast<std::uint32_t>(c.requests - 1));
  }
}

TEST(StreamFailure, RetryAfterInTheReportReplacesTheBackoff) {
  model_http::AttemptReport report;
  model_http::AttemptReport::Install install(report);
  report.latestRetryAfterMs = 2000;
  report.latestRetryAfterPresent = true;
  FakeTurn turn;
  turn.run({Attempt{"", "", false, Error::ServiceUnavailable}, Attempt{"", "", false, Error::None}});
  EXPECT_EQ(turn.sleeps_, (std::vector<std::uint64_t>{2000}));
  EXPECT_EQ(turn.recorder_.of(RunEventKind::retryNotice)[0].detail,
            "delay=2000 attempt=1 max=10");

  // A longer wait than any back-off is clamped to the longest back-off.
  report.latestRetryAfterMs = 600000;
  FakeTurn patient;
  patient.run({Attempt{"", "", false, Error::ServiceUnavailable}, Attempt{"", "", false, Error::None}});
  EXPECT_EQ(patient.sleeps_, (std::vector<std::uint64_t>{32000}));
}

TEST(StreamFailure, CancellationWins) {
  // Cancelled during the wait: the run ends as cancelled, no further request.
  for (std::uint8_t cause : {1, 7}) {
    StreamRetrySettings settings;
    FakeTurn turn(settings);
    turn.cause_ = cause;
    turn.cancelDuringSleep_ = true;
    FailureOutcome outcome = turn.run({Attempt{"text", "", false, Error::StreamStalled},
                                       Attempt{"", "", false, Error::None}});
    EXPECT_EQ(turn.requests_, 1);
    EXPECT_EQ(outcome.stop, cause == 7 ? StopReason::budget : StopReason::aborted);
  }
  // Any failure once the flag is set is a cancellation.
  FakeTurn turn;
  turn.cancel_ = 1;
  FailureOutcome outcome = turn.run({Attempt{"", "", false, Error::TransientNetwork}});
  EXPECT_EQ(outcome.action, FailureOutcome::Action::stop);
  EXPECT_EQ(outcome.stop, StopReason::aborted);
  EXPECT_EQ(turn.ledgerLines_, 0);
}

TEST(StreamFailure, ContextWindowGoesToRecovery) {
  FakeTurn turn;
  FailureOutcome outcome =
      turn.run({Attempt{"partial", "", false, Error::ContextWindowExceeded}});
  EXPECT_EQ(outcome.action, FailureOutcome::Action::contextWindow);
  EXPECT_EQ(turn.discards_, 1);
}

TEST(StreamFailure, UserTextOfAFailedRead) {
  model_http::AttemptReport report;
  model_http::AttemptReport::Install install(report);
  FakeTurn turn;
  turn.run({Attempt{"", "", false, Error::RequestFailed}, Attempt{"", "", false, Error::RequestFailed}});
  EXPECT_TRUE(report.present);
  EXPECT_EQ(report.failure.kind, model_http::FailureKind::stream_interrupted);
  EXPECT_EQ(report.failure.message.view(), kConnectionDroppedText);

  model_http::AttemptReport other;
  model_http::AttemptReport::Install again(other);
  noteStreamReadFailure(Error::StreamStalled);
  EXPECT_EQ(other.failure.message.view(), "The response stream could not be read: StreamStalled.");
  EXPECT_EQ(other.failure.kind, model_http::FailureKind::unknown);
  // A report already filled for this attempt is left alone.
  noteStreamReadFailure(Error::RequestFailed);
  EXPECT_EQ(other.failure.message.view(), "The response stream could not be read: StreamStalled.");
}

TEST(StreamFailure, OpenFailures) {
  model_http::AttemptReport report;
  model_http::AttemptReport::Install install(report);
  struct Case {
    Error error;
    FailureOutcome::Action action;
    std::string eventOutcome;
  };
  for (const Case& c :
       {Case{Error::ContextWindowExceeded, FailureOutcome::Action::contextWindow,
             "context_window_exceeded"},
        Case{Error::DurableCapacityExceeded, FailureOutcome::Action::durableDeferral,
             "durable_capacity_deferred"},
        Case{Error::Aborted, FailureOutcome::Action::stop, "api_error"},
        Case{Error::TransientNetwork, FailureOutcome::Action::stop, "api_error"}}) {
    FakeTurn turn;
    report.present = false;
    FailureOutcome outcome = handleOpenFailure(turn.context_, c.error, 12);
    EXPECT_EQ(outcome.action, c.action);
    auto finished = turn.recorder_.of(RunEventKind::requestFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].detail, c.eventOutcome + " turn=1 retries=0");
    if (c.error == Error::Aborted) {
      EXPECT_EQ(outcome.stop, StopReason::aborted);
    }
    if (c.error == Error::TransientNetwork) {
      EXPECT_EQ(outcome.stop, StopReason::api_error);
      EXPECT_TRUE(report.present);
    }
  }
}

TEST(StreamFailure, LogLines) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "info"}}, [] {
    util::log::resetForTest();
    StreamRetrySettings settings;
    settings.streamRetryBudget = 1;
    {
      FakeTurn turn(settings);
      turn.run({Attempt{"x", "", false, Error::StreamStalled},
                Attempt{"", "", false, Error::StreamIncomplete},
                Attempt{"", "", false, Error::StreamIncomplete}});
    }
    {
      FakeTurn turn;
      turn.environment_ = "2";
      turn.run({Attempt{"", "", false, Error::ServiceUnavailable},
                Attempt{"", "", false, Error::ServiceUnavailable}});
    }
    {
      FakeTurn turn;
      turn.cancel_ = 1;
      turn.run({Attempt{"", "", false, Error::RequestFailed}});
      turn.run({Attempt{"", "", false, Error::Aborted}});
    }
    logStreamFinished("0123456789ab", 12, 1, false, true);
  });
  ASSERT_TRUE(child.exitedCleanly());
  for (const char* line : {
           "stream returned error StreamStalled at turn 1",
           "mid-stream failure after visible output \u2192 same-turn retry 1 (request allowance)",
           "mid-stream failure \u2192 same-turn retry 2 (run allowance)",
           "stream overloaded \u2192 same-turn retry 1/2; sleeping ",
           "stream failed after 2 attempt(s): ServiceUnavailable",
           "stream error RequestFailed after abort \u2192 treated as cancel",
           "stream aborted mid-turn",
           "stream finished text_bytes=12 tool_uses=1 aborted=false err=true",
       }) {
    EXPECT_NE(child.text.find(line), std::string::npos) << line << "\n" << child.text;
  }
  EXPECT_NE(child.text.find("req=0123456789ab"), std::string::npos);
}

TEST(StreamFailure, SleepUnlessCancelledStopsAtTheFlag) {
  std::atomic<std::uint8_t> flag{1};
  EXPECT_FALSE(sleepUnlessCancelled(&flag, 10000));
  flag = 0;
  EXPECT_TRUE(sleepUnlessCancelled(&flag, 15));
  EXPECT_TRUE(sleepUnlessCancelled(nullptr, 1));
}

}  // namespace
}  // namespace varnell::agent
