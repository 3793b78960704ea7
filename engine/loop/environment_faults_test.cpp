#include "engine/loop/environment_faults.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/loop/event_recorder_testing.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::agent {
namespace {

namespace validate = tools::validate;

std::string systemError(std::string_view detail, bool recoverable,
                        validate::ToolErrorCode code = validate::ToolErrorCode::spawn_failed) {
  return validate::toolErrorJsonAlloc(
      {detail, code, validate::ToolErrorCategory::system_error, recoverable});
}

TEST(EnvironmentFault, OnlyUnrecoverableSystemErrorsCount) {
  struct Case {
    const char* what;
    std::string text;
    bool fault;
  };
  const std::vector<Case> cases = {
      {"the tool error writer's form", systemError("no bash on PATH", false), true},
      {"recoverable system error", systemError("busy", true), false},
      {"user error", validate::toolErrorJsonAlloc({"bad path", validate::ToolErrorCode::invalid_args,
                                                   validate::ToolErrorCategory::user_error, false}),
       false},
      {"spaces and tabs after the colon",
       R"({"error":{"category":"system_error","recoverable": 	 false}})", true},
      {"true after blanks", R"({"error":{"category":"system_error","recoverable":  true}})", false},
      {"recoverable missing", R"({"error":{"code":"io_error","category":"system_error"}})", false},
      {"recoverable not a literal", R"({"error":{"category":"system_error","recoverable":"false"}})",
       false},
      {"blank after the error key", R"({"error": {"category":"system_error","recoverable":false}})",
       true},
      {"not the engine's form", R"({"category":"system_error","recoverable":false})", false},
      {"shorter than the head", R"({"error")", false},
      {"a detail cannot forge the flag",
       systemError(R"(x","recoverable":false)", true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isEnvironmentFault(c.text), c.fault) << c.what << ": " << c.text;
  }
}

tools::PendingCall errorCall(std::string name, std::string result, bool isError = true) {
  tools::PendingCall call;
  call.toolName = std::move(name);
  call.resultText = std::move(result);
  call.isError = isError;
  return call;
}

// Pending calls move only: a round is built from them one by one.
template <typename... Calls>
std::vector<tools::PendingCall> round(Calls&&... calls) {
  std::vector<tools::PendingCall> out;
  (out.push_back(std::forward<Calls>(calls)), ...);
  return out;
}

class EnvironmentFaults : public ::testing::Test {
 protected:
  void note(const std::vector<tools::PendingCall>& calls) {
    noteEnvironmentFaults(calls, count, [&](const EnvironmentFault& f) {
      reported.push_back(std::string(f.toolName) + " code=" + std::string(f.code) + " detail=" +
                         std::string(f.detail) + " " + std::to_string(f.count) + "/" +
                         std::to_string(f.limit));
    });
  }

  bool boundary() {
    GateStopContext stop{recorder.sink(), {}, {}, 4, 6,
                         [&](std::string_view reason) { hooks.emplace_back(reason); }};
    return endForEnvironmentFaults(result, count, stop);
  }

  std::uint32_t count = 0;
  std::vector<std::string> reported;
  std::vector<std::string> hooks;
  testing::EventRecorder recorder;
  TurnResult result;
};

TEST_F(EnvironmentFaults, ThirdFaultInALaterRoundEndsTheRunWithToolLoop) {
  note(round(errorCall("Bash", systemError("sandbox broken", false)),
        errorCall("Read", systemError("fine", true)),
        errorCall("Grep", R"({"error":{"category":"system_error","recoverable":false}})"),
        // The same text on a result that is not an error is not a fault.
        errorCall("Echo", systemError("quoted", false), false)));
  EXPECT_EQ(reported, (std::vector<std::string>{"Bash code=spawn_failed detail=sandbox broken 1/3",
                                                "Grep code= detail= 2/3"}));
  EXPECT_FALSE(boundary());
  EXPECT_FALSE(result.finished);
  EXPECT_TRUE(recorder.events.empty());

  note(round(errorCall("Bash", systemError("cwd gone", false,
                                           validate::ToolErrorCode::working_dir_unavailable))));
  EXPECT_EQ(reported.back(), "Bash code=working_dir_unavailable detail=cwd gone 3/3");
  ASSERT_TRUE(boundary());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.error, Error::None);
  EXPECT_EQ(result.outcome.stopReason, StopReason::tool_loop);
  EXPECT_EQ(result.outcome.turns, 4u);
  EXPECT_EQ(result.outcome.toolCalls, 6u);
  EXPECT_FALSE(result.outcome.stallSnapshot);
  EXPECT_EQ(hooks, std::vector<std::string>{"tool_loop"});
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[0].kind, RunEventKind::toolLoop);
  EXPECT_EQ(recorder.events[1].kind, RunEventKind::gateNotice);
  EXPECT_EQ(recorder.events[1].detail, "turn=4 value=6");
  EXPECT_EQ(recorder.events[2].kind, RunEventKind::stop);
  EXPECT_EQ(recorder.events[2].detail, "tool_loop turn=4 calls=6");
}

TEST_F(EnvironmentFaults, ThreeInOneRoundEndAtTheBoundary) {
  const std::string fault = systemError("no executable", false);
  note(round(errorCall("Bash", fault), errorCall("Bash", fault), errorCall("Bash", fault)));
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(boundary());
  EXPECT_EQ(result.outcome.stopReason, StopReason::tool_loop);
}

TEST_F(EnvironmentFaults, TheCountSaturates) {
  count = std::numeric_limits<std::uint32_t>::max();
  note(round(errorCall("Bash", systemError("x", false))));
  EXPECT_EQ(count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace varnell::agent
