#include "engine/prompt/environment_section.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::prompt {
namespace {

class EnvironmentSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* shell = std::getenv("SHELL")) savedShell_ = shell;
    ::setenv("SHELL", "/bin/zsh", 1);
  }
  void TearDown() override {
    if (savedShell_) {
      ::setenv("SHELL", savedShell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

  // The one line of the section that starts with `prefix`, without its line
  // feed; empty when there is none.
  static std::string line(const std::string& text, std::string_view prefix) {
    std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + std::string(prefix));
    if (at == std::string::npos) return {};
    if (at != 0) ++at;
    return text.substr(at, text.find('\n', at) - at);
  }
  static std::string gitLine(std::string_view root) {
    return line(writeEnvironmentSection("m", root, true), "  - Is a git repository: ");
  }

  std::optional<std::string> savedShell_;
  testing::TempDir dir_{"envsection"};
};

TEST_F(EnvironmentSectionTest, WholeText) {
  struct utsname info {};
  ASSERT_EQ(::uname(&info), 0);
  const std::string os = std::string(info.sysname) + " " + info.release;
  const std::string text = writeEnvironmentSection("duvide-opus-4-6", dir_.path(), true);
  EXPECT_EQ(text,
            "# Environment\n"
            "You have been invoked in the following environment: \n"
            " - Primary working directory: " + dir_.path() + "\n"
            "  - Is a git repository: false\n"
            " - Platform: " + currentPlatform() + "\n"
            " - Shell: zsh\n"
            " - OS Version: " + os + "\n"
            " - You are powered by the model duvide-opus-4-6.\n"
            " - Assistant knowledge cutoff is May 2025.\n"
            " - Quillmark is a local, single-binary CLI agent for software engineering that runs on "
            "the user's own machine.\n");
#ifdef __linux__
  EXPECT_EQ(currentPlatform(), "linux");
#endif
  const std::string withoutIdentity = writeEnvironmentSection("duvide-opus-4-6", dir_.path(), false);
  EXPECT_EQ(withoutIdentity, text.substr(0, text.find(" - Quillmark is")));
}

TEST_F(EnvironmentSectionTest, ShellNames) {
  struct Case {
    const char* value;  // null: unset
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/local/bin/fish", "fish"}, {"/opt/bash-zsh-wrapper", "zsh"}, {"/bin/bash", "bash"},
      {"/bin/sh", "/bin/sh"},          {"/bin/ZSH", "/bin/ZSH"},          {"", ""},
      {nullptr, "unknown"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("SHELL", c.value, 1);
    } else {
      ::unsetenv("SHELL");
    }
    EXPECT_EQ(line(writeEnvironmentSection("m", "", true), " - Shell: "), " - Shell: " + c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST_F(EnvironmentSectionTest, GitRepositoryProbe) {
  const std::string repo = dir_ / "repo";
  const std::string deep = repo + "/a/b";
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((repo + "/.git").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((repo + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const std::string outside = dir_ / "plain";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);

  const std::string yes = "  - Is a git repository: true";
  const std::string no = "  - Is a git repository: false";
  EXPECT_EQ(gitLine(repo), yes);
  EXPECT_EQ(gitLine(deep), yes);
  EXPECT_EQ(gitLine(deep + "/not-there/either"), yes);  // ancestors are probed
  EXPECT_EQ(gitLine(outside), no);
  EXPECT_EQ(gitLine("relative-name"), no);

  // "/." steps keep naming the repository: within 1050 bytes it is found, one
  // byte beyond it is not looked for at all.
  std::string inside = repo;
  while (inside.size() + 2 <= 1050) inside += "/.";
  if (inside.size() < 1050) inside += "/";
  ASSERT_EQ(inside.size(), 1050u);
  EXPECT_EQ(gitLine(inside), yes);
  EXPECT_EQ(gitLine(inside + "/"), no);
  EXPECT_EQ(gitLine(inside + "/."), no);

  const std::string empty = writeEnvironmentSection("m", "", true);
  EXPECT_NE(empty.find(" - Primary working directory: \n  - Is a git repository: false\n"), std::string::npos);
}

TEST_F(EnvironmentSectionTest, KnowledgeCutoff) {
  struct Case {
    const char* model;
    const char* cutoff;  // null: no line
  };
  const Case cases[] = {
      {"DUVIDE-OPUS-4-7", "January 2026"},
      {"vendor/duvide-opus-4-1-20250805", "January 2025"},
      {"duvide-sonnet-4-6", "August 2025"},
      {"duvide-sonnet-4-5", "January 2025"},
      {"duvide-opus-4-5", "May 2025"},
      {"duvide-haiku-4-5", "February 2025"},
      {"duvide-3-5-sonnet", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = writeEnvironmentSection(c.model, "", false);
    EXPECT_NE(text.find(" - You are powered by the model " + std::string(c.model) + ".\n"), std::string::npos);
    const std::string cutoff = line(text, " - Assistant knowledge cutoff is ");
    EXPECT_EQ(cutoff, c.cutoff ? " - Assistant knowledge cutoff is " + std::string(c.cutoff) + "." : "")
        << c.model;
  }
}

}  // namespace
}  // namespace varnell::prompt
