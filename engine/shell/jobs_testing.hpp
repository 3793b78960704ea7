// Test support for code that stops background jobs: real child processes
// ("/bin/sleep 60", or a "/bin/sh -c" command line) leading a process group of
// their own, killed and reaped on destruction when the code under test did
// not.
//
// Header only; include it from *_test.cpp files alone.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <sstream>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/shell/jobs.hpp"

namespace varnell::shell::jobs::testing {

// A job id from its twelve characters.
inline JobId makeId(std::string_view text) {
  JobId id{};
  std::copy(text.begin(), text.end(), id.begin());
  return id;
}

// An owner identity of one repeated byte.
inline OwnerIdentity makeOwner(char fill) {
  OwnerIdentity owner;
  owner.fill(fill);
  return owner;
}

// The processes of a process group that still run: listed in /proc, in the
// group, not zombies (an orphan's zombie may never be collected in a
// container).
inline int liveGroupMembers(pid_t group) {
  int live = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: the process may vanish while it is read.
    std::string stat;
    const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    stat.assign(buffer, static_cast<std::size_t>(n));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') ++live;
  }
  ::closedir(proc);
  return live;
}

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

// "/bin/sh -c <command>" leading a process group of its own. Its standard
// output is a pipe the test reads through readLine(); standard input and
// error are /dev/null, so no descriptor of the test leaks into it.
class ShellChild {
 public:
  explicit ShellChild(const std::string& command) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    ::setpgid(pid_, pid_);
  }
  ~ShellChild() {
    if (!reaped()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
    ::close(out_);
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the child writes, without its line feed; what there is
  // when the output ends first.
  std::string readLine() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // True once the child has ended, reaped or not; does not reap it.
  bool ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
      return errno == ECHILD;
    }
    return info.si_pid == pid_;
  }

  // Blocks until the child has ended, leaving it for the code under test to
  // reap.
  void waitEndedWithoutReaping() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
  }

  bool reaped() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
           errno == ECHILD;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace varnell::shell::jobs::testing
