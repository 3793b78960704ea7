#include "engine/permissions/auto_allow.hpp"

#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::permissions {
namespace {

using shell::sandbox::SandboxSettings;

SandboxSettings autoAllowing() {
  SandboxSettings s;
  s.enabled = true;
  s.auto_allow_bash_if_sandboxed = true;
  return s;
}

TEST(SandboxChoice, SettingsLauncherAndExclusions) {
  SandboxSettings s = autoAllowing();
  s.excluded_commands = {"npm", "docker"};
  EXPECT_EQ(sandboxChoice(&s, "make all", false, true), SandboxChoice::sandboxed);
  EXPECT_EQ(sandboxChoice(&s, " \tnpm install", false, true), SandboxChoice::none);
  EXPECT_EQ(sandboxChoice(&s, "npmx install", false, true), SandboxChoice::sandboxed);
  EXPECT_EQ(sandboxChoice(&s, "make", true, true), SandboxChoice::none);
  EXPECT_EQ(sandboxChoice(&s, "make", false, false), SandboxChoice::none);
  s.required = true;
  EXPECT_EQ(sandboxChoice(&s, "make", false, false), SandboxChoice::unavailable);
  s.enabled = false;
  EXPECT_EQ(sandboxChoice(&s, "make", false, true), SandboxChoice::none);
  EXPECT_EQ(sandboxChoice(nullptr, "make", false, true), SandboxChoice::none);
}

TEST(AutoAllowBash, SandboxedCommandsAndTheDisableFlag) {
  SandboxSettings s = autoAllowing();
  const char* install = R"({"command":"npm install"})";
  const char* disabled = R"({"command":"npm install","dangerouslyDisableSandbox":true})";
  const char* quoted = R"({"command":"npm install","dangerouslyDisableSandbox":"true"})";
  EXPECT_TRUE(autoAllowBash(&s, install, true));
  EXPECT_TRUE(autoAllowBash(&s, disabled, true));  // the settings do not honour the flag
  s.allow_disable = true;
  EXPECT_FALSE(autoAllowBash(&s, disabled, true));
  EXPECT_TRUE(autoAllowBash(&s, quoted, true));
  EXPECT_FALSE(autoAllowBash(&s, install, false));  // no launcher
  s.excluded_commands = {"npm"};
  EXPECT_FALSE(autoAllowBash(&s, install, true));
  s.auto_allow_bash_if_sandboxed = false;
  s.excluded_commands.clear();
  EXPECT_FALSE(autoAllowBash(&s, install, true));
  EXPECT_FALSE(autoAllowBash(&s, R"({"cmd":"ls"})", true));
}

TEST(AutoAllowBash, ReadOnlyCommandsAreLogged) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        const bool readOnly = autoAllowBash(nullptr, R"({"command":"ls -la"})", false);
        SandboxSettings s = autoAllowing();
        const bool sandboxed = autoAllowBash(&s, R"({"command":"npm test"})", true);
        ::_exit(readOnly && sandboxed ? 0 : 1);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("bash readonly auto-allow: ls -la\n"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("autoAllowBashIfSandboxed -> allow\n"), std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("DEBUG permission"), std::string::npos) << child.text;
}

TEST(SandboxChoice, LauncherIsBubblewrap) {
  if (!sandboxLauncherPresent()) GTEST_SKIP() << "bwrap is not installed (Debian package bubblewrap)";
  SandboxSettings s = autoAllowing();
  EXPECT_EQ(sandboxChoice(&s, "make", false), SandboxChoice::sandboxed);
}

}  // namespace
}  // namespace varnell::permissions
