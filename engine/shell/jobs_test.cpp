#include "engine/shell/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/shell/jobs_testing.hpp"

namespace varnell::shell::jobs {
namespace {

using testing::ShellChild;
using testing::SleepingChild;
using testing::makeId;
using testing::makeOwner;
using varnell::testing::TempDir;
using varnell::testing::writeText;

TEST(LooksLikeInputPrompt, JudgesOnlyTheLastLineOfTheTail) {
  struct Case {
    std::string content;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Overwrite existing file? (y/n)\n", true},
      {"Apply changes [Y/N]", true},
      {"ok? (YES/NO)", true},
      {"sure [yes/no] ", true},
      {"PASSWORD:", true},
      {"Press Enter to continue", true},
      {"press any key", true},
      {"Continue?", true},
      {"Enter value: ", true},
      {"Enter value:", false},
      {"Proceed with install? ", true},
      {"Proceed with install?", false},
      {"done\n\n\n", false},
      {"Password:\nbuilding...\r\n", false},
      {"Password:\rbuilding", false},
      {" \t \n", false},
      {"", false},
      {": ", true},
      // Only the last 512 bytes count: the prompt further back is never seen.
      {"Password:\n" + std::string(600, 'x'), false},
      {std::string(600, 'x') + "\nName? ", true},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir / ("spool" + std::to_string(i));
    writeText(path, cases[i].content);
    EXPECT_EQ(looksLikeInputPrompt(path), cases[i].expected) << "case " << i;
  }
  EXPECT_FALSE(looksLikeInputPrompt(dir / "missing"));
  // A NUL byte would cut the path short and name another file ("spool0").
  const std::string withNul = dir / "spool0" + std::string(1, '\0') + "x";
  EXPECT_FALSE(looksLikeInputPrompt(withNul));
  EXPECT_EQ(spoolSize(withNul), 0u);
  const std::string deep = varnell::testing::deepPath(dir.path(), 1025);
  writeText(deep, "Password:");
  EXPECT_FALSE(looksLikeInputPrompt(deep));
  const std::string fits = varnell::testing::deepPath(dir.path(), 1024);
  writeText(fits, "Password:");
  EXPECT_TRUE(looksLikeInputPrompt(fits));
  EXPECT_EQ(spoolSize(deep), 0u);
  EXPECT_EQ(spoolSize(fits), 9u);
}

TEST(JobManagerFindById, NeedsExactlyTwelveBytes) {
  JobManager manager;
  BackgroundJob job;
  job.id = makeId("abcdefghijkl");
  const BackgroundJob* first = &manager.add(job);
  job.id = makeId("second000002");
  const BackgroundJob* second = &manager.add(job);
  std::lock_guard lock(manager.mutex);
  EXPECT_EQ(manager.findById("abcdefghijkl"), first);
  EXPECT_EQ(manager.findById("second000002"), second);
  EXPECT_EQ(manager.findById("abcdefghijk"), nullptr);
  EXPECT_EQ(manager.findById("abcdefghijklm"), nullptr);
  EXPECT_EQ(manager.findById("abcdefghijkm"), nullptr);
}

TEST(LogJobExit, RecordsExitCodesAndSignals) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "job:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
    util::log::resetForTest();
    ShellChild exits("exit 3");
    SleepingChild terminated;
    ::kill(terminated.pid(), SIGTERM);
    if (terminated.terminatingSignal() != SIGTERM) std::_Exit(10);
    exits.waitEndedWithoutReaping();

    JobManager manager;
    manager.clock = [] { return std::uint64_t{777}; };
    BackgroundJob job;
    job.id = makeId("exit00000003");
    job.processGroup = exits.pid();
    manager.add(job);
    job.id = makeId("term00000015");
    job.processGroup = terminated.pid();
    manager.add(job);
    job.id = makeId("noprocess000");
    job.processGroup = 0;  // must not reap some other child
    manager.add(job);
    std::lock_guard lock(manager.mutex);
    logJobExit(manager);
    const BackgroundJob* a = manager.findById("exit00000003");
    const BackgroundJob* b = manager.findById("term00000015");
    const BackgroundJob* c = manager.findById("noprocess000");
    if (a->status != JobStatus::exited || a->exitCode != 3 || a->endMs != 777u) std::_Exit(11);
    if (b->status != JobStatus::killed || b->exitCode != -15) std::_Exit(12);
    if (c->status != JobStatus::running || c->exitCode) std::_Exit(13);
    if (!terminated.reaped() || !exits.reaped()) std::_Exit(14);
  });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"bg exit id=exit00000003 code=3 status=exited",
                                      "bg exit id=term00000015 code=-15 status=killed"}));
}

