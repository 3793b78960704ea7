#include "engine/base/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/test_support.hpp"

extern char** environ;

namespace varnell::proc {
namespace {

ArgvList makeArgv(std::initializer_list<std::string_view> args) {
  ArgvList list;
  for (std::string_view arg : args) list.appendDupe(arg);
  list.appendNull();
  return list;
}

ArgvList shell(std::string_view script) { return makeArgv({"/bin/sh", "-c", script}); }

// The thread's start failure as (stage, errno).
std::optional<std::pair<int, int>> failure() {
  std::optional<ChildFailure> f = lastChildFailure();
  if (!f) return std::nullopt;
  return std::pair<int, int>(f->stage, static_cast<int>(f->childErrno));
}
std::optional<std::pair<int, int>> execFailure(int err) { return std::pair<int, int>(2, err); }
std::optional<std::pair<int, int>> chdirFailure(int err) { return std::pair<int, int>(1, err); }

// A generous deadline and cap so that a broken runner fails a test instead of
// hanging it.
SpawnOptions defaults() {
  SpawnOptions options;
  options.timeout_ms = 20000;
  options.max_output_bytes = 16u << 20;
  return options;
}

std::string readFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Alive: listed in /proc and not a zombie. Zombies are left out because the
// reaper of orphans in a container may never collect them.
bool processAlive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

int liveMembersOfGroup(pid_t pgid) {
  int members = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X' && pid != ::getpid()) ++members;
  }
  ::closedir(dir);
  return members;
}

// Polls for up to ten seconds: a killed process needs a moment to die.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> pids;
  std::istringstream in{std::string(text)};
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class ProcTest : public ::testing::Test {
 protected:
  // The engine ignores SIGPIPE at start-up; so does this binary.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  testing::TempDir tmp_{"proc_test_"};
  std::filesystem::path dir_{tmp_.path()};
};

TEST_F(ProcTest, DeadlineStopsTheWholeGroupEvenWhenTermIsIgnored) {
  const std::string pidFile = (dir_ / "pids").string();
  // The sleeping grandchild ignores SIGTERM (ignored signals are inherited);
  // the shell traps it and leaves. Only SIGKILL to the group ends the sleep.
  ArgvList argv = shell("trap '' TERM; sleep 30 & trap 'exit 3' TERM; echo $$ $! > " + pidFile +
                        "; wait");
  SpawnOptions options = defaults();
  options.timeout_ms = 500;

  auto result = spawn(argv.view(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Timeout);

  std::string text = readFile(pidFile);
  std::vector<pid_t> pids = pidsIn(text);
  ASSERT_EQ(pids.size(), 2u) << "pid file: " << text;
  // The leader was reaped inside spawn; the grandchild was killed with it.
  EXPECT_EQ(::waitpid(pids[0], nullptr, WNOHANG), -1);
  EXPECT_TRUE(eventually([&] { return !processAlive(pids[1]); }));
  EXPECT_TRUE(eventually([&] { return liveMembersOfGroup(pids[0]) == 0; }));
}

TEST_F(ProcTest, GrandchildHoldingStdoutKeepsCollectionGoing) {
  // The shell exits at once; its background child still writes later.
  {
    ArgvList argv = shell("(sleep 0.2; echo late) & echo early");
    auto result = spawn(argv.view(), defaults());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_bytes, "early\nlate\n");
    EXPECT_TRUE(result->completed);
    EXPECT_EQ(result->exit_code, 0);
  }
  // A grandchild that never lets go: the deadline ends it, and with
  // keep-output-on-timeout the output so far comes back.
  {
    ArgvList argv = shell("sleep 30 & echo $$ $!");
    SpawnOptions options = defaults();
    options.timeout_ms = 300;
    options.keep_output_on_timeout = true;
    auto result = spawn(argv.view(), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->completed);
    std::vector<pid_t> pids = pidsIn(result->stdout_bytes);
    ASSERT_EQ(pids.size(), 2u) << result->stdout_bytes;
    EXPECT_TRUE(eventually([&] { return !processAlive(pids[1]); }));
    EXPECT_TRUE(eventually([&] { return liveMembersOfGroup(pids[0]) == 0; }));
  }
}

TEST_F(ProcTest, StraysLeftInTheGroupAreStoppedAfterANormalExit) {
  ArgvList argv = shell("sleep 30 >/dev/null 2>&1 & echo $!");
  auto result = spawn(argv.view(), defaults());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->completed);
  EXPECT_EQ(result->exit_code, 0);
  std::vector<pid_t> pids = pidsIn(result->stdout_bytes);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !processAlive(pids[0]); }));
}

