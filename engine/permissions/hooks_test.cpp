#include "engine/permissions/hooks.hpp"

#include <gtest/gtest.h>

#include "engine/base/clock.hpp"

#include <string>
#include <thread>
#include <vector>

namespace varnell::hooks {
namespace {

using core::shell::ShellKind;

std::vector<std::string> entries(const proc::ArgvList& argv) {
  std::vector<std::string> out;
  for (const char* arg : argv.view()) out.push_back(arg == nullptr ? "<null>" : arg);
  return out;
}

TEST(ShellWrapping, PreambleAndArgumentsPerKind) {
  EXPECT_EQ(wrapCommandForShell(ShellKind::sh, "echo hi"), "echo hi");
  EXPECT_EQ(wrapCommandForShell(ShellKind::cmd, "dir"), "chcp 65001>nul & dir");
  EXPECT_EQ(wrapCommandForShell(ShellKind::bash, "ls"),
            "export PATH=\"/mingw64/bin:/usr/bin:$PATH\"; ls");
  EXPECT_EQ(wrapCommandForShell(ShellKind::powershell, "ls"),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
            "$OutputEncoding=[System.Text.Encoding]::UTF8; ls");
  EXPECT_EQ(entries(shellArgv("/bin/sh", ShellKind::sh, "x")),
            (std::vector<std::string>{"/bin/sh", "-c", "x", "<null>"}));
  EXPECT_EQ(entries(shellArgv("cmd.exe", ShellKind::cmd, "x")),
            (std::vector<std::string>{"cmd.exe", "/c", "x", "<null>"}));
  EXPECT_EQ(entries(shellArgv("pwsh", ShellKind::powershell, "x")),
            (std::vector<std::string>{"pwsh", "-NoProfile", "-NonInteractive", "-Command", "x",
                                      "<null>"}));
  EXPECT_EQ(core::shell::platformShell().path, "/bin/sh");
  EXPECT_EQ(core::shell::platformShell().kind, ShellKind::sh);
}

TEST(SpawnShellCommand, RunsThroughThePlatformShell) {
  auto ran = spawnShellCommand("echo \"[$HOME]\"; cat; echo err >&2; exit 5", nullptr, 20000, {},
                               1 << 20, std::nullopt);
  ASSERT_TRUE(ran) << errorName(ran.error());
  EXPECT_EQ(ran->stdout_bytes, "[]\n");  // an empty environment, "/dev/null" as input
  EXPECT_EQ(ran->stderr_bytes, "err\n");
  EXPECT_EQ(ran->exit_code, 5);
  EXPECT_TRUE(ran->completed);

  auto signalled = spawnShellCommand("kill -SEGV $$", nullptr, 20000, {}, 1 << 20, std::nullopt);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->exit_code, -11);

  auto capped = spawnShellCommand("yes", nullptr, 20000, {}, 4096, std::nullopt);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->completed);

  EXPECT_EQ(spawnShellCommand("sleep 30", nullptr, 200, {}, 4096, std::nullopt).error(),
            Error::Timeout);
  EXPECT_EQ(spawnShellCommand("true", nullptr, 20000, {}, 4096, std::string_view("/nonexistent"))
                .error(),
            Error::ChildChdirFailed);

  std::atomic<std::uint8_t> cancel{0};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = 1;
  });
  auto aborted = spawnShellCommand("sleep 30", &cancel, 20000, {}, 4096, std::nullopt);
  canceller.join();
  EXPECT_EQ(aborted.error(), Error::Aborted);
}

}  // namespace
}  // namespace varnell::hooks

