#include "engine/loop/tool_round.hpp"
#include "engine/loop/round_counts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using namespace turn_testing;

// MCP tools whose behaviour each test sets; they stand in for any tool.
struct Tools {
  using Body = std::function<std::expected<std::string, Error>(tools::ToolOutcome&,
                                                               tools::ToolContext&)>;
  tools::McpToolRegistry registry;
  std::vector<std::unique_ptr<Body>> bodies;

  void add(std::string name, Body body, bool fillsOutcome = false) {
    bodies.push_back(std::make_unique<Body>(std::move(body)));
    tools::McpTool tool;
    tool.name = std::move(name);
    tool.fillsOutcome = fillsOutcome;
    tool.executeContext = bodies.back().get();
    tool.execute = [](tools::ToolOutcome& out, tools::ToolContext& context, std::string_view,
                      void* self) { return (*static_cast<Body*>(self))(out, context); };
    registry.append(std::move(tool));
  }
};

struct RoundHarness : TurnHarness {
  Tools tools;
  std::shared_ptr<ToolRoundServices> services = std::make_shared<ToolRoundServices>();

  RoundHarness() {
    services->tools.offer.mcpTools = &tools.registry;
    services->tools.perResultBudget = 1 << 20;
    services->tools.turnResultBudget = 1 << 20;
    services->admission.offer = &services->tools.offer;
    settings.toolRound = makeToolRound(services);
  }

  std::vector<std::pair<std::string, bool>> resultsOf(std::size_t messageIndex) const {
    std::vector<std::pair<std::string, bool>> out;
    conversation.read([&](const auto& messages) {
      for (const auto& b : messages.at(messageIndex).blocks) {
        if (b.kind() == content::BlockKind::tool_result) {
          out.emplace_back(std::string(b.resultContent()), b.resultIsError());
        }
      }
    });
    return out;
  }
};

TEST(ToolRound, ResultsGoBackAsOneMessageAndTheRunGoesOn) {
  RoundHarness h;
  h.tools.add("echo", [](tools::ToolOutcome&, tools::ToolContext& c) -> std::expected<std::string, Error> {
    return "echo " + c.callId;
  });
  h.model.script.push_back(Response{{toolUse("t1", "echo", "{}"), toolUse("t2", "echo", "{}"), done()}});
  h.model.script.push_back(Response{{text("All done."), done()}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::end_turn);
  EXPECT_EQ(h.state.toolCalls, 2u);
  const auto results = h.resultsOf(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "echo t1");
  EXPECT_EQ(results[1].first, "echo t2");
  EXPECT_FALSE(results[0].second);

  int starts = 0, done = 0;
  for (const auto& e : h.recorder.events) {
    starts += e.kind == RunEventKind::toolStart ? 1 : 0;
    done += e.kind == RunEventKind::toolRoundDone ? 1 : 0;
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(done, 1);
}

TEST(ToolRound, RequiredFirstRefusesEverythingButTheFirstExactCall) {
  RoundHarness h;
  TurnState turn(h.context);
  turn.route.present = true;
  turn.route.pending = true;
  turn.route.tool = "Activate";
  turn.route.key = "mode";
  turn.route.value = "on";
  const std::vector<content::Block> reply = {
      content::Block::toolUse("a", "Other", "{}"),
      content::Block::toolUse("b", "Activate", R"({"mode": "on"})"),
      content::Block::toolUse("c", "Activate", R"({"mode":"on"})"),
      content::Block::toolUse("d", "Activate", R"({"mode":"\u006fn"})"),
  };
  auto calls = dispatchReply(turn, *h.services, reply);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].state, tools::PendingState::refused);
  EXPECT_EQ(calls[1].state, tools::PendingState::toRun);
  EXPECT_EQ(calls[2].state, tools::PendingState::refused);  // only the first passes
  EXPECT_EQ(calls[3].state, tools::PendingState::refused);
  EXPECT_EQ(calls[2].resultText,
            "{\"error\":{\"code\":\"required_first_pending\",\"category\":\"user_error\",\"detail\":"
            "\"tool 'Activate' cannot run before the exact required-first 'Activate' activation "
            "succeeds\",\"recoverable\":true}}");
  EXPECT_EQ(h.state.toolCalls, 4u);
}

