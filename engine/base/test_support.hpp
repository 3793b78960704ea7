// Plumbing shared by the engine's tests: a private folder under /tmp, small
// file helpers, a forked child whose standard error is captured, and log
// scenarios that run in a fresh copy of the test binary.
//
// Header only; include it from *_test.cpp files alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varnell::testing {

// A folder made by mkdtemp under /tmp ("/tmp/<prefix>XXXXXX"), removed with
// everything in it when the object goes. Its path is resolved, so it matches
// paths the code under test builds from it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnell-test-") {
    std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::error_code error;
    path_ = std::filesystem::canonical(pattern, error).string();
    if (error) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // "<path>/<name>".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content with `text`.
inline void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A path of exactly `total` bytes below `base` whose folders all exist.
inline std::string deepPath(const std::string& base, std::size_t total) {
  std::string path = base;
  while (total - path.size() > 250) {
    path += "/" + std::string(200, 'd');
    ::mkdir(path.c_str(), 0700);
  }
  path += "/" + std::string(total - path.size() - 1, 'f');
  return path;
}

// ---------------------------------------------------------------------------
// A child process with its standard error captured.

// An environment variable the child sets before its body runs; a null value
// unsets it.
struct EnvSetting {
  const char* name;
  const char* value;
};

struct ChildStderr {
  std::string text;  // everything the child wrote to standard error
  int status = 0;    // its wait status

  bool exitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `body` in a forked child that first applies `env`, and returns what
// the child wrote to standard error and how it ended. The child exits with
// status 0 once the body returns. Code that reads its environment once per
// process (the logger) is configured afresh this way.
inline ChildStderr captureChildStderr(std::initializer_list<EnvSetting> env,
                                      const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const EnvSetting& setting : env) {
      if (setting.value) {
        ::setenv(setting.name, setting.value, 1);
      } else {
        ::unsetenv(setting.name);
      }
    }
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildStderr child;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    child.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &child.status, 0);
  return child;
}

// ---------------------------------------------------------------------------
// Scenarios that log. The logger reads its configuration once per process and
// a test binary is shared, so these run in a fresh copy of the binary with
// warnings switched on and the log written to a file. A scenario gets a folder
// of its own, notes failed checks, and returns the messages it expects (the
// text after the "[WARN scope] " prefix, in order; an entry ending in "*"
// matches by prefix).

struct Scenario {
  std::string dir;
  std::vector<std::string> problems;
  void check(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
};

// The log's lines without their coloured "[LEVEL scope]" prefix.
inline std::vector<std::string> loggedMessages(const std::string& logText) {
  std::vector<std::string> messages;
  std::istringstream lines(logText);
  std::string line;
  constexpr std::string_view kPrefixEnd = "\x1b[0m ";
  while (std::getline(lines, line)) {
    std::size_t at = line.find(kPrefixEnd);
    messages.push_back(at == std::string::npos ? line : line.substr(at + kPrefixEnd.size()));
  }
  return messages;
}

inline bool messageMatches(const std::string& expected, const std::string& logged) {
  if (!expected.empty() && expected.back() == '*') {
    return logged.starts_with(std::string_view(expected).substr(0, expected.size() - 1));
  }
  return expected == logged;
}

// Runs the scenario in this process and returns 0 when its checks passed and
// the log holds exactly the expected messages; otherwise describes the
// difference on standard error and returns 1.
inline int runScenario(const std::function<std::vector<std::string>(Scenario&)>& body) {
  TempDir logDir;
  TempDir workDir;
  std::string logFile = logDir / "log";
  ::setenv("QUILLMARKS_LOG", "warn", 1);
  ::setenv("QUILLMARKS_LOG_FILE", logFile.c_str(), 1);
  Scenario scenario{workDir.path(), {}};
  std::vector<std::string> expected = body(scenario);
  std::vector<std::string> logged = loggedMessages(readText(logFile));
  bool same = expected.size() == logged.size() &&
              std::equal(expected.begin(), expected.end(), logged.begin(), messageMatches);
  if (same && scenario.problems.empty()) return 0;
  for (const auto& problem : scenario.problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
  for (const auto& line : expected) std::fprintf(stderr, "expected: %s\n", line.c_str());
  for (const auto& line : logged) std::fprintf(stderr, "logged:   %s\n", line.c_str());
  return 1;
}

inline void expectInFreshProcess(const std::function<std::vector<std::string>(Scenario&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(runScenario(body)), ::testing::ExitedWithCode(0), "");
}

}  // namespace varnell::testing
