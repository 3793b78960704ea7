#include "engine/files/lsp_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/files/lsp_testing.hpp"

namespace varnell::lsp {
namespace {

using varnell::testing::TempDir;

const ServerSpec& row(std::string_view name) {
  for (const ServerSpec& spec : serverTable()) {
    if (spec.name == name) return spec;
  }
  std::abort();
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class LspPool : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> manager() {
    return std::make_unique<Manager>(std::string(), StopCheck{}, kBaselineWaitMs, kAfterEditWaitMs);
  }
  testing::ScriptedServers servers_;
  TempDir roots_{"lsp-roots-"};
};

TEST_F(LspPool, SharesClientsPerKeyAndStopsThemWithTheManager) {
  servers_.install("pyright-langserver");
  testing::PathScope path(servers_.dir());
  auto pool = manager();
  Client* first = pool->acquire(row("pyright"), roots_ / "a");
  Client* second = pool->acquire(row("pyright"), roots_ / "b");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->pid(), second->pid());
  EXPECT_EQ(pool->acquire(row("pyright"), roots_ / "a"), first);
  const pid_t pids[] = {first->pid(), second->pid()};
  const std::vector<std::string> seen = servers_.received("pyright-langserver");
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].find(R"("rootUri":"file://)" + roots_.path() + "/a\""), std::string::npos) << seen[0];
  pool.reset();
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
}

TEST_F(LspPool, SeventhKeyIsRefusedAndLogged) {
  varnell::testing::expectInFreshProcess([&](varnell::testing::Scenario& s) {
    servers_.install("clangd");
    testing::PathScope path(servers_.dir());
    auto pool = manager();
    for (int i = 0; i < 6; ++i) s.check(pool->acquire(row("clangd"), roots_ / std::to_string(i)) != nullptr, "start");
    s.check(pool->acquire(row("clangd"), roots_ / "7") == nullptr, "seventh refused");
    s.check(pool->acquire(row("clangd"), roots_ / "3") != nullptr, "existing still served");
    return std::vector<std::string>{"client limit reached (6), skipping spawn for clangd"};
  });
}

TEST_F(LspPool, FailedStartsAreNotRetried) {
  testing::PathScope path(servers_.dir());
  auto pool = manager();
  EXPECT_EQ(pool->acquire(row("gopls"), roots_.path()), nullptr);
  servers_.install("gopls");
  EXPECT_EQ(pool->acquire(row("gopls"), roots_.path()), nullptr);
  EXPECT_TRUE(servers_.received("gopls").empty());

  // A server that dies in the handshake is stopped and its key marked.
  servers_.install("rust-analyzer", R"({"on":{"initialize":[[{"exit":3}]]}})");
  EXPECT_EQ(pool->acquire(row("rust-analyzer"), roots_.path()), nullptr);
  EXPECT_EQ(pool->acquire(row("rust-analyzer"), roots_.path()), nullptr);
  EXPECT_EQ(servers_.received("rust-analyzer").size(), 1u);
}

TEST(FindExecutable, SearchesPathInOrderSkippingDirectoriesAndEmptyEntries) {
  TempDir dir("lsp-path-");
  testing::makeDirs(dir / "usr/bin");
  testing::makeDirs(dir / "opt/bin");
  testing::makeDirs(dir / "first/tool");  // a directory named like the command
  for (const char* place : {"usr/bin/tool", "opt/bin/tool", "opt/bin/plain"}) {
    varnell::testing::writeText(dir / place, "#!/bin/sh\n");
    ::chmod((dir / place).c_str(), 0755);
  }
  varnell::testing::writeText(dir / "usr/bin/plain", "not executable");
  {
    testing::PathScope path(dir / "first:" + dir / "usr/bin::" + dir / "opt/bin/");
    EXPECT_EQ(findExecutableOnPath("tool", kLookupPathBytes), dir / "usr/bin/tool");
    EXPECT_EQ(findExecutableOnPath("plain", kLookupPathBytes), dir / "opt/bin/plain");
    EXPECT_EQ(findExecutableOnPath("tool", (dir / "usr/bin/tool").size()), std::nullopt);
    EXPECT_EQ(findExecutableOnPath("", kLookupPathBytes), std::nullopt);
  }
  testing::PathScope unset(std::nullopt);
  EXPECT_EQ(findExecutableOnPath("tool", kLookupPathBytes), std::nullopt);
  EXPECT_EQ(findExecutableOnPath(dir / "opt/bin/tool", kLookupPathBytes), dir / "opt/bin/tool");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(findExecutableOnPath("./opt/bin/tool", kLookupPathBytes), "./opt/bin/tool");
  const std::optional<std::string> relative = absolutePath("src/a.py");
  EXPECT_EQ(relative, dir / "src/a.py");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(AbsolutePath, KeepsAbsolutePathsAsWrittenUpToTheLimit) {
  EXPECT_EQ(absolutePath("/x/../y"), "/x/../y");
  EXPECT_EQ(absolutePath("/" + std::string(1023, 'a')), "/" + std::string(1023, 'a'));
  EXPECT_EQ(absolutePath("/" + std::string(1024, 'a')), std::nullopt);
  EXPECT_EQ(absolutePath(std::string(1030, 'a')), std::nullopt);
}

}  // namespace
}  // namespace varnell::lsp