TEST(LogJobExit, StatusThatCannotBeReadIsUnknownNotZero) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "job:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
    util::log::resetForTest();
    // A child that failed, reaped by someone else before the job manager
    // looks: its status is gone for good.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(7);
    int ignored = 0;
    ::waitpid(gone, &ignored, 0);

    JobManager manager;
    BackgroundJob job;
    job.id = makeId("gone00000007");
    job.processGroup = gone;
    manager.add(job);
    std::lock_guard lock(manager.mutex);
    logJobExit(manager);
    const BackgroundJob* ended = manager.findById("gone00000007");
    if (ended->status != JobStatus::exited) std::_Exit(11);
    if (ended->exitCode.has_value()) std::_Exit(12);
    if (!ended->endMs) std::_Exit(13);
    logJobExit(manager);  // recorded once
  });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"bg exit id=gone00000007 code=unknown status=exited"}));
}

class ExpireTimeLimitsTest : public ::testing::Test {
 protected:
  ExpireTimeLimitsTest() {
    manager_.clock = [this] { return now_; };
    manager_.pause = [this](std::uint64_t ms) { pauses_.push_back(ms); };
  }

  BackgroundJob& addJob(std::string_view id, pid_t group, const OwnerIdentity& owner) {
    BackgroundJob job;
    job.id = makeId(id);
    job.owner = owner;
    job.agentOwned = 1;
    job.processGroup = group;
    job.startMs = 1000;
    job.timeLimitMs = 60000;
    job.timeLimitConfigured = true;
    return manager_.add(job);
  }

  JobManager manager_;
  std::uint64_t now_ = 0;
  std::vector<std::uint64_t> pauses_;
  OwnerIdentity owner_ = makeOwner('a');
};

TEST_F(ExpireTimeLimitsTest, TermsThenKillsAndMarksTheOwnersExpiredJobs) {
  SleepingChild mine;
  SleepingChild other;
  BackgroundJob& job = addJob("mine00000001", mine.pid(), owner_);
  BackgroundJob& foreign = addJob("othr00000001", other.pid(), makeOwner('b'));
  now_ = 60999;  // one millisecond before the limit
  manager_.expireTimeLimits(owner_, now_);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(job.status, JobStatus::running);

  now_ = 61000;
  manager_.pause = [&](std::uint64_t ms) {
    pauses_.push_back(ms);
    EXPECT_EQ(mine.terminatingSignal(), SIGTERM);  // the polite stop came first
  };
  manager_.expireTimeLimits(owner_, now_);
  EXPECT_EQ(pauses_, std::vector<std::uint64_t>{200});
  EXPECT_TRUE(mine.reaped());
  EXPECT_EQ(job.status, JobStatus::killed);
  EXPECT_EQ(job.exitCode, -9);
  EXPECT_EQ(job.endMs, 61000u);
  EXPECT_TRUE(job.stoppedByTimeLimit);
  EXPECT_FALSE(job.stopRequested);

  EXPECT_FALSE(other.reaped());
  EXPECT_EQ(foreign.status, JobStatus::running);
  EXPECT_FALSE(foreign.stoppedByTimeLimit);
}

TEST_F(ExpireTimeLimitsTest, ExpiresMonitorsAndSkipsJobsWithoutLimits) {
  SleepingChild monitor;
  BackgroundJob& watch = addJob("watch0000001", monitor.pid(), owner_);
  watch.monitor = true;
  watch.timeLimitConfigured = false;
  watch.monitorState.expiryLimitMs = 600000;
  BackgroundJob& unlimited = addJob("free00000001", 0, owner_);
  unlimited.timeLimitConfigured = false;
  now_ = 601000;
  manager_.expireTimeLimits(owner_, now_);
  EXPECT_TRUE(monitor.reaped());
  EXPECT_EQ(watch.status, JobStatus::killed);
  EXPECT_TRUE(watch.monitorState.ended);
  EXPECT_TRUE(watch.monitorState.expired);
  EXPECT_FALSE(watch.stoppedByTimeLimit);
  EXPECT_EQ(unlimited.status, JobStatus::running);
}

