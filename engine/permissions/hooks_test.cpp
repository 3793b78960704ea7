#include "engine/permissions/hooks.hpp"

#include <gtest/gtest.h>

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
