// Sandboxed command lines run through the real bubblewrap and /bin/sh.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/proc.hpp"
#include "engine/base/test_support.hpp"
#include "engine/shell/sandbox.hpp"

namespace varnell::shell::sandbox {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Outcome runLine(const std::string& line, const std::string& cwd) {
  const std::array<const char*, 4> argv = {"/bin/sh", "-c", line.c_str(), nullptr};
  proc::SpawnOptions options;
  options.timeout_ms = 30000;
  options.max_output_bytes = 1 << 20;
  options.cwd = cwd;
  options.inherit_env = true;
  auto result = proc::spawn(argv, options);
  if (!result) return {};
  return {result->exit_code, result->stdout_bytes, result->stderr_bytes};
}

// Why real bubblewrap cannot run here, or empty when it can.
std::string bubblewrapBlocker() {
  const auto bwrap = bubblewrapProgram();
  if (!bwrap) return "bubblewrap is not installed";
  const std::string probe = std::string(*bwrap) + " --ro-bind / / --dev /dev --proc /proc "
                            "--unshare-pid true";
  const Outcome run = runLine(probe, "/");
  if (run.exitCode != 0) {
    return "bubblewrap cannot create its namespaces here (user namespaces off?): " + run.err;
  }
  return {};
}

class SandboxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string blocker = bubblewrapBlocker();
    if (!blocker.empty()) GTEST_SKIP() << blocker;
    settings_.enabled = true;
    options_.cwd = cwd_.path();
    options_.settings = &settings_;
  }

  Outcome sandboxed(std::string_view command) {
    WrappedCommand wrapped = wrapCommand(command, options_);
    EXPECT_EQ(wrapped.error, Error::None);
    EXPECT_EQ(wrapped.sandboxed, 1);
    return runLine(wrapped.command_line, cwd_.path());
  }

  TempDir cwd_;
  SandboxSettings settings_;
  SandboxOptions options_;
};

TEST_F(SandboxRun, WritesOnlyBelowTheWorkingDirectory) {
  const Outcome touch = sandboxed("touch ./x && echo 'it'\\''s done'");
  EXPECT_EQ(touch.exitCode, 0) << touch.err;
  EXPECT_EQ(touch.out, "it's done\n");
  EXPECT_EQ(::access((cwd_ / "x").c_str(), F_OK), 0);

  const char* home = std::getenv("HOME");
  const std::string homeDir = home != nullptr && *home == '/' ? home : "/root";
  const std::string probe = homeDir + "/.sandbox-write-probe";
  EXPECT_NE(sandboxed("touch '" + probe + "'").exitCode, 0);
  EXPECT_NE(::access(probe.c_str(), F_OK), 0);
  EXPECT_NE(sandboxed("echo x > /etc/sandbox-write-probe").exitCode, 0);
  EXPECT_NE(::access("/etc/sandbox-write-probe", F_OK), 0);
}

TEST_F(SandboxRun, HidesDeniedFilesAndKeepsDeniedWritesReadOnly) {
  writeText(cwd_ / "secret", "token");
  writeText(cwd_ / "locked", "old");
  settings_.deny_read = {"secret"};
  settings_.deny_write = {"locked"};
  // The file is covered by /dev/null on a nodev mount: reading gives nothing.
  const Outcome hidden = sandboxed("cat secret; echo end");
  EXPECT_EQ(hidden.exitCode, 0) << hidden.err;
  EXPECT_EQ(hidden.out, "end\n");
  EXPECT_NE(sandboxed("echo new > locked").exitCode, 0);
  EXPECT_EQ(varnell::testing::readText(cwd_ / "locked"), "old");
}

TEST_F(SandboxRun, RunsInItsOwnPidNamespaceAndMakesNoOther) {
  const Outcome unshare = sandboxed("unshare -r true");
  EXPECT_NE(unshare.exitCode, 0);
  const Outcome pid = sandboxed("echo $$");
  EXPECT_EQ(pid.exitCode, 0) << pid.err;
  EXPECT_EQ(pid.out, "2\n");  // bwrap's init is 1, the shell is the next
}

TEST_F(SandboxRun, RefusesToStartWithDescriptorNineOpen) {
  WrappedCommand wrapped = wrapCommand("true", options_);
  const Outcome run = runLine("exec 9</dev/null; " + wrapped.command_line, cwd_.path());
  EXPECT_EQ(run.exitCode, 125);
  EXPECT_EQ(run.err, "sandbox: descriptors 8 and 9 are reserved for seccomp delivery\n");
}

// Without bubblewrap a required sandbox refuses the command. The child hides
// the program behind /dev/null in a mount namespace of its own.
TEST_F(SandboxRun, RequiredWithoutBubblewrapIsUnavailable) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    for (const char* path : {"/usr/bin/bwrap", "/bin/bwrap"}) {
      if (::access(path, F_OK) == 0 &&
          ::mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(77);
      }
    }
    SandboxSettings settings;
    settings.enabled = true;
    SandboxOptions options;
    options.settings = &settings;
    if (wrapCommand("ls", options).sandboxed != 0) ::_exit(1);
    settings.required = true;
    ::_exit(wrapCommand("ls", options).error == Error::SandboxUnavailable ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot hide bubblewrap in a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varnell::shell::sandbox