namespace varnell::hooks {
namespace {

TEST(HookMatcher, NamesAndWildcards) {
  EXPECT_TRUE(matchesTool("  ", "Read"));
  EXPECT_TRUE(matchesTool("*", "Read"));
  EXPECT_TRUE(matchesTool(" Edit | Write ", "Write"));
  EXPECT_TRUE(matchesTool(" Edit | Write ", "Edit"));
  EXPECT_FALSE(matchesTool(" Edit | Write ", "Read"));
  EXPECT_FALSE(matchesTool("Rea", "Read"));
  EXPECT_FALSE(matchesTool("write", "Write"));
}

TEST(HookBudget, SumOfTimeoutsAtLeastFifteenSeconds) {
  const auto budget = [](const std::vector<HookGroup>& groups, std::string_view tool) {
    return budgetDeadline(groups, tool) - static_cast<std::int64_t>(clock::monotonicMillis());
  };
  const std::vector<HookGroup> three = {{"*", {"a", "b", "c"}, {2000, 2000, 2000}}};
  const std::vector<HookGroup> four = {{"*", {"a", "b", "c", "d"}, {10000, 10000, 10000, 10000}}};
  const std::vector<HookGroup> mixed = {{"Write", {"a"}, {20000}}, {"Read", {"b", "c"}, {0}}};
  EXPECT_NEAR(budget(three, "Read"), 15000, 50);
  EXPECT_NEAR(budget(four, "Read"), 40000, 50);
  EXPECT_NEAR(budget(mixed, "Write"), 20000, 50);
  EXPECT_NEAR(budget(mixed, "Read"), 15000, 50);  // 2 x 5000 counted, the floor wins
  EXPECT_NEAR(budget(mixed, ""), 30000, 50);      // no tool: every group counts
  EXPECT_LE(remainingBudget(static_cast<std::int64_t>(clock::monotonicMillis()) + 100, 5000), 100);
  EXPECT_LE(remainingBudget(static_cast<std::int64_t>(clock::monotonicMillis()) - 10, 5000), 0);
}

TEST(RunHookCommand, VerdictFromExitStatusAndOutput) {
  struct Case {
    const char* command;
    bool blocked;
  };
  const Case cases[] = {
      {"exit 2", true},
      {"echo '{\"decision\":\"block\"}'", true},
      {"echo '{\"x\":{\"decision\": \"deny\"}}'", true},
      {"echo '{\"permissionDecision\":\"deny\"}'", true},
      {"echo '{\"permissionDecision\":\"allow\"}'", false},
      {"echo '{\"decision\" :\"block\"}'", false},  // a space before the colon hides it
      {"echo '{\"decision\":true}'", false},
      {"exit 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runHookCommand(c.command, "{}", 5000, nullptr, false).blocked, c.blocked) << c.command;

  const HookVerdict rich = runHookCommand(
      R"(cat >/dev/null; printf '{"updatedInput": {"a":"}{","b":{"c":1}}, "additionalContext":"line\\nnext"}')", "{}",
      5000, nullptr, false);
  EXPECT_EQ(rich.updatedInput, R"({"a":"}{","b":{"c":1}})");
  EXPECT_EQ(rich.additionalContext, "line\nnext");
  EXPECT_FALSE(runHookCommand(R"(echo '{"updatedInput":"x"}')", "{}", 5000, nullptr, false).updatedInput);

  // The payload arrives on standard input.
  const HookVerdict echoed = runHookCommand(
      R"x(read -r p; printf '{"additionalContext":"%s"}' "$p")x", "payload-1", 5000,
      nullptr, false);
  EXPECT_EQ(echoed.additionalContext, "payload-1");

  // Reasons: the "reason" member, else standard error for an exit status 2.
  EXPECT_EQ(runHookCommand("echo ' why ' >&2; exit 2", "{}", 5000, nullptr, true).reason, "why");
  EXPECT_EQ(runHookCommand(R"(echo '{"decision":"block","reason":"r\"q"}')", "{}", 5000, nullptr, true).reason,
            "r\"q");
  EXPECT_FALSE(runHookCommand("echo why >&2; exit 2", "{}", 5000, nullptr, false).reason);
}

TEST(RunHookCommand, TimedOutHooksAreJudgedByTheirOutput) {
  // Stopped by the timeout: the exit status does not count, the printed
  // verdict does.
  EXPECT_FALSE(runHookCommand("trap 'exit 2' TERM; sleep 5 & wait", "{}", 300, nullptr, false).blocked);
  EXPECT_TRUE(runHookCommand(R"(echo '{"decision":"block"}'; sleep 5)", "{}", 300, nullptr, false).blocked);
  EXPECT_FALSE(runHookCommand("/nonexistent/hook", "{}", 1000, nullptr, false).blocked);
}

TEST(HookRunners, PostToolUsePreToolUseAndStop) {
  const std::vector<HookGroup> post = {
      {"Read", {R"(echo '{"additionalContext":"A"}')", R"(echo '{"additionalContext":"B","decision":"block"}')"}, {}},
      {"Write", {R"(echo '{"additionalContext":"C"}')"}, {}},
  };
  EXPECT_EQ(runPostToolUse(post, "Read", "{}", "\"ok\"", nullptr).value(), "A\nB");
  EXPECT_EQ(runPostToolUse(post, "Grep", "{}", "\"ok\"", nullptr).value(), std::nullopt);

  const std::vector<HookGroup> pre = {
      {"*", {R"(echo '{"updatedInput":{"n":1}}')", R"(echo '{"updatedInput":{"n":2}}')"}, {}},
      {"Bash", {"exit 2", R"(echo '{"updatedInput":{"n":3}}')"}, {}},
  };
  const PreToolUseResult read = runPreToolUse(pre, "Read", "{}", nullptr);
  EXPECT_EQ(read.updatedInput, R"({"n":2})");
  EXPECT_FALSE(read.blocked);
  const PreToolUseResult bash = runPreToolUse(pre, "Bash", "{}", nullptr);
  EXPECT_TRUE(bash.blocked);
  EXPECT_EQ(bash.updatedInput, R"({"n":2})");  // the hook after the block never ran

  const std::vector<HookGroup> stop = {
      {"Nothing", {R"(echo '{"decision":"block","reason":"A"}')"}, {}},
      {"", {"exit 0", R"(echo '{"decision":"block","reason":"B"}')", "exit 2"}, {}},
  };
  const StopResult stopped = runStop(stop, "{}", nullptr);
  EXPECT_TRUE(stopped.blocked);
  EXPECT_EQ(stopped.feedback, "A\nB");
  EXPECT_EQ(runLifecycleHooks(post, "PreCompact", "{}"), "A\nB\nC");
}

TEST(HookPayloads, FixedLayouts) {
  EXPECT_EQ(preToolUsePayload("Bash", R"({"command":"ls"})"),
            R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_EQ(postToolUsePayload("Read", "{}", "\"x\""),
            R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{},"tool_response":"x"})");
  EXPECT_EQ(preCompactPayload("post_tool_follow_up_threshold", -3, 42),
            R"({"hook_event_name":"PreCompact","trigger":"post_tool_follow_up_threshold","active_messages":0,"tokens":42})");
  EXPECT_EQ(postCompactPayload("durable_capacity_threshold", "s\"um"),
            R"({"hook_event_name":"PostCompact","trigger":"durable_capacity_threshold","summary":"s\"um"})");
}

}  // namespace
}  // namespace varnell::hooks