TEST_F(ProcTest, OutputCapStopsTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"stdout", {"/usr/bin/yes"}},
      {"stderr", {"/bin/sh", "-c", "/usr/bin/yes >&2"}},
      {"both", {"/bin/sh", "-c", "/usr/bin/yes & /usr/bin/yes >&2"}},
  };
  constexpr std::uint64_t kCap = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgvList argv;
    for (const std::string& arg : c.argv) argv.appendDupe(arg);
    argv.appendNull();
    SpawnOptions options = defaults();
    options.max_output_bytes = kCap;
    auto result = spawn(argv.view(), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_GE(result->stdout_bytes.size() + result->stderr_bytes.size(), kCap);
    EXPECT_FALSE(result->completed);
    EXPECT_FALSE(result->timed_out);
  }
}

TEST_F(ProcTest, ExecFailuresComeBackThroughTheStatusPipe) {
  const std::string plainFile = (dir_ / "not-executable").string();
  std::ofstream(plainFile) << "echo never\n";
  ::chmod(plainFile.c_str(), 0644);

  struct Case {
    const char* name;
    std::vector<std::string> argv;  // empty: only the null entry
    int expectedErrno;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/program"}, ENOENT},
      {"no PATH search", {"sh", "-c", "true"}, ENOENT},
      {"not executable", {plainFile}, EACCES},
      {"no first argument", {}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgvList argv;
    for (const std::string& arg : c.argv) argv.appendDupe(arg);
    argv.appendNull();
    auto result = spawn(argv.view(), defaults());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::ChildExecFailed);
    EXPECT_EQ(failure(), execFailure(c.expectedErrno));
  }

  // Taking the record clears it; a later spawn clears it too.
  EXPECT_TRUE(takeLastChildFailure().has_value());
  EXPECT_EQ(failure(), std::nullopt);
  ArgvList missing = makeArgv({"/nonexistent/program"});
  ASSERT_FALSE(spawn(missing.view(), defaults()).has_value());
  ArgvList ok = makeArgv({"/bin/true"});
  ASSERT_TRUE(spawn(ok.view(), defaults()).has_value());
  EXPECT_EQ(failure(), std::nullopt);
}

TEST_F(ProcTest, WorkingDirectoryFailuresAreReportedAsChdir) {
  const std::string file = (dir_ / "file").string();
  std::ofstream(file) << "x";
  std::string longPath(1024, 'a');
  longPath[0] = '/';
  std::string withNul = dir_.string();
  withNul.append("\0/x", 3);
  struct Case {
    const char* name;
    std::string cwd;
    int expectedErrno;
  };
  const Case cases[] = {
      {"missing", (dir_ / "missing").string(), ENOENT},
      {"not a directory", file, ENOTDIR},
      {"1024 bytes", longPath, ENAMETOOLONG},
      {"embedded NUL", withNul, EINVAL},
  };
  ArgvList argv = makeArgv({"/bin/true"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = defaults();
    options.cwd = c.cwd;
    auto result = spawn(argv.view(), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::ChildChdirFailed);
    EXPECT_EQ(failure(), chdirFailure(c.expectedErrno));
  }

  ArgvList pwd = makeArgv({"/bin/pwd"});
  SpawnOptions options = defaults();
  const std::string real = std::filesystem::canonical(dir_).string();
  options.cwd = real;
  auto result = spawn(pwd.view(), options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes, real + "\n");
}

TEST_F(ProcTest, ExitCodes) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", -9},
      {"kill -TERM $$", -15},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    ArgvList argv = shell(script);
    auto result = spawn(argv.view(), defaults());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, expected);
    EXPECT_TRUE(result->completed);
    EXPECT_FALSE(result->timed_out);
  }
}

