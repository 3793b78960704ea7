#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/session.hpp"

namespace varnell::session {
namespace {

namespace ev = agent::events;
using agent::RunEvent;
using agent::RunEventKind;

// Keeps every JSON event the host receives.
struct HostLog {
  std::vector<std::string> events;
  static std::int32_t onEvent(void* context, const EventContextV1*, const std::uint8_t* bytes,
                              std::size_t length) {
    static_cast<HostLog*>(context)->events.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return 0;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Callbacks callbacks;
    callbacks.context = &host_;
    callbacks.onEvent = &HostLog::onEvent;
    session_.setCallbacks(callbacks);
  }
  void route(RunEvent e) { route_.sink().send(agent::RunIds{}, e); }

  Session session_;
  HostLog host_;
  RunEventRoute route_{&session_, 7};
};

TEST_F(RoutingTest, TurnStartAndStreamOpen) {
  route({RunEventKind::progress, ev::Progress{{}, {}, 1, 0}});
  route({RunEventKind::turnStart, ev::TurnStart{1, {}}});
  route({RunEventKind::streamOpened, ev::Empty{}});
  // A fresh run_state, the progress event, its run_state change; nothing for
  // the turn start; the stream opening changes nothing more.
  EXPECT_EQ(host_.count("\"run_state\""), 2u);
  EXPECT_EQ(host_.count("\"progress\""), 1u);
  EXPECT_EQ(host_.count("\"generating\""), 1u);
}

TEST_F(RoutingTest, ToolRoundMovesThePhaseAndTheInFlightList) {
  route({RunEventKind::toolStart, ev::ToolStart{"t1", "Read", "{}"}});
  route({RunEventKind::toolStart, ev::ToolStart{"t2", "Grep", "{}"}});
  route({RunEventKind::toolResult, ev::ToolResult{"t1", "Read", "{}", "ok", 3, {}, false}});
  route({RunEventKind::toolResult, ev::ToolResult{"t2", "Grep", "{}", "ok", 3, {}, false}});
  route({RunEventKind::toolRoundDone, ev::ToolRoundDone{5, 1, 2, {}}});
  route({RunEventKind::activityStatusCleared, ev::Empty{}});
  EXPECT_EQ(host_.count("\"tool_start\""), 2u);
  EXPECT_EQ(host_.count("\"tool_result\""), 2u);
  EXPECT_EQ(host_.count("executing_tools"), 3u);  // two starts, the first result
  ASSERT_FALSE(host_.events.empty());
  EXPECT_NE(host_.events[host_.events.size() - 2].find("\"generating\""), std::string::npos);
}

TEST_F(RoutingTest, RetryThenStop) {
  route({RunEventKind::thinkingDiscarded, ev::ThinkingDiscarded{12, 0, 1, 0}});
  route({RunEventKind::retryNotice, ev::RetryNotice{500, 1, 3}});
  route({RunEventKind::stop, ev::Stop{"end_turn", 1, 0, {}}});
  EXPECT_EQ(host_.count("\"thinking_discarded\""), 1u);
  EXPECT_EQ(host_.count("\"retry_notice\""), 1u);
  EXPECT_EQ(host_.count("\"retrying\""), 1u);
  EXPECT_EQ(host_.count("\"finalizing\""), 1u);
}

TEST_F(RoutingTest, FinalPhaseGoesOutOnceAndOnlyForTheEventRun) {
  session_.resetRunStateBookkeeping(7);
  // An older run's final phase is dropped without error.
  EXPECT_TRUE(session_.emitRunState(6, event::RunPhase::failed));
  EXPECT_TRUE(host_.events.empty());
  EXPECT_TRUE(session_.emitRunState(7, event::RunPhase::completed));
  EXPECT_TRUE(session_.emitRunState(7, event::RunPhase::failed));
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{
                R"({"run_state":{"run_id":7,"transition_seq":1,"phase":"completed","turn":0,"tool_calls":0,"in_flight_tools":[]}})"}));
}

TEST_F(RoutingTest, ModelErrorWithoutACapturedFailureIsTheDefaultRecord) {
  session_.resetRunStateBookkeeping(7);
  ASSERT_TRUE(session_.emitModelError(7));
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0],
            R"({"model_error":{"run_id":7,"category":"unknown","context_window":null,"code":null,)"
            R"("type":null,"message":"The model request failed without further detail.",)"
            R"("http_status":null,"request_id":null,"retry":"unknown","retry_after_ms":null,)"
            R"("attempts":1,"truncated":false}})");
}

TEST_F(RoutingTest, MoreThanSixtyFourToolsInFlightGiveUpTheBookkeeping) {
  for (int i = 0; i < 65; ++i) {
    const std::string id = "t" + std::to_string(i);
    route({RunEventKind::toolStart, ev::ToolStart{id, "Read", "{}"}});
  }
  const std::size_t states = host_.count("\"run_state\"");
  route({RunEventKind::stop, ev::Stop{"end_turn", 1, 0, {}}});
  EXPECT_EQ(host_.count("\"run_state\""), states);
  EXPECT_EQ(host_.count("\"tool_start\""), 65u);
}

TEST(SubmitQueueAdoption, AdoptedInputsAreCommittedTheRestReleasedOnce) {
  SubmitQueue queue;
  std::vector<std::uint64_t> committed;
  std::vector<std::uint64_t> released;
  SubmitQueue::Reservations reservations;
  reservations.reserve = [](std::string_view text) -> std::expected<std::uint64_t, Error> {
    return text.size();
  };
  reservations.commit = [&committed](std::uint64_t token) { committed.push_back(token); };
  reservations.release = [&released](std::uint64_t token) { released.push_back(token); };
  queue.open(1, std::move(reservations));
  ASSERT_TRUE(queue.submit(11, "one").has_value());
  ASSERT_TRUE(queue.submit(12, "three").has_value());
  auto first = queue.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, 11u);
  EXPECT_EQ(first->position, 0u);
  queue.adopted(0);
  EXPECT_EQ(queue.adoptedCount(), 1u);
  EXPECT_EQ(queue.next()->id, 12u);
  // The second is never adopted: closing releases it, and a second close
  // releases nothing more.
  EXPECT_EQ(queue.closeAndDrain(), 1u);
  EXPECT_EQ(queue.closeAndDrain(), 0u);
  EXPECT_EQ(committed, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(released, (std::vector<std::uint64_t>{5}));
  EXPECT_FALSE(queue.next().has_value());
}

}  // namespace
}  // namespace varnell::session
