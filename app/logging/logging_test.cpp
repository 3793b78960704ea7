#include "app/logging/logging.hpp"

#include <gtest/gtest.h>

#include "app/logging/child_testing.hpp"
#include "app/logging/log_testing.hpp"
#include "engine/base/test_support.hpp"

namespace logging {
namespace {

using logging_testing::ChildProcess;
using logging_testing::describeStatus;
using logging_testing::readLines;
using varnell::testing::TempDir;

constexpr std::string_view kSessionHex = "000102030405060708090a0b0c0d0e0f";

void uiStart(const std::string& dir) {
  Options options;
  options.directory = dir + "/logs";
  options.session = freshSessionId().value();
  install(engine::ProcessKind::ui, options);
  if (!installed.load()) std::_Exit(3);
  finish(app::ExitReason::user_quit, deadline(20000));
}

void executionStart(const std::string& dir) {
  auto options = executionOptions(dir + "/logs", kSessionHex);
  if (!options) std::_Exit(3);
  install(engine::ProcessKind::execution, *options);
  if (!installed.load()) std::_Exit(4);
  message(engine::Level::warn, std::string(10000, 'w'));
  finish(13, deadline(20000));
}

const bool registered = logging_testing::registerScenario("ui-start", &uiStart) &&
                        logging_testing::registerScenario("execution-start", &executionStart);

TEST(Logging, TwoUiStartsAppendToOneFileEachFromSeqOne) {
  TempDir dir("logging-");
  std::vector<pid_t> pids;
  for (int run = 0; run < 2; ++run) {
    ChildProcess child("ui-start", dir.path(), {"LC_ALL=", "LC_MESSAGES=de_DE.UTF-8@euro"});
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
    pids.push_back(child.pid());
  }
  auto lines = readLines(dir / "logs/ui.log");
  ASSERT_EQ(lines.size(), 6u);
  for (int run = 0; run < 2; ++run) {
    const auto& header = lines[3 * run];
    EXPECT_EQ(header["event"], "log.header");
    EXPECT_EQ(header["seq"], 1);
    EXPECT_EQ(header["pid"], pids[run]);
    EXPECT_EQ(logging_testing::memberNames(header["fields"]),
              (std::vector<std::string>{"product_version", "build_type", "os", "os_version", "arch",
                                        "ui_language", "webview_version", "varnell_version",
                                        "abi_revision"}));
    EXPECT_EQ(header["fields"]["os"], "linux");
    EXPECT_EQ(header["fields"]["ui_language"], "de-DE");
    EXPECT_TRUE(header["fields"]["webview_version"].is_null());
    EXPECT_TRUE(header["fields"]["abi_revision"].is_null());
    EXPECT_EQ(lines[3 * run + 1]["event"], "app.started");
    EXPECT_EQ(lines[3 * run + 1]["seq"], 2);
    EXPECT_EQ(lines[3 * run + 1]["fields"].dump(), "{}");
    EXPECT_EQ(lines[3 * run + 2]["event"], "app.exited");
    EXPECT_EQ(lines[3 * run + 2]["fields"]["reason"], "user_quit");
    EXPECT_EQ(lines[3 * run + 2]["seq"], 3);
  }
  EXPECT_NE(lines[0]["session"], lines[3]["session"]);
}

TEST(Logging, AnExecutionProcessLogsIntoItsOwnFile) {
  TempDir dir("logging-");
  ChildProcess child("execution-start", dir.path());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  auto lines = readLines(dir / ("logs/execution." + std::to_string(child.pid()) + ".log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["proc"], "execution");
  EXPECT_EQ(lines[0]["session"], kSessionHex);
  EXPECT_EQ(lines[0]["fields"]["varnell_version"], "0.18.0-fork.1");
  EXPECT_EQ(lines[0]["fields"]["abi_revision"], 30);
  EXPECT_TRUE(lines[0]["fields"]["webview_version"].is_null());
  const auto& warned = lines[2];
  EXPECT_EQ(warned["level"], "warn");
  EXPECT_EQ(warned["fields"]["truncated"], true);
  EXPECT_LE(warned["fields"]["message"].get<std::string>().size(), 4096u);
  EXPECT_EQ(lines[3]["fields"]["reason"], "resource_unavailable");
}

TEST(Logging, UiLogDirectory) {
  struct Case {
    Os os;
    std::optional<std::string_view> home;
    std::optional<std::string_view> state;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Os::MacOs, "/Users/a", "/x", "/Users/a/Library/Logs/Harrowby Dev"},
      {Os::Linux, "/home/a", std::nullopt, "/home/a/.local/state/Harrowby Dev"},
      {Os::Linux, "/home/a", "/var/state", "/var/state/Harrowby Dev"},
      {Os::Linux, "/home/a", "relative", "/home/a/.local/state/Harrowby Dev"},
      {Os::Linux, std::nullopt, "/var/state", "/var/state/Harrowby Dev"},
      {Os::Linux, std::nullopt, std::nullopt, std::nullopt},
      {Os::MacOs, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(uiLogDirectory(c.os, c.home, c.state), c.expected);
}

TEST(Logging, ExecutionOptionsNeedAnAbsoluteDirectoryAndA32DigitSession) {
  auto options = executionOptions("/logs", "FFeeddccbbaa99887766554433221100");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->directory, "/logs");
  EXPECT_EQ(options->session[0], 0xff);
  EXPECT_EQ(options->session[15], 0x00);
  EXPECT_TRUE(executionOptions("/" + std::string(4095, 'd'), kSessionHex));
  EXPECT_FALSE(executionOptions("/" + std::string(4096, 'd'), kSessionHex));
  EXPECT_FALSE(executionOptions("logs", kSessionHex));
  EXPECT_FALSE(executionOptions("", kSessionHex));
  EXPECT_FALSE(executionOptions("/logs", kSessionHex.substr(1)));
  EXPECT_FALSE(executionOptions("/logs", "g00102030405060708090a0b0c0d0e0f"));
}

TEST(Logging, OsVersionFromOsRelease) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19.1'", "3.19.1"},
      {"VERSION_ID=\"rolling\"\n", std::nullopt},
      {"VERSION_ID=\"12 beta\"\n", std::nullopt},
      {"NAME=Arch\n", std::nullopt},
      {"VERSION_ID=" + std::string(97, '1'), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(osVersionFromOsRelease(text), expected) << text;
}

}  // namespace
}  // namespace logging