TEST_F(ProcTest, StandardInputReachesTheChild) {
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ArgvList cat = makeArgv({"/bin/cat"});
  for (std::string_view input : {std::string_view(big), std::string_view("one line\n"),
                                 std::string_view()}) {
    SpawnOptions options = defaults();
    options.stdin_bytes = input;
    auto result = spawn(cat.view(), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->completed);
    EXPECT_EQ(result->stdout_bytes.size(), input.size());
    EXPECT_TRUE(result->stdout_bytes == input);
  }

  // A child that never reads its input still finishes normally.
  ArgvList ignoring = makeArgv({"/bin/true"});
  SpawnOptions options = defaults();
  options.stdin_bytes = std::string_view(big);
  auto result = spawn(ignoring.view(), options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->completed);
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(ProcTest, StandardErrorCapturedOrSentToDevNull) {
  ArgvList argv = shell("echo out; echo err >&2; readlink /proc/$$/fd/2 >&1");
  {
    auto result = spawn(argv.view(), defaults());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stderr_bytes, "err\n");
    EXPECT_TRUE(result->stdout_bytes.starts_with("out\npipe:")) << result->stdout_bytes;
  }
  {
    SpawnOptions options = defaults();
    options.capture_stderr = false;
    auto result = spawn(argv.view(), options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stderr_bytes, "");
    EXPECT_EQ(result->stdout_bytes, "out\n/dev/null\n");
  }
}

TEST_F(ProcTest, EnvironmentIsEmptyUnlessInherited) {
  ArgvList env = makeArgv({"/usr/bin/env"});
  auto bare = spawn(env.view(), defaults());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->stdout_bytes, "");

  SpawnOptions options = defaults();
  options.inherit_env = true;
  auto inherited = spawn(env.view(), options);
  ASSERT_TRUE(inherited.has_value());
  if (environ != nullptr && environ[0] != nullptr) {
    EXPECT_NE(inherited->stdout_bytes.find(environ[0]), std::string::npos);
  }
}

TEST_F(ProcTest, CancellationStopsTheChild) {
  ArgvList argv = shell("echo started; sleep 30");
  int checks = 0;
  SpawnOptions options = defaults();
  options.cancelled = [&checks] { return ++checks >= 3; };
  auto result = spawn(argv.view(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Aborted);

  std::atomic<bool> flag{true};
  auto collected = runCollect(argv.view(), &flag, 20000, {}, 16u << 20, std::nullopt);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error(), Error::Aborted);
}

TEST_F(ProcTest, TimeoutWithoutKeepingOutputIsAnError) {
  ArgvList argv = shell("echo partial; sleep 30");
  SpawnOptions options = defaults();
  options.timeout_ms = 200;
  auto result = spawn(argv.view(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Timeout);
}

TEST_F(ProcTest, RunCollectRunsAndPassesFailuresOn) {
  ArgvList argv = shell("echo hi; echo oops >&2; env; exit 2");
  auto result = runCollect(argv.view(), nullptr, 20000, {}, 16u << 20, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes.substr(0, 3), "hi\n");
  EXPECT_EQ(result->stderr_bytes, "oops\n");
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_TRUE(result->completed);
  // No inherited environment: nothing but what the shell sets itself.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(result->stdout_bytes.find(std::string("HOME=") + home), std::string::npos);
  }

  ArgvList missing = makeArgv({"/nonexistent/program"});
  auto failed = runCollect(missing.view(), nullptr, 20000, {}, 16u << 20, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::ChildExecFailed);
  EXPECT_EQ(failure(), execFailure(ENOENT));

  ArgvList slow = shell("sleep 30");
  auto timedOut = runCollect(slow.view(), nullptr, 200, {}, 16u << 20, std::nullopt);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error(), Error::Timeout);

  auto badDir = runCollect(argv.view(), nullptr, 20000, {}, 16u << 20,
                           std::string_view("/nonexistent/dir"));
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error(), Error::ChildChdirFailed);
}

