#include "engine/loop/invocation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using namespace turn_testing;

Invocation invocationOf(TurnHarness& h) {
  Invocation invocation;
  RunPreparation& run = invocation.run;
  run.conversation = &h.conversation;
  run.provider = h.model.interface();
  run.sink = h.recorder.sink();
  run.settings = h.settings;
  run.answer = &h.answer;
  run.ids.fill('a');
  return invocation;
}

// Ends the run at its first finish attempt with `reason`.
void endWith(Invocation& invocation, StopReason reason) {
  invocation.run.settings.finishAttempt = [reason](TurnState& turn, TurnResult& result) {
    finishWith(result, turn.context.sink, turn.context.ids, turn.context.identity, reason, 1, 0);
  };
}

SkillRouterConfig routerFor(std::string model, double bias, double threshold) {
  SkillRouterConfig config;
  config.model = std::move(model);
  config.primary.skillText = "Count carefully.";
  config.primary.bias = bias;
  config.primary.threshold = threshold;
  config.primary.minima.fill(-10);
  config.primary.maxima.fill(10);
  config.primary.present = true;
  return config;
}

TEST(AgentInvocation, ServerToolsAreRefusedBeforeAnyRequest) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("never"), usage(1, 1), done()}});
  Invocation invocation = invocationOf(h);
  tools::ToolDefinition search;
  search.name = "web_search";
  search.serverToolType = "web_search_20250305";
  invocation.run.tools.push_back(search);
  const auto result = invokeAgent(invocation);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::ServerToolsUnsupported);
  EXPECT_EQ(h.model.requests, 0);
  EXPECT_TRUE(h.recorder.events.empty());
}

TEST(AgentInvocation, RoutingWithoutARouterIsRefused) {
  TurnHarness h;
  Invocation invocation = invocationOf(h);
  invocation.skillRouting = true;
  EXPECT_EQ(invokeAgent(invocation).error(), Error::SkillPolicyRequired);
  EXPECT_EQ(h.model.requests, 0);
}

TEST(SkillRouting, FeaturesOfARequest) {
  const SkillFeatureValues features = skillFeatures("How many files are left?");
  EXPECT_DOUBLE_EQ(features[0], 24.0 / 4096.0);
  EXPECT_DOUBLE_EQ(features[1], 5.0 / 512.0);
  EXPECT_EQ(features[2], 0.0);
  EXPECT_EQ(features[3], 1.0);
  EXPECT_EQ(features[4], 1.0);
  EXPECT_EQ(skillFeatures(""), SkillFeatureValues{});
  const SkillFeatureValues quoted = skillFeatures("say \u201Chi\u201D 总数");
  EXPECT_EQ(quoted[2], 1.0);
  EXPECT_EQ(quoted[4], 1.0);
  EXPECT_EQ(skillFeatures("it's BETWEEN_us")[3], 0.0);  // "BETWEEN_us" is one word
}

TEST(SkillRouting, DecisionTable) {
  struct Case {
    const char* name;
    SkillRouterConfig config;
    std::string model;
    std::string request;
    bool inject;
    std::string_view reason;
  };
  SkillRouterConfig justBelow = routerFor("m", 1.0 - 5e-13, 1.0);
  SkillRouterConfig tooLow = routerFor("m", 1.0 - 2e-12, 1.0);
  SkillRouterConfig notFinite = routerFor("m", std::nan(""), 1.0);
  SkillRouterConfig empty = routerFor("m", 1, 0);
  empty.primary.skillText.clear();
  SkillRouterConfig unfitted = routerFor("m", 1, 0);
  unfitted.primary.present = false;
  SkillRouterConfig alternate = routerFor("m", 1, 0);
  alternate.selector = 1;  // the alternate router has no skill text
  SkillRouterConfig narrow = routerFor("m", 1, 0);
  narrow.primary.maxima[4] = 0.5;
  SkillRouterConfig zeroRequest = routerFor("m", 0.0, 0.0);
  zeroRequest.primary.minima.fill(0);
  const Case cases[] = {
      {"at threshold", routerFor("m", 1, 1), "m", "x", true, {}},
      {"5e-13 below", justBelow, "m", "x", true, {}},
      {"2e-12 below", tooLow, "m", "x", false, "below_threshold"},
      {"nan", notFinite, "m", "x", false, "below_threshold"},
      {"other model", routerFor("m", 1, 0), "m2", "x", false, "model_mismatch"},
      {"no text", empty, "m", "x", false, "empty"},
      {"unfitted", unfitted, "m", "x", false, "missing_router"},
      {"alternate", alternate, "m", "x", false, "empty"},
      {"out of support", narrow, "m", "how many", false, "out_of_support"},
      {"empty request, bias at threshold", zeroRequest, "m", "", true, {}},
  };
  for (const Case& c : cases) {
    const SkillRouting routing = routeSkill(c.config, c.model, c.request);
    EXPECT_EQ(routing.inject, c.inject) << c.name;
    EXPECT_EQ(routing.reason, c.reason) << c.name;
  }
}

