#include "engine/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "engine/base/test_support.hpp"

namespace util::log {
namespace {

// Runs `body` in a forked child with the given environment and returns what
// the child wrote to standard error. The logger reads its environment once
// per process, so every configuration needs a fresh process.
std::string captureChildStderr(const char* logSpec, const char* logFile,
                               const std::function<void()>& body) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", logSpec}, {"QUILLMARKS_LOG_FILE", logFile}}, [&body] {
        resetForTest();  // the parent may have configured the logger already
        body();
      });
  EXPECT_TRUE(child.exitedCleanly());
  return child.text;
}

TEST(LogConfig, ParsesItemsAsConfigured) {
  struct Case {
    const char* spec;
    Level defaultLevel;
    std::vector<std::pair<std::string, Level>> filters;
  };
  const Case cases[] = {
      {"", Level::error, {}},
      {"debug", Level::debug, {}},
      {"warn,file_lock:debug ,  spawn:info", Level::warn,
       {{"file_lock", Level::debug}, {"spawn", Level::info}}},
      {"*:info", Level::info, {}},
      {"INFO", Level::error, {}},                 // level names are lower case
      {"fs : debug", Level::error, {}},           // inner spaces stay, so the level is unknown
      {"info,warn", Level::warn, {}},             // a later default wins
      {"agent:bogus,agent:info", Level::error, {{"agent", Level::info}}},
      {"\tstream:debug\t", Level::error, {{"stream", Level::debug}}},
  };
  for (const Case& c : cases) {
    Config config = parseConfig(c.spec);
    EXPECT_EQ(config.defaultLevel, c.defaultLevel) << c.spec;
    ASSERT_EQ(config.filterCount, c.filters.size()) << c.spec;
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(config.filters[i].scope, c.filters[i].first) << c.spec;
      EXPECT_EQ(config.filters[i].level, c.filters[i].second) << c.spec;
    }
  }
}

TEST(LogConfig, FirstFilterOfAScopeWinsAndSixteenIsTheLimit) {
  Config repeated = parseConfig("agent:debug,agent:error");
  EXPECT_EQ(repeated.filterCount, 2u);
  EXPECT_EQ(repeated.threshold("agent"), Level::debug);
  EXPECT_EQ(repeated.threshold("other"), Level::error);

  std::string spec;
  for (int i = 0; i < 16; ++i) spec += "s" + std::to_string(i) + ":info,";
  spec += "s16:debug,debug";  // both ignored: sixteen filters are stored already
  Config full = parseConfig(spec);
  EXPECT_EQ(full.filterCount, kMaxFilters);
  EXPECT_EQ(full.defaultLevel, Level::error);
  EXPECT_EQ(full.threshold("s15"), Level::info);
  EXPECT_EQ(full.threshold("s16"), Level::error);
}

TEST(LogPrefix, WritesColourTagScopeAndRequestId) {
  char buf[128];
  auto n = formatPrefix(buf, levelColour(Level::info), levelTag(Level::info), "log");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "\x1b[36m[INFO log]\x1b[0m ");
  n = formatPrefixWithRequest(buf, levelColour(Level::warn), levelTag(Level::warn), "stream",
                              "0123abcd0001");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "\x1b[33m[WARN stream req=0123abcd0001]\x1b[0m ");
  char tiny[8];
  EXPECT_FALSE(formatPrefix(tiny, levelColour(Level::info), "INFO", "log"));
}

TEST(LogOutput, UnsetConfigurationWritesOnlyErrors) {
  std::string out = captureChildStderr(nullptr, nullptr, [] {
    info("agent", "hidden");
    warn("agent", "hidden too");
    error("agent", "turn ", 3, " failed: ", -12, ' ' == ' ');
  });
  EXPECT_EQ(out, "\x1b[31m[ERROR agent]\x1b[0m turn 3 failed: -12true\n");
}

TEST(LogOutput, DebugConfigurationStartsWithTheInitialisationLine) {
  std::string out = captureChildStderr("debug", nullptr, [] {
    debug("fs", "first");
    writeWithRequest(Level::warn, "stream", "cafe00000001", "stalled");
  });
  EXPECT_EQ(out,
            "\x1b[36m[INFO log]\x1b[0m logger initialized; default_level=DEBUG\n"
            "\x1b[90m[DEBUG fs]\x1b[0m first\n"
            "\x1b[33m[WARN stream req=cafe00000001]\x1b[0m stalled\n");
}

TEST(LogOutput, OverlongMessageBecomesTheTruncationMarker) {
  std::string out = captureChildStderr(nullptr, nullptr, [] {
    std::string big(kLineBufferSize, 'x');
    error("agent", "head ", big);
    // A message that just fits the buffer but leaves no room for the newline
    // within the 8191-byte line limit is marked too rather than dropped.
    std::string prefix = "\x1b[31m[ERROR agent]\x1b[0m ";
    error("agent", std::string(kLineBufferSize - 1 - prefix.size(), 'y'));
    error("agent", std::string(kLineBufferSize - 2 - prefix.size(), 'z'));
  });
  std::string prefix = "\x1b[31m[ERROR agent]\x1b[0m ";
  std::string expected = prefix + "[msg truncated]\n" + prefix + "[msg truncated]\n" + prefix +
                         std::string(kLineBufferSize - 2 - prefix.size(), 'z') + "\n";
  EXPECT_EQ(out, expected);
}

TEST(LogOutput, LogFileGetsTheSameBytesAndAnUnwritableFileIsIgnored) {
  varnell::testing::TempDir dir("logtest");
  std::string path = dir / "engine.log";
  std::string out = captureChildStderr("warn", path.c_str(), [] { warn("fs", "to both"); });
  EXPECT_EQ(out, "\x1b[33m[WARN fs]\x1b[0m to both\n");
  std::string file;
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  file.assign(buf, static_cast<std::size_t>(n > 0 ? n : 0));
  EXPECT_EQ(file, out);  // colours included; no terminal detection

  std::string missing = dir / "no/such/dir/engine.log";
  out = captureChildStderr("warn", missing.c_str(), [] { warn("fs", "stderr only"); });
  EXPECT_EQ(out, "\x1b[33m[WARN fs]\x1b[0m stderr only\n");
}

}  // namespace
}  // namespace util::log