// Calls refused before they run are logged and reported as call decisions
// (run event 39): the required-first refusal at once, the execution policy's
// in a pre-pass over the calls still to run, which changes none of them.
TEST(ToolRound, RefusalsAreLoggedAsCallDecisions) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "warn"}}, [] {
    util::log::resetForTest();
    RoundHarness h;
    TurnState turn(h.context);
    turn.route.present = true;
    turn.route.pending = true;
    turn.route.tool = "Activate";
    std::vector<std::string> asked;
    h.services->tools.executionPolicy.context = &asked;
    h.services->tools.executionPolicy.present = true;
    h.services->tools.executionPolicy.allows = [](void* context, std::string_view name,
                                                  std::string_view arguments) {
      static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) + " " +
                                                                 std::string(arguments));
      return false;
    };
    const std::vector<content::Block> reply = {
        content::Block::toolUse("a", "Other", "{}"),
        content::Block::toolUse("b", "Activate", R"({"on":true})"),
    };
    auto calls = dispatchReply(turn, *h.services, reply);
    std::vector<std::string> decisions;
    for (const auto& e : h.recorder.of(RunEventKind::callDecision)) decisions.push_back(e.detail);
    const bool ok =
        calls.size() == 2 && calls[0].state == tools::PendingState::refused &&
        calls[1].state == tools::PendingState::toRun &&
        asked == std::vector<std::string>{R"(Activate {"on":true})"} &&
        decisions == std::vector<std::string>{"a Other deny model_activation_required_first",
                                              "b Activate deny execution_policy"};
    if (!ok) std::fprintf(stderr, "problem: calls, policy questions or decisions\n");
  });
  EXPECT_TRUE(child.exitedCleanly()) << child.status;
  EXPECT_EQ(child.text.find("problem: "), std::string::npos) << child.text;
  for (const char* line : {"required-first DENY tool=Other; pending=Activate",
                           "execution policy DENY tool=Activate"}) {
    EXPECT_NE(child.text.find(line), std::string::npos) << line << "\n" << child.text;
  }
  EXPECT_EQ(child.text.find("DENY tool=Other; pending=Activate", child.text.find("execution")),
            std::string::npos);
}

TEST(ToolRound, TwoSuspendingCallsWithoutConcurrentSupport) {
  for (const bool concurrent : {false, true}) {
    RoundHarness h;
    h.services->concurrentSuspension = concurrent;
    h.tools.add("ask", [](tools::ToolOutcome&, tools::ToolContext& c) -> std::expected<std::string, Error> {
      c.pendingUi->kind = "question";
      c.pendingUi->present = c.callId == "t1";  // the second gives no kind or payload
      return std::unexpected(Error::UiPending);
    });
    h.model.script.push_back(Response{{toolUse("t1", "ask", "{}"), toolUse("t2", "ask", "{}"), done()}});
    RunOutcome outcome = driveTurns(h.context);
    ASSERT_EQ(outcome.stopReason, StopReason::suspended);
    ASSERT_TRUE(outcome.suspension);
    const SuspensionRecord& record = *outcome.suspension;
    EXPECT_EQ(record.toolUseId, "t1");
    EXPECT_EQ(record.kind, std::optional<std::string>("question"));
    if (concurrent) {
      EXPECT_TRUE(record.completedResults.empty());
      ASSERT_EQ(record.otherSuspensions.size(), 1u);
      EXPECT_EQ(record.otherSuspensions[0].toolUseId, "t2");
      EXPECT_EQ(record.otherSuspensions[0].input, "{}");
    } else {
      ASSERT_EQ(record.completedResults.size(), 1u);
      EXPECT_TRUE(record.completedResults[0].isError);
      EXPECT_NE(record.completedResults[0].content.find(
                    "tool ask requested UI while another suspended; not supported in MVP"),
                std::string::npos)
          << record.completedResults[0].content;
    }
  }
}

TEST(ToolRound, ThreeUnrecoverableSystemErrorsEndTheRunInAToolLoop) {
  RoundHarness h;
  h.tools.add(
      "broken",
      [](tools::ToolOutcome& out, tools::ToolContext&) -> std::expected<std::string, Error> {
        out.resultKind = tools::ResultKind::errorText;
        out.resultText =
            R"({"error":{"code":"io_error","category":"system_error","detail":"disk gone","recoverable":false}})";
        return std::string();
      },
      true);
  h.model.script.push_back(Response{{toolUse("t1", "broken", "{}"), toolUse("t2", "broken", "{}"),
                                     toolUse("t3", "broken", "{}"), done()}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(h.state.unrecoverableToolErrors, 3u);
}

}  // namespace
}  // namespace varnell::agent

