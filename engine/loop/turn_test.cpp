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
#include "engine/loop/candidate_gate_testing.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/provider_factory.hpp"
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
    h.settings.ledgerDirectory = folder_.path();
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

}  // namespace
}  // namespace varnell::agent
