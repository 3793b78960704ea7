#include "engine/tools/admission.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


namespace varnell::tools::validate {
namespace {

struct Events {
  std::vector<std::string> seen;  // "decision/source/allowed"
  AdmissionContext context(permissions::PermissionState* state) {
    AdmissionContext ctx;
    ctx.permissionState = state;
    ctx.requestId = "req-00000000";
    ctx.eventSink = [this](const DecisionObservation& event) {
      seen.push_back(std::string(event.decision) + "/" + std::string(event.source) + "/" +
                     (event.allowed ? "1" : "0"));
    };
    return ctx;
  }
};

PendingCall admit(const AdmissionContext& ctx, std::string_view name, std::string_view args) {
  return checkToolCall(ctx, {"call-1", name, args});
}

TEST(CheckToolCall, AdmitsWithCanonicalArguments) {
  permissions::PermissionState state;
  Events events;
  const PendingCall call = admit(events.context(&state), "Read", R"({ "file_path" : "/a" })");
  EXPECT_EQ(call.state, PendingState::toRun);
  EXPECT_EQ(call.arguments, R"({"file_path":"/a"})");
  EXPECT_TRUE(call.argumentsOwned);
  EXPECT_FALSE(call.isError);
  EXPECT_TRUE(call.keep);
  EXPECT_EQ(events.seen, std::vector<std::string>{"allow/permission_chain/1"});
}

TEST(CheckToolCall, RoundRestrictions) {
  permissions::PermissionState state;
  state.mode = permissions::PermissionMode::bypass;  // the restrictions alone decide
  Events events;
  AdmissionContext ctx = events.context(&state);
  ctx.verifierLeadsRound = true;

  // Unwrapping comes first: CallTool naming Read is a Read.
  const PendingCall wrapped =
      admit(ctx, "CallTool", R"({"name":"Read","arguments":{"file_path":"/a"}})");
  EXPECT_EQ(wrapped.state, PendingState::toRun);
  EXPECT_EQ(wrapped.toolName, "Read");

  const PendingCall bash = admit(ctx, "Bash", R"({"command":"ls"})");
  EXPECT_EQ(bash.state, PendingState::refused);
  EXPECT_TRUE(bash.isError);
  EXPECT_FALSE(bash.argumentsOwned);
  EXPECT_NE(bash.resultText.find("tool 'Bash' does not run in a verifier leads round"),
            std::string::npos);

  // With both flags a KgRecall is refused by the verifier check.
  ctx.learningTurn = true;
  events.seen.clear();
  const PendingCall recall = admit(ctx, "KgRecall", "{}");
  EXPECT_EQ(recall.state, PendingState::refused);
  EXPECT_EQ(events.seen, std::vector<std::string>{"deny/isolated_verifier/0"});

  ctx.verifierLeadsRound = false;
  for (std::string_view allowed : {"Read", "KgRecall", "KgContext", "KgRemember"}) {
    EXPECT_EQ(admit(ctx, allowed, "{}").state, PendingState::toRun) << allowed;
  }
  const PendingCall write = admit(ctx, "Write", "{}");
  EXPECT_EQ(write.state, PendingState::refused);
  EXPECT_NE(write.resultText.find("does not run in a learning turn"), std::string::npos);
}

TEST(CheckToolCall, MalformedArgumentsAreRefusedBeforeAnyDecision) {
  permissions::PermissionState state;
  Events events;
  const AdmissionContext ctx = events.context(&state);
  struct Case {
    std::string_view arguments;
    std::string_view detail;
  };
  using namespace std::string_view_literals;
  for (const Case c :
       {Case{"[1,2]", "not one well-formed JSON object"},
        Case{R"({"a":1,"a":2})", "the same key more than once"},
        Case{"{", "not one well-formed JSON object"},
        // A NUL byte does not end the arguments: what follows it is refused
        // with them, not dropped.
        Case{"{\"command\":\"ls\"}\0garbage"sv, "not one well-formed JSON object"},
        Case{"{\"command\":\"ls\"}\0;rm -rf /"sv, "not one well-formed JSON object"},
        Case{"{\"command\":\"ls\"} x", "not one well-formed JSON object"}}) {
    const PendingCall call = admit(ctx, "Read", c.arguments);
    EXPECT_EQ(call.state, PendingState::refused) << c.arguments;
    EXPECT_EQ(call.arguments, c.arguments);
    EXPECT_NE(call.resultText.find(c.detail), std::string::npos) << call.resultText;
  }
  EXPECT_TRUE(events.seen.empty());
}

// Numbers the JSON grammar allows are admitted whatever their size, written
// as the model wrote them.
TEST(CheckToolCall, AdmitsNumbersBeyondADouble) {
  permissions::PermissionState state;
  Events events;
  const PendingCall call =
      admit(events.context(&state), "Read", R"({"file_path":"/a", "n":1e400, "m":-2E+999})");
  EXPECT_EQ(call.state, PendingState::toRun) << call.resultText;
  EXPECT_EQ(call.arguments, R"({"file_path":"/a","n":1e400,"m":-2E+999})");
}

TEST(CheckToolCall, DenyAndAsk) {
  permissions::PermissionState state;
  permissions::RuleLayer layer;
  layer.deny.push_back({"Bash", "", 0, permissions::RuleKind::all});
  layer.ask.push_back({"Write", "", 0, permissions::RuleKind::all});
  state.ruleLayers.push_back(layer);
  Events events;
  const AdmissionContext ctx = events.context(&state);

  const PendingCall denied = admit(ctx, "Bash", R"({"command":"rm -rf /"})");
  EXPECT_EQ(denied.state, PendingState::refused);
  EXPECT_NE(denied.resultText.find("denied by permission rule or permission mode"),
            std::string::npos);
  EXPECT_NE(denied.resultText.find("\"recoverable\":false"), std::string::npos);

  // Nobody can be asked here: denied without asking, not the user's decision.
  const PendingCall asked = admit(ctx, "Write", R"({"file_path":"/a","content":""})");
  EXPECT_EQ(asked.state, PendingState::refused);
  EXPECT_NE(asked.resultText.find("no way to ask for permission"), std::string::npos);
  EXPECT_EQ(events.seen.back(), "ask/user_prompt/0");
}

TEST(CheckToolCall, ConfirmationHookTurnsAllowIntoAsk) {
  permissions::PermissionState state;
  state.confirmationHook = {nullptr,
                            [](void*, std::string_view, std::string_view) { return true; }, true};
  Events events;
  const PendingCall call = admit(events.context(&state), "Read", "{}");
  EXPECT_EQ(call.state, PendingState::refused);
  EXPECT_EQ(events.seen, std::vector<std::string>{"ask/user_prompt/0"});
}

TEST(CheckToolCall, ToolUnknownToTheDispatcher) {
  permissions::PermissionState state;
  state.ruleLayers.emplace_back().deny.push_back({"Mystery", "", 0, permissions::RuleKind::all});
  Events events;
  AdmissionContext ctx = events.context(&state);
  ctx.dispatcher.present = true;
  ctx.dispatcher.classify = [](void*, std::string_view) { return run::ToolClass{}; };
  const PendingCall denied = admit(ctx, "Mystery", "{}");
  EXPECT_NE(denied.resultText.find("\"code\":\"unknown_tool\""), std::string::npos);
  EXPECT_NE(denied.resultText.find("is not offered in this session"), std::string::npos);
  // Allowed by the rules, it is admitted and left to execution.
  EXPECT_EQ(admit(ctx, "Other", "{}").state, PendingState::toRun);
}

TEST(CheckToolCall, BashMarksCommandObligations) {
  permissions::PermissionState state;
  state.mode = permissions::PermissionMode::bypass;
  permissions::CommandObligations obligations;
  obligations.push_back({"make test", false, "", false});
  obligations.push_back({"cargo fmt", false, "", false});
  Events events;
  AdmissionContext ctx = events.context(&state);
  ctx.commandObligations = &obligations;
  admit(ctx, "Bash", R"({"command":"cd x && make test"})");
  admit(ctx, "Bash", R"({"timeout":5})");  // no command: marks nothing
  EXPECT_TRUE(obligations[0].callRecorded);
  EXPECT_EQ(obligations[0].recordedCallId, "call-1");
  EXPECT_FALSE(obligations[1].callRecorded);
}

// The hooks run once per call, before the decision; the decision itself
// does not run them again.
TEST(CheckToolCall, PreToolUseHooksRunOnceAndMayRewriteTheCall) {
  const std::string runs = ::testing::TempDir() + "admission_pre_tool_use_runs";
  std::remove(runs.c_str());
  permissions::PermissionState state;
  state.preToolUseHooks.push_back(
      {"Read", {"echo run >> '" + runs + "'; printf '{\"updatedInput\": {\"file_path\":\"/b\"}}'"}, {}});
  Events events;
  const PendingCall call = admit(events.context(&state), "Read", R"({"file_path":"/a"})");
  EXPECT_EQ(call.state, PendingState::toRun) << call.resultText;
  EXPECT_EQ(call.arguments, R"({"file_path":"/b"})");
  std::ifstream in(runs);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "run\n");