namespace varnell::agent {
namespace {

TEST(FinishWithoutSequence, OwedEnumerationCoverageSendsTheAnswerBackOnceThenStops) {
  TurnHarness h;
  for (const char* name : {"KgRecall", "KgContext"}) {
    tools::ToolDefinition tool;
    tool.name = name;
    h.state.tools.push_back(tool);
  }
  kg_tools::LexicalState lexical;
  lexical.update([](kg_tools::LexicalFacts& facts) { facts.seedCommitted = true; });
  h.settings.lexicalState = &lexical;
  h.settings.enumerationRequired = true;
  h.model.script.push_back(Response{{text("Here are some."), done()}});
  h.model.script.push_back(Response{{text("Here they are again."), done()}});
  RunOutcome outcome = driveTurns(h.context);
  EXPECT_EQ(outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(h.model.requests, 2);
  EXPECT_EQ(turn_testing::injectedTexts(h.conversation).size(), 1u);
}

}  // namespace
}  // namespace varnell::agent

namespace varnell::agent {
namespace {

TEST(RoundCounts, LessonsAndExploration) {
  auto call = [](std::string name, std::string args, bool error = false) {
    tools::PendingCall c;
    c.toolName = std::move(name);
    c.arguments = std::move(args);
    c.resultText = error ? "{\"error\":{}}" : "ok";
    c.isError = error;
    return c;
  };
  std::vector<tools::PendingCall> calls;
  calls.push_back(call("KgRemember", R"({"kind":"Lesson","text":"x"})"));
  calls.push_back(call("KgRemember", R"({"kind":"fact"})"));
  calls.push_back(call("KgRemember", R"({"kind":"lesson"})", true));
  calls.push_back(call("Read", R"({"file_path":"/a"})"));
  calls.push_back(call("Bash", R"({"command":"ls && git status"})"));
  EXPECT_EQ(countLessonRemembers(calls), 1u);

  DeliveryCadenceState cadence;
  countExplorationCalls(cadence, calls);
  EXPECT_EQ(cadence.explorationCalls, 2u);
  EXPECT_FALSE(cadence.mutationSeen);
  calls.push_back(call("Grep", R"({"pattern":"x"})"));  // searching counts as a change
  calls.push_back(call("Read", "{}"));
  countExplorationCalls(cadence, std::span(calls).subspan(5));
  EXPECT_TRUE(cadence.mutationSeen);
  EXPECT_EQ(cadence.explorationCalls, 2u);  // nothing counted after the first mutation
}

}  // namespace
}  // namespace varnell::agent

namespace varnell::agent {
namespace {

TEST(ToolRound, ReadArtifactCallsBeyondTheAllowanceWaitForTheNextTurn) {
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{80000}}) {
    RoundHarness h;
    h.services->tools.turnResultBudget = budget;  // 0: no allowance configured
    h.model.script.push_back(Response{{toolUse("r1", "ReadArtifact", R"({"artifact_id":"sha256:a"})"),
                                       toolUse("r2", "ReadArtifact", R"({"artifact_id":"sha256:b"})"),
                                       done()}});
    h.model.script.push_back(Response{{text("ok"), done()}});
    driveTurns(h.context);
    const auto results = h.resultsOf(2);
    ASSERT_EQ(results.size(), 2u);
    // The first read fits either way; the second only without an allowance.
    const auto deferred = [](const std::string& text) {
      return text.find("recovery_allowance_exhausted") != std::string::npos;
    };
    EXPECT_FALSE(deferred(results[0].first)) << budget;
    EXPECT_EQ(deferred(results[1].first), budget != 0) << results[1].first;
  }
}

}  // namespace
}  // namespace varnell::agent

namespace varnell::agent {
namespace {

// The kinds of a round's tool events and its activity-cleared event, in
// order, as one line.
std::string toolEventsOf(const EventRecorder& recorder) {
  std::string out;
  for (const auto& e : recorder.events) {
    const char* name = e.kind == RunEventKind::toolStart               ? "start"
                       : e.kind == RunEventKind::toolResult            ? "result"
                       : e.kind == RunEventKind::activityStatusCleared ? "cleared"
                                                                       : nullptr;
    if (name == nullptr) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

TEST(ToolRound, ToolEventsFollowTheEventRouting) {
  struct Case {
    std::uint8_t mode;
    bool quiet;
    bool toRun;
    bool toolSink;
    const char* run;
    const char* tools;
  };
  const Case cases[] = {
      {1, true, false, true, "start cleared result", ""},
      {2, true, false, true, "start cleared result", ""},
      {0, false, true, true, "start cleared result", ""},
      {0, true, true, true, "result", "start"},
      {0, false, false, true, "", "start result"},
      {0, true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.mode) << " quiet=" << c.quiet
                                      << " toRun=" << c.toRun << " toolSink=" << c.toolSink);
    RoundHarness h;
    EventRecorder toolRecorder;
    if (c.toolSink) h.context.toolSink = toolRecorder.sink();
    h.settings.routingMode = c.mode;
    h.settings.quiet = c.quiet;
    h.settings.toolEventsToRun = c.toRun;
    h.tools.add("echo", [](tools::ToolOutcome&, tools::ToolContext&) -> std::expected<std::string, Error> {
      return std::string("ok");
    });
    h.model.script.push_back(Response{{toolUse("t1", "echo", "{}"), done()}});
    h.model.script.push_back(Response{{text("All done."), done()}});
    EXPECT_EQ(driveTurns(h.context).stopReason, StopReason::end_turn);
    EXPECT_EQ(toolEventsOf(h.recorder), c.run);
    EXPECT_EQ(toolEventsOf(toolRecorder), c.tools);
  }
  EXPECT_DEATH(
      {
        RoundHarness h;
        h.settings.routingMode = 3;
        h.model.script.push_back(Response{{toolUse("t1", "echo", "{}"), done()}});
        driveTurns(h.context);
      },
      "event routing mode");
}

}  // namespace
}  // namespace varnell::agent
