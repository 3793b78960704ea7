// Test support for code that stops background jobs: a real child process,
// "/bin/sleep 60" leading a process group of its own, killed and reaped on
// destruction when the code under test did not.
//
// Header only; include it from *_test.cpp files alone.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace varnell::shell::jobs::testing {

class SleepingChild {
 public:
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // either side may win; both ask for the same group
  }
  ~SleepingChild() {
    if (!reaped()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child has been reaped (by anyone).
  bool reaped() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
           errno == ECHILD;
  }

  // The signal that ended the child, without reaping it; waits up to about
  // two seconds for it to end; 0 when it did not end by a signal in time.
  int terminatingSignal() const {
    for (int i = 0; i < 200; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
      }
      timespec pause{0, 10000000};
      ::nanosleep(&pause, nullptr);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace varnell::shell::jobs::testing