TEST_F(ProcTest, ConcurrentSpawnsKeepTheirPipesApart) {
  const int before = openDescriptorCount();
  constexpr int kThreads = 4;
  constexpr int kRuns = 5;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        ArgvList cat = makeArgv({"/bin/cat"});
        for (int run = 0; run < kRuns; ++run) {
          std::string input(20000 + t * 1000 + run, static_cast<char>('A' + t));
          SpawnOptions options = defaults();
          options.stdin_bytes = input;
          auto result = spawn(cat.view(), options);
          if (!result || !result->completed || result->stdout_bytes != input) {
            failures[static_cast<std::size_t>(t)] += "run " + std::to_string(run) + " failed; ";
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  // Failures close what they opened too.
  ArgvList missing = makeArgv({"/nonexistent/program"});
  EXPECT_FALSE(spawn(missing.view(), defaults()).has_value());
  ArgvList slow = shell("sleep 30");
  SpawnOptions options = defaults();
  options.timeout_ms = 100;
  options.stdin_bytes = "x";
  EXPECT_FALSE(spawn(slow.view(), options).has_value());
  EXPECT_EQ(openDescriptorCount(), before);
}

// Runs `body` with the listed standard descriptors closed, restoring them
// afterwards; assertions belong after the call.
template <typename Body>
void withClosedDescriptors(std::initializer_list<int> fds, Body body) {
  std::vector<std::pair<int, int>> saved;
  for (int fd : fds) {
    saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    ::close(fd);
  }
  body();
  for (auto [fd, copy] : saved) {
    ::dup2(copy, fd);
    ::close(copy);
  }
}

TEST_F(ProcTest, LowDescriptorsInTheEngineDoNotLeakOrClobber) {
  std::optional<PipeEnds> status;
  int fd0AfterStatusPipe = 0;
  std::expected<SpawnResult, Error> echoed = std::unexpected(Error::None);
  std::expected<SpawnResult, Error> catted = std::unexpected(Error::None);
  std::expected<SpawnResult, Error> probed = std::unexpected(Error::None);

  withClosedDescriptors({0}, [&] {
    status = openStatusPipe();
    fd0AfterStatusPipe = ::fcntl(0, F_GETFD);

    SpawnOptions withInput = defaults();
    withInput.stdin_bytes = "abc";
    ArgvList cat = makeArgv({"/bin/cat"});
    catted = spawn(cat.view(), withInput);

    // Standard error to "/dev/null" lands on descriptor 0 in the child; it
    // must not stay there as the child's standard input, which is a
    // read-only "/dev/null" of its own.
    SpawnOptions quiet = defaults();
    quiet.capture_stderr = false;
    ArgvList probe = shell(
        "readlink /proc/$$/fd/0; grep ^flags /proc/$$/fdinfo/0 | cut -c 14-; "
        "readlink /proc/$$/fd/2");
    probed = spawn(probe.view(), quiet);
  });
  withClosedDescriptors({0, 1}, [&] {
    // The standard-output pipe's write end sits at 1 in the parent.
    ArgvList echo = makeArgv({"/bin/echo", "hi"});
    echoed = spawn(echo.view(), defaults());
  });

  ASSERT_TRUE(status.has_value());
  EXPECT_GE(status->read, 3);
  EXPECT_GE(status->write, 3);
  EXPECT_EQ(::fcntl(status->read, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(status->write, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fd0AfterStatusPipe, -1);
  ::close(status->read);
  ::close(status->write);

  ASSERT_TRUE(catted.has_value());
  EXPECT_EQ(catted->stdout_bytes, "abc");
  ASSERT_TRUE(probed.has_value());
  // Access mode 0 (read-only) in the last octal digit of the flags.
  EXPECT_EQ(probed->stdout_bytes, "/dev/null\n0\n/dev/null\n");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->stdout_bytes, "hi\n");
}

TEST_F(ProcTest, KillGroupAndReapEscalatesAndReaps) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  killGroupAndReap(pid);
  // Reaped already: a second wait fails, and says so rather than
  // reporting status 0.
  EXPECT_EQ(reap(pid), std::nullopt);
}

TEST_F(ProcTest, KillProcessGroupStopsTheGroupWithoutReaping) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // SIGTERM is ignored by now
  ::close(ready[0]);
  ::close(ready[1]);
  killProcessGroup(pid);
  siginfo_t info{};
  // Ended by SIGKILL and still there to be reaped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, pid);
  EXPECT_EQ(info.si_status, SIGKILL);
  ASSERT_TRUE(reap(pid).has_value());
}

// What the program finds at its start, whatever the engine left around:
// standard input from "/dev/null" when none is given, descriptors 0 to 2
// only, an empty signal mask and no ignored signal.
TEST_F(ProcTest, ChildStartsClean) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {}, previousInt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previousInt);
  // The C library's own two real-time signals, ignored as a parent may have
  // left them: only the kernel call can set them.
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  const KernelAction ignoreReserved{SIG_IGN, 0, nullptr, 0};
  KernelAction previousReserved[2]{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::syscall(SYS_rt_sigaction, 32 + i, &ignoreReserved, &previousReserved[i],
                        sizeof ignoreReserved.mask),
              0);
  }

  ArgvList argv = shell(
      "readlink /proc/$$/fd/0; cat; ls /proc/$$/fd | tr '\\n' ' '; echo; "
      "grep -E '^Sig(Blk|Ign)' /proc/$$/status");
  auto result = spawn(argv.view(), defaults());

  for (int i = 0; i < 2; ++i) {
    ::syscall(SYS_rt_sigaction, 32 + i, &previousReserved[i], nullptr, sizeof ignoreReserved.mask);
  }
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes,
            "/dev/null\n0 1 2 \nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcEnvironTest, CopyEnvironKeepsEveryEntryInOrder) {
  std::vector<std::string> expected;
  for (char** entry = environ; *entry != nullptr; ++entry) expected.emplace_back(*entry);
  EXPECT_EQ(copyEnviron(), expected);
}