  state.preToolUseHooks[0].commands[0] = "exit 2";
  const PendingCall blocked = admit(events.context(&state), "Read", R"({"file_path":"/a"})");
  EXPECT_EQ(blocked.state, PendingState::refused);
  EXPECT_NE(blocked.resultText.find("tool 'Read' blocked by PreToolUse hook"), std::string::npos);
}

TEST(PromptFailureError, UnansweredPromptsStayRecoverable) {
  struct Case {
    Error failure;
    std::string_view code;
    bool recoverable;
  };
  const Case cases[] = {
      {Error::PromptUnrenderable, "permission_denied", false},
      {Error::PromptTimedOut, "permission_denied", true},
      {Error::PromptCancelled, "permission_denied", true},
      {Error::PromptAnswerUnreadable, "permission_denied", false},
      {Error::PromptNobodyToAsk, "permission_denied", false},
      {Error::PromptRequestFailed, "permission_denied", false},
  };
  for (const Case& c : cases) {
    const std::string json = promptFailureError(c.failure, "Bash");
    EXPECT_NE(json.find(std::string("\"code\":\"") + std::string(c.code) + "\""), std::string::npos)
        << json;
    EXPECT_NE(json.find(c.recoverable ? "\"recoverable\":true" : "\"recoverable\":false"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"detail\":\"'Bash' "), std::string::npos) << json;
  }
  EXPECT_NE(userDeclinedError("Bash").find("user declined 'Bash' via prompt"), std::string::npos);
}

}  // namespace
}  // namespace varnell::tools::validate
