#include "app/logging/child_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "engine/base/fs.hpp"

extern char** environ;

namespace logging_testing {
namespace {

constexpr const char* kScenarioVariable = "HARROWBY_LOG_CHILD";
constexpr const char* kDirVariable = "HARROWBY_LOG_CHILD_DIR";
constexpr int kReadyFd = 3;
// Fatal signals go to the program's own handlers in the child.
constexpr std::string_view kSignalsToProgram =
    "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
    "detect_leaks=0";

std::map<std::string, ScenarioFn, std::less<>>& scenarios() {
  static std::map<std::string, ScenarioFn, std::less<>> all;
  return all;
}

std::string withOptions(const char* name, std::string_view extra) {
  const char* current = std::getenv(name);
  std::string value = current != nullptr ? std::string(current) + ":" : std::string();
  return std::string(name) + "=" + value + std::string(extra);
}

}  // namespace

bool registerScenario(std::string_view name, ScenarioFn fn) {
  scenarios().emplace(std::string(name), fn);
  return true;
}

void signalReady() {
  const char byte = 'r';
  (void)::write(kReadyFd, &byte, 1);
}

ChildProcess::ChildProcess(std::string_view scenario, const std::string& dir,
                           const std::vector<std::string>& extraEnvironment) {
  auto exe = varnell::fs::executablePath();
  if (!exe) {
    ADD_FAILURE() << "no path to this test binary";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // Above the descriptors the child is given, so the move to 3 is a real one.
  const int readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  const int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  ::close(fds[1]);

  auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (name == "ASAN_OPTIONS=" || name == "UBSAN_OPTIONS=" || name.starts_with(kScenarioVariable) ||
        name.starts_with(kDirVariable)) {
      return true;
    }
    for (const auto& extra : extraEnvironment) {
      if (extra.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) env.emplace_back(*entry);
  }
  env.push_back(withOptions("ASAN_OPTIONS", kSignalsToProgram));
  env.push_back(withOptions("UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0"));
  env.push_back(std::string(kScenarioVariable) + "=" + std::string(scenario));
  env.push_back(std::string(kDirVariable) + "=" + dir);
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=LoggingChild.Scenario";
  std::vector<char*> argv = {exe->data(), filter.data(), nullptr};
  std::string output = dir + "/child-" + std::string(scenario) + ".out";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, kReadyFd);
  const int spawned = ::posix_spawn(&pid_, exe->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(writeEnd);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    pid_ = -1;
    ::close(readEnd);
    return;
  }
  ready_ = readEnd;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (ready_ >= 0) ::close(ready_);
}

bool ChildProcess::waitReady(std::chrono::milliseconds timeout) {
  if (ready_ < 0) return false;
  pollfd entry{ready_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte = 0;
  return ::read(ready_, &byte, 1) == 1;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace logging_testing

// The child's entry: a test that does nothing unless this binary was started
// as a child, in which case it runs the scenario and ends the process.
TEST(LoggingChild, Scenario) {
  const char* name = std::getenv(logging_testing::kScenarioVariable);
  const char* dir = std::getenv(logging_testing::kDirVariable);
  if (name == nullptr || dir == nullptr) return;
  auto& all = logging_testing::scenarios();
  auto found = all.find(std::string_view(name));
  if (found == all.end()) std::_Exit(97);
  found->second(dir);
  std::_Exit(0);
}