TEST(ProcPreviewTest, JoinsArgumentsWithinTheBuffer) {
  char buffer[kPreviewBytes];
  auto preview = [&](const std::vector<std::string>& args, bool nullInMiddle = false) {
    ArgvList list;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (nullInMiddle && i == 2) list.appendNull();
      list.appendDupe(args[i]);
    }
    list.appendNull();
    return std::string(formatArgvPreview(buffer, list.view()));
  };

  const std::vector<std::string> ten = {"a0", "a1", "a2", "a3", "a4",
                                        "a5", "a6", "a7", "a8", "a9"};
  EXPECT_EQ(preview(ten), "a0 a1 a2 a3 a4 a5 a6 a7 ...");
  EXPECT_EQ(preview({ten.begin(), ten.begin() + 8}), "a0 a1 a2 a3 a4 a5 a6 a7");
  EXPECT_EQ(preview({ten.begin(), ten.begin() + 9}), "a0 a1 a2 a3 a4 a5 a6 a7 ...");
  EXPECT_EQ(preview({"git", "status", "--porcelain"}), "git status --porcelain");
  EXPECT_EQ(preview({"git", "log", "stop", "here"}, true), "git log");
  EXPECT_EQ(preview({}), "");

  // An argument that would not fit with its space ends the preview there.
  const std::string x1000(1000, 'x');
  EXPECT_EQ(preview({x1000, std::string(23, 'y'), "z"}), x1000 + " " + std::string(23, 'y'));
  EXPECT_EQ(preview({x1000, std::string(24, 'y'), "z"}), x1000);
  EXPECT_EQ(preview({std::string(1025, 'x')}), "");

  // " ..." only when the text is at most 1019 bytes at the eighth argument.
  std::vector<std::string> nine(9, "b");
  nine[0] = std::string(1005, 'x');  // 1005 + 7 * 2 = 1019 bytes
  EXPECT_EQ(preview(nine).size(), 1023u);
  EXPECT_TRUE(preview(nine).ends_with("b ..."));
  nine[0] = std::string(1006, 'x');  // 1020 bytes
  EXPECT_EQ(preview(nine).size(), 1020u);
  EXPECT_TRUE(preview(nine).ends_with(" b"));
}

}  // namespace
}  // namespace varnell::proc