TEST(AgentInvocation, InjectsTheSkillOncePerRequest) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("one"), usage(1, 1), done()}});
  h.model.script.push_back(Response{{text("two"), usage(1, 1), done()}});
  Invocation invocation = invocationOf(h);
  const SkillRouterConfig config = routerFor("duvide-sonnet-4-6", 1, 0);
  invocation.skillRouting = true;
  invocation.skillRouter = &config;
  ASSERT_TRUE(invokeAgent(invocation).has_value());
  ASSERT_TRUE(invokeAgent(invocation).has_value());
  const std::vector<std::string> injected = injectedTexts(h.conversation);
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0], "<procedural-skill>\nCount carefully.\n</procedural-skill>");
}

TEST(AgentInvocation, AttemptReportForTheStopReason) {
  struct Case {
    StopReason stop;
    bool present;
    model_http::FailureKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {StopReason::max_tokens_exhausted, true, model_http::FailureKind::output_limit,
       "The model kept reaching its output token limit without completing an answer."},
      {StopReason::api_error, true, model_http::FailureKind::unknown,
       "The model request failed without further detail."},
      {StopReason::end_turn, false, model_http::FailureKind::unknown, ""},
  };
  for (const Case& c : cases) {
    TurnHarness h;
    h.model.script.push_back(Response{{text("a"), usage(1, 1), done()}});
    Invocation invocation = invocationOf(h);
    endWith(invocation, c.stop);
    model_http::AttemptReport report;
    report.present = true;
    report.setDetail("stale");
    invocation.attemptReportOut = &report;
    const auto result = invokeAgent(invocation);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome.stopReason, c.stop);
    EXPECT_EQ(report.present, c.present);
    EXPECT_EQ(report.failure.kind, c.kind);
    EXPECT_EQ(report.failure.message.view(), c.message);
    EXPECT_EQ(report.failure.attempts, 1u);
  }
}

TEST(AgentInvocation, GoalClockIsHeldForTheRunAndReported) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("a"), usage(1, 1), done()}});
  goal::Goal goal;
  goal.present = true;
  goal::ActiveTimeClock clock(&goal);
  Invocation invocation = invocationOf(h);
  invocation.goalClock = &clock;
  ASSERT_TRUE(invokeAgent(invocation).has_value());
  EXPECT_EQ(clock.holds(), 0u);
  EXPECT_EQ(h.recorder.of(RunEventKind::goalUpdated).size(), 1u);
}

struct SpanDir {
  std::filesystem::path path;
  SpanDir() {
    char name[] = "/tmp/span_inv_XXXXXX";
    path = ::mkdtemp(name);
  }
  ~SpanDir() { std::filesystem::remove_all(path); }
  std::string spans() const {
    std::ifstream in(path / "spans.jsonl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(AgentInvocation, SpanOnlyWithTelemetryOn) {
  SpanDir dir;
  for (const bool on : {false, true}) {
    TurnHarness h;
    h.model.script.push_back(Response{{text("a"), usage(7, 3), done()}});
    Invocation invocation = invocationOf(h);
    invocation.telemetry = on;
    invocation.spansDirectory = dir.path.string() + "//";
    std::vector<std::string> host;
    invocation.hostSpanSink = [&host](std::string_view line) { host.emplace_back(line); };
    ASSERT_TRUE(invokeAgent(invocation).has_value());
    EXPECT_EQ(h.recorder.of(RunEventKind::stop).size(), 1u);  // the caller still sees every event
    if (!on) {
      EXPECT_FALSE(std::filesystem::exists(dir.path / "spans.jsonl"));
      EXPECT_TRUE(host.empty());
      continue;
    }
    const std::string line = dir.spans();
    const std::string runId(24, 'a');
    EXPECT_NE(line.find(R"("name":"invoke_agent quillmarks")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("gen_ai.operation.name":"invoke_agent","gen_ai.agent.name":"quillmarks",)"
                        R"("gen_ai.conversation.id":")" + runId + R"(","session.id":")" + runId +
                        R"(","gen_ai.request.model":"duvide-sonnet-4-6",)"
                        R"("gen_ai.input.messages":"[{\"role\":\"user\",\"parts\":[{\"type\":\"text\",)"
                        R"(\"content\":\"hello\"}]}]")"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("gen_ai.usage.input_tokens":7,"gen_ai.usage.output_tokens":3)"),
              std::string::npos)
        << line;
    ASSERT_EQ(host.size(), 1u);
  }
}

}  // namespace
}  // namespace varnell::agent