TEST_F(ExpireTimeLimitsTest, NeverSignalsProcessGroupsOfOneOrLess) {
  // Run in a child leading a group of its own: should process group 0 ever be
  // signalled, only that child dies. A negative group would turn into a
  // signal to the single process it names, here a bystander that must live.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    SleepingChild bystander;
    JobManager manager;
    manager.clock = [] { return std::uint64_t{90000}; };
    manager.pause = [](std::uint64_t) {};
    BackgroundJob job;
    job.id = makeId("nogroup00001");
    job.owner = owner_;
    job.timeLimitConfigured = true;
    job.timeLimitMs = 1;
    manager.add(job);
    job.id = makeId("negative0001");
    job.processGroup = -bystander.pid();
    manager.add(job);
    manager.expireTimeLimits(owner_, 90000);
    const std::vector<ExpiredJob> again = {{0, makeId("nogroup00001")},
                                           {-bystander.pid(), makeId("negative0001")}};
    manager.enforceTimeLimits(again);
    reapPid(-bystander.pid());
    reapPid(0);
    std::lock_guard lock(manager.mutex);
    for (std::string_view id : {"nogroup00001", "negative0001"}) {
      const BackgroundJob* stopped = manager.findById(id);
      if (stopped->status != JobStatus::killed || stopped->exitCode != -9) ::_exit(1);
    }
    siginfo_t info{};
    const bool alive = ::waitid(P_PID, static_cast<id_t>(bystander.pid()), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == 0;
    ::_exit(alive ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A job that ignores SIGTERM: the polite stop leaves it running through the
// whole 200 ms pause (the real one), and only the forced stop ends it.
TEST_F(ExpireTimeLimitsTest, JobIgnoringTermIsKilledAfterThePause) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "job:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
    util::log::resetForTest();
    ShellChild stubborn("trap '' TERM; echo ready; exec sleep 30");
    if (stubborn.readLine() != "ready") std::_Exit(10);  // the trap is in place
    JobManager manager;
    manager.clock = [] { return std::uint64_t{5000}; };
    std::vector<std::uint64_t> pauses;
    bool aliveAfterPause = false;
    manager.pause = [&, realPause = manager.pause](std::uint64_t ms) {
      pauses.push_back(ms);
      realPause(ms);
      aliveAfterPause = !stubborn.ended();
    };
    BackgroundJob job;
    job.id = makeId("stubborn0001");
    job.owner = makeOwner('a');
    job.processGroup = stubborn.pid();
    job.startMs = 1000;
    job.timeLimitMs = 4000;
    job.timeLimitConfigured = true;
    const BackgroundJob& added = manager.add(job);
    manager.expireTimeLimits(makeOwner('a'), 5000);
    if (pauses != std::vector<std::uint64_t>{200}) std::_Exit(11);
    if (!aliveAfterPause) std::_Exit(12);
    if (!stubborn.reaped()) std::_Exit(13);
    if (added.status != JobStatus::killed || added.exitCode != -9 || added.endMs != 5000u) {
      std::_Exit(14);
    }
    if (added.stopRequested || !added.stoppedByTimeLimit) std::_Exit(15);
  });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"bg time limit reached id=stubborn0001"}));
}

// The reaper's pass: no owner, every owner's expired jobs, appended to what
// the list already holds; jobs being stopped or already ended are left alone.
TEST(LogLimitReached, WithoutOwnerCollectsEveryOwnersExpiredJobs) {
  JobManager manager;
  auto addJob = [&](std::string_view id, char owner, std::uint64_t limit) -> BackgroundJob& {
    BackgroundJob job;
    job.id = makeId(id);
    job.owner = makeOwner(owner);
    job.startMs = 100;
    job.timeLimitMs = limit;
    job.timeLimitConfigured = true;
    return manager.add(job);
  };
  addJob("ownera000001", 'a', 900);
  addJob("ownerb000001", 'b', 900);
  addJob("notyet000001", 'a', 901);
  addJob("stopping0001", 'b', 0).stopRequested = true;
  addJob("ended0000001", 'b', 0).status = JobStatus::exited;
  std::vector<ExpiredJob> list = {{4242, makeId("earlier00001")}};
  logLimitReached(manager, std::nullopt, 1000, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].processGroup, 4242);
  EXPECT_EQ(list[1].id, makeId("ownera000001"));
  EXPECT_EQ(list[2].id, makeId("ownerb000001"));
  std::lock_guard lock(manager.mutex);
  EXPECT_TRUE(manager.findById("ownerb000001")->stopRequested);
  EXPECT_FALSE(manager.findById("notyet000001")->stopRequested);
}

TEST_F(ExpireTimeLimitsTest, LogsEachStop) {
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG", "job:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [this] {
    util::log::resetForTest();
    addJob("limit0000001", 0, owner_);
    BackgroundJob& watch = addJob("monitor00001", 0, owner_);
    watch.monitor = true;
    watch.monitorState.expiryLimitMs = 5000;
    manager_.expireTimeLimits(owner_, 70000);
    manager_.expireTimeLimits(owner_, 80000);  // nothing is stopped twice
  });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"bg time limit reached id=limit0000001",
                                      "monitor timeout reached id=monitor00001"}));
}

}  // namespace
}  // namespace varnell::shell::jobs
