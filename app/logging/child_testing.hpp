// Child processes for the tests: this test binary started again to run one
// named scenario (a UI or execution process stand-in that logs, faults, or
// waits to be killed), with the sanitizer's own fatal-signal handling off so
// that the program's handlers see the signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace logging_testing {

using ScenarioFn = void (*)(const std::string& dir);

// Registers a scenario under its name; use at namespace scope:
//   const bool registered = logging_testing::registerScenario("name", &fn);
bool registerScenario(std::string_view name, ScenarioFn fn);

// In the child: tells the parent the scenario reached its waiting point.
void signalReady();

class ChildProcess {
 public:
  // Runs `scenario` in a new copy of this binary with `dir` as its folder;
  // its output goes to "<dir>/child-<scenario>.out".
  ChildProcess(std::string_view scenario, const std::string& dir,
               const std::vector<std::string>& extraEnvironment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // True once the child called signalReady.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  void kill(int signal);
  // The wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// "killed by signal N" or "exited with N", for failure messages.
std::string describeStatus(int status);

}  // namespace logging_testing
