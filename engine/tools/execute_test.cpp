#include "engine/tools/execute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/rules/rule_gate.hpp"
#include "engine/tools/project_gate.hpp"

namespace varnell::tools::exec {
namespace {

constexpr std::string_view kReq = "req-00000000";
using varnell::testing::writeText;

// An MCP tool whose behaviour each test sets.
struct Probe {
  int calls = 0;
  std::function<std::expected<std::string, Error>(ToolOutcome&, ToolContext&)> body =
      [](ToolOutcome&, ToolContext&) -> std::expected<std::string, Error> { return "probe ok"; };

  static std::expected<std::string, Error> run(ToolOutcome& out, ToolContext& context,
                                               std::string_view, void* self) {
    auto* probe = static_cast<Probe*>(self);
    ++probe->calls;
    return probe->body(out, context);
  }
};

struct Fixture {
  McpToolRegistry registry;
  Probe probe;
  ToolContext ctx;

  Fixture() {
    McpTool tool;
    tool.name = "probe";
    tool.execute = &Probe::run;
    tool.executeContext = &probe;
    registry.append(std::move(tool));
    ctx.offer.mcpTools = &registry;
    ctx.perResultBudget = 1 << 20;
    ctx.turnResultBudget = 1 << 20;
  }
};

Completed completed(ExecutionResult result) {
  EXPECT_TRUE(result.has_value());
  if (!result || !std::holds_alternative<Completed>(*result)) {
    ADD_FAILURE() << "not completed";
    return {};
  }
  return std::get<Completed>(std::move(*result));
}

TEST(ExecuteCall, RunsAnMcpToolAndReturnsItsText) {
  Fixture f;
  auto result = executeCall(f.ctx, "probe", "{}", "call-1", kReq);
  const Completed done = completed(std::move(result));
  EXPECT_EQ(done.resultText, "probe ok");
  EXPECT_FALSE(done.isError);
  EXPECT_TRUE(done.keep);
  EXPECT_EQ(f.probe.calls, 1);
}

TEST(ExecuteCall, UnknownToolGetsTheNearestName) {
  Fixture f;
  const Completed done = completed(executeCall(f.ctx, "Reed", "{}", "call-1", kReq));
  EXPECT_TRUE(done.isError);
  EXPECT_NE(done.resultText.find("Tool 'Reed' does not exist. Did you mean 'Read'?"),
            std::string::npos)
      << done.resultText;
  EXPECT_NE(done.resultText.find("unknown_tool"), std::string::npos);
}

TEST(ExecuteCall, ExecutionPolicyRefusesWithoutRunning) {
  Fixture f;
  f.ctx.executionPolicy = {nullptr, [](void*, std::string_view, std::string_view) { return false; },
                           true};
  const Completed done = completed(executeCall(f.ctx, "probe", "{}", "call-1", kReq));
  EXPECT_EQ(f.probe.calls, 0);
  EXPECT_TRUE(done.isError);
  EXPECT_EQ(done.resultText,
            "{\"error\":{\"code\":\"permission_denied\",\"category\":\"safety\",\"detail\":\"Tool "
            "'probe' is outside the current execution policy\",\"recoverable\":false}}");
}

TEST(ExecuteCall, CollectsTheFilesACallChangedOrMeantToChange) {
  // A tool reports through the collector of its call.
  Fixture f;
  f.ctx.workingDirectory = "/w";
  f.ctx.owner = 4;
  f.probe.body = [](ToolOutcome&, ToolContext& context) -> std::expected<std::string, Error> {
    if (!context.targetCollector.present) return std::unexpected(Error::InvalidState);
    mutations::TargetSpec spec;
    spec.path = "/w/out.txt";
    spec.content = "x";
    spec.complete = true;
    context.targetCollector.add(context.targetCollector.context, spec);
    return "wrote";
  };
  const Completed reported = completed(executeCall(f.ctx, "probe", "{}", "call-7", kReq));
  ASSERT_EQ(reported.mutationTargets.size(), 1u);
  const mutations::MutationTarget& target = reported.mutationTargets[0];
  EXPECT_EQ(target.path.text, "out.txt");
  EXPECT_EQ(target.toolName, "probe");
  EXPECT_EQ(target.callId, "call-7");
  EXPECT_EQ(target.contextFlag, 4);
  EXPECT_TRUE(target.complete);

  // A Write refused by policy, an Edit that failed, and an Edit that a
  // resolver says is not the built-in tool.
  varnell::testing::TempDir dir;
  writeText(dir / "kept.txt", "a");
  struct Case {
    const char* what;
    std::string_view tool;
    std::string arguments;
    bool refuse;
    bool hostTool;
    std::optional<mutations::TargetOperation> operation;
    std::uint8_t changeCode;
    bool complete;
  };
  const Case cases[] = {
      {"refused write", "Write", R"({"file_path":"new.txt","content":"x"})", true, false,
       mutations::TargetOperation::create, mutations::kChangeNotMeasured, true},
      {"failed edit", "Edit", R"({"file_path":"kept.txt","old_string":"zz","new_string":"b"})",
       false, false, mutations::TargetOperation::modify, mutations::kChangeCallFailed, false},
      {"host tool named Edit", "Edit",
       R"({"file_path":"kept.txt","old_string":"zz","new_string":"b"})", false, true, std::nullopt,
       0, false},
  };
  for (const Case& c : cases) {
    Fixture g;
    g.ctx.workingDirectory = dir.path();
    if (c.refuse) {
      g.ctx.executionPolicy = {
          nullptr, [](void*, std::string_view, std::string_view) { return false; }, true};
    }
    if (c.hostTool) {
      g.ctx.toolResolver = {nullptr,
                            [](void*, std::string_view) {
                              return mutations::ToolResolution{true, false};
                            },
                            true};
    }
    const Completed done = completed(executeCall(g.ctx, c.tool, c.arguments, "call-1", kReq));
    EXPECT_TRUE(done.isError) << c.what;
    if (!c.operation) {
      EXPECT_TRUE(done.mutationTargets.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(done.mutationTargets.size(), 1u) << c.what << ": " << done.resultText;
    const mutations::MutationTarget& predicted = done.mutationTargets[0];
    EXPECT_EQ(predicted.operation, *c.operation) << c.what;
    EXPECT_EQ(predicted.changeCode, c.changeCode) << c.what;
    EXPECT_EQ(predicted.complete, c.complete) << c.what;
  }
}

TEST(ExecuteCall, HandlerFailuresBecomeToolErrors) {
  Fixture f;
  // A detail the handler left becomes the detail.
  f.probe.body = [](ToolOutcome&, ToolContext& context) -> std::expected<std::string, Error> {
    context.errorDetail = "the thing broke";
    return std::unexpected(Error::ReadError);
  };
  const Completed withDetail = completed(executeCall(f.ctx, "probe", "{}", "c", kReq));
  EXPECT_TRUE(withDetail.isError);
  EXPECT_NE(withDetail.resultText.find("\"detail\":\"the thing broke\""), std::string::npos);

  // Without one: "<tool> failed with <error>".
  f.probe.body = [](ToolOutcome&, ToolContext&) -> std::expected<std::string, Error> {
    return std::unexpected(Error::ReadError);
  };
  const Completed plain = completed(executeCall(f.ctx, "probe", "{}", "c", kReq));
  EXPECT_NE(plain.resultText.find("probe failed with ReadError"), std::string::npos);
}

TEST(ExecuteCall, UiPendingWithoutASlotHasEmptyKindAndPayload) {
  Fixture f;
  f.probe.body = [](ToolOutcome&, ToolContext&) -> std::expected<std::string, Error> {
    return std::unexpected(Error::UiPending);
  };
  auto result = executeCall(f.ctx, "probe", "{}", "c", kReq);
  ASSERT_TRUE(result);
  const auto* pending = std::get_if<UiPending>(&*result);
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->requestKind.empty());
  EXPECT_TRUE(pending->requestPayload.empty());

  f.probe.body = [](ToolOutcome&, ToolContext& context) -> std::expected<std::string, Error> {
    context.pendingUi->kind = "question";
    context.pendingUi->payload = "{\"q\":1}";
    context.pendingUi->present = true;
    return std::unexpected(Error::UiPending);
  };
  auto asked = executeCall(f.ctx, "probe", "{}", "c", kReq);
  ASSERT_TRUE(asked);
  EXPECT_EQ(std::get<UiPending>(*asked).requestKind, "question");
  EXPECT_EQ(std::get<UiPending>(*asked).requestPayload, "{\"q\":1}");
}

struct Host {
  HostToolOutcome outcome = HostToolOutcome::ok;
  std::string text;
  static std::expected<void, Error> execute(ToolOutcome& out, void* self, ToolContext&,
                                            std::string_view, std::string_view) {
    auto* host = static_cast<Host*>(self);
    out.hostOutcome = host->outcome;
    out.resultText = host->text;
    return {};
  }
  static run::ToolClass classify(void*, std::string_view) { return {true, 0, 0, false}; }
};

TEST(ExecuteCall, HostOutcomes) {
  Host host;
  ToolContext ctx;
  ctx.dispatcher = {&host, &Host::execute, &Host::classify, nullptr, true};

  host.outcome = HostToolOutcome::host_rejected;
  const Completed rejected = completed(executeCall(ctx, "hostTool", "{}", "c", kReq));
  EXPECT_TRUE(rejected.isError);
  EXPECT_NE(rejected.resultText.find("hostTool failed with HostToolRejected"), std::string::npos);

  host.outcome = HostToolOutcome::host_failed;
  host.text = "disk full";
  const Completed failed = completed(executeCall(ctx, "hostTool", "{}", "c", kReq));
  EXPECT_NE(failed.resultText.find("\"detail\":\"disk full\""), std::string::npos);

  host.outcome = HostToolOutcome::host_fatal;
  auto fatal = executeCall(ctx, "hostTool", "{}", "c", kReq);
  ASSERT_TRUE(fatal);
  EXPECT_TRUE(std::holds_alternative<Fatal>(*fatal));
}

TEST(ExecuteCall, RefusedDispatchStartIsFatalAndNothingRuns) {
  Fixture f;
  f.ctx.observationSink.present = true;
  f.ctx.observationSink.record = [](void*, const observe::ObservationRecord&) { return false; };
  auto result = executeCall(f.ctx, "probe", "{}", "c", kReq);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Fatal>(*result));
  EXPECT_EQ(f.probe.calls, 0);
}

TEST(ExecuteCall, BoundaryRejectionIsFatal) {
  Fixture f;
  f.ctx.executionBoundary = {nullptr, [](void*, const BoundaryRequest&) { return false; },
                             [](void*, std::string_view, std::uint8_t) { return true; }, true};
  auto result = executeCall(f.ctx, "probe", "{}", "c", kReq);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Fatal>(*result));
  EXPECT_EQ(f.probe.calls, 0);
}

struct Gate {
  rules::ProjectVerdict verdict = rules::ProjectVerdict::allow;
  int decisions = 0;
  int cancels = 0;
  rules::ProjectRuleGate gate() {
    rules::ProjectRuleGate g;
    g.context = this;
    g.decide = [](void* self, const ProjectRequest&) {
      auto* gate = static_cast<Gate*>(self);
      ++gate->decisions;
      return rules::GateDecision{gate->verdict, false};
    };
    g.cancelPreState = [](void* self, const ProjectRequest&) {
      ++static_cast<Gate*>(self)->cancels;
      return true;
    };
    g.present = true;
    return g;
  }
};

TEST(ExecuteCall, ProjectGateVerdicts) {
  Fixture f;
  Gate gate;
  f.ctx.projectGate = gate.gate();

  // A Write without content fails its argument check before the gate.
  const Completed invalid =
      completed(executeCall(f.ctx, "Write", R"({"file_path":"/tmp/x"})", "c", kReq));
  EXPECT_TRUE(invalid.isError);
  EXPECT_NE(invalid.resultText.find("Write failed with MissingContent"), std::string::npos);
  EXPECT_EQ(gate.decisions, 0);

  // Exact-edit admission for a Write is not something the gate may say.
  gate.verdict = rules::ProjectVerdict::exactEditAdmitted;
  auto wrongVerdict =
      executeCall(f.ctx, "Write", R"({"file_path":"/tmp/x","content":"y"})", "c", kReq);
  ASSERT_TRUE(wrongVerdict);
  EXPECT_TRUE(std::holds_alternative<Fatal>(*wrongVerdict));
  EXPECT_EQ(gate.cancels, 1);

  gate.verdict = rules::ProjectVerdict::failedClosed;
  auto closed = executeCall(f.ctx, "probe", "{}", "c", kReq);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<Fatal>(*closed));

  gate.verdict = rules::ProjectVerdict::blocked;
  const Completed blocked = completed(executeCall(f.ctx, "probe", "{}", "c", kReq));
  EXPECT_TRUE(blocked.isError);
  EXPECT_NE(blocked.resultText.find("project_rule_blocked"), std::string::npos);
  EXPECT_EQ(f.probe.calls, 0);
}

TEST(ExecuteCall, FeatureGatedBuiltinIsRefusedWhileItsFeatureIsOff) {
  ToolContext ctx;
  const Completed done =
      completed(executeCall(ctx, "ExecuteCode", R"({"code":"1"})", "c", kReq));
  EXPECT_TRUE(done.isError);
  EXPECT_NE(done.resultText.find("ExecuteCode failed with PreviewFeatureDisabled"),
            std::string::npos);
}

TEST(NearestToolName, ScoresAboveSevenTenthsOnly) {
  ToolContext ctx;
  static const std::vector<std::string> names{"abcdefghij", "Read"};
  ctx.offer.hostToolNames = [](std::size_t i) -> std::optional<std::string_view> {
    if (i < names.size()) return names[i];
    return std::nullopt;
  };
  struct Case {
    std::string_view name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Reed", "Read"},           // 1 - 1/4 = 0.75
      {"READ", "Read"},           // case folds
      {"abcdefgxyz", std::nullopt},  // 1 - 3/10 = 0.7 exactly
      {"abcdefghiX", "abcdefghij"},
      {"", std::nullopt},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       std::nullopt},  // 64 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(nearestToolName(ctx, c.name), c.expected) << c.name;
}

TEST(ExecuteCall, LogLinesNameTheCallButNotItsArguments) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        Fixture f;
        f.probe.body = [](ToolOutcome&, ToolContext&) -> std::expected<std::string, Error> {
          return std::unexpected(Error::ReadError);
        };
        (void)executeCall(f.ctx, "probe", R"({"token":"s3cret-value"})", "call-9", kReq);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("tool.exec start(par) name=probe id=call-9"), std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("tool.exec FAILED(par) name=probe err=ReadError duration_ms="),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("input=<redacted 24 bytes: token 14>"), std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.find("s3cret"), std::string::npos) << child.text;
}

}  // namespace
}  // namespace varnell::tools::exec
