// The job manager with real jobs under /bin/sh: the spool directory, spawns,
// watches and the reaper, stops, KillShell and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/base/toolchain.hpp"
#include "engine/shell/jobs.hpp"
#include "engine/shell/jobs_testing.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::shell::jobs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::makeId;
using testing::makeOwner;
using varnell::testing::TempDir;
using varnell::testing::readText;
using varnell::testing::writeText;

std::string userDirectory(const std::string& root) {
  return root + "/quillmarks-jobs/" + std::to_string(::getuid());
}

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// True once `predicate` holds, looking every 5 ms for up to `limit`.
template <class Predicate>
bool eventually(Predicate predicate, milliseconds limit = milliseconds(5000)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return predicate();
}

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = JobManager::createIn(tmp_.path());
    ASSERT_TRUE(made) << errorName(made.error());
    manager_ = std::move(*made);
  }

  BackgroundJob spawn(std::string_view command, bool watched = false, char owner = 'a') {
    SpawnRequest request;
    request.command = command;
    request.owner = makeOwner(owner);
    request.background = true;
    request.watched = watched;
    auto job = spawnJob(*manager_, request);
    if (!job) ADD_FAILURE() << errorName(job.error());
    return job ? *job : BackgroundJob{};
  }

  BackgroundJob snapshot(std::string_view id) {
    std::lock_guard lock(manager_->mutex);
    logJobExit(*manager_);
    const BackgroundJob* job = manager_->findById(id);
    return job != nullptr ? *job : BackgroundJob{};
  }

  std::vector<std::string> spoolFiles() { return varnell::testing::listDir(manager_->spoolDirectory()); }

  TempDir tmp_;
  std::unique_ptr<JobManager> manager_;
};

// ---------------------------------------------------------------------------
// The spool directory

TEST(JobSpoolDirectory, MadePrivateBelowASharedFolder) {
  TempDir tmp;
  auto manager = JobManager::createIn(tmp.path());
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->spoolDirectory(), userDirectory(tmp.path()));
  EXPECT_EQ(modeOf(userDirectory(tmp.path())), 0700u);
  EXPECT_EQ(modeOf(tmp / "quillmarks-jobs"), 01777u);  // made here: shared like /tmp

  // A folder someone else made is left as it is; a loose user directory is
  // tightened to 0700.
  TempDir other;
  ASSERT_EQ(::mkdir((other / "quillmarks-jobs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(userDirectory(other.path()).c_str(), 0755), 0);
  ASSERT_TRUE(JobManager::createIn(other.path()));
  EXPECT_EQ(modeOf(other / "quillmarks-jobs"), 0755u);
  EXPECT_EQ(modeOf(userDirectory(other.path())), 0700u);
}

TEST(JobSpoolDirectory, RefusesWhatIsNotTheUsersOwnDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> plant;
  };
  std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& root) {
         const std::string elsewhere = root + "/elsewhere";
         ::mkdir(elsewhere.c_str(), 0700);
         ::mkdir((root + "/quillmarks-jobs").c_str(), 01777);
         ASSERT_EQ(::symlink(elsewhere.c_str(), userDirectory(root).c_str()), 0);
       }},
      {"regular file",
       [](const std::string& root) {
         ::mkdir((root + "/quillmarks-jobs").c_str(), 01777);
         writeText(userDirectory(root), "x");
       }},
  };
  if (::getuid() == 0) {
    cases.push_back({"owned by another user", [](const std::string& root) {
                       ::mkdir((root + "/quillmarks-jobs").c_str(), 01777);
                       ::mkdir(userDirectory(root).c_str(), 0700);
                       ASSERT_EQ(::chown(userDirectory(root).c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.plant(tmp.path());
    auto manager = JobManager::createIn(tmp.path());
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error(), Error::JobSpoolDirectoryUnsafe);
  }
}

TEST(JobSpoolDirectory, EmptyTmpdirMeansTmp) {
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", "", 1);
  auto manager = JobManager::create();
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->spoolDirectory(), userDirectory("/tmp"));
}

// ---------------------------------------------------------------------------
// Spawning

TEST_F(JobManagerTest, JobWritesItsSpoolsAndItsEndIsRecorded) {
  const BackgroundJob job = spawn("echo out; echo err >&2; cat; exit 3");
  ASSERT_EQ(job.idText().size(), 12u);
  EXPECT_EQ(job.idText().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(job.stdoutPath, manager_->spoolDirectory() + "/" + std::string(job.idText()) + ".out");
  EXPECT_EQ(modeOf(job.stdoutPath), 0600u);
  EXPECT_EQ(job.status, JobStatus::running);
  EXPECT_EQ(job.agentOwned, 1);
  ASSERT_TRUE(eventually([&] { return snapshot(job.idText()).status != JobStatus::running; }));
  const BackgroundJob ended = snapshot(job.idText());
  EXPECT_EQ(ended.status, JobStatus::exited);
  EXPECT_EQ(ended.exitCode, 3);
  EXPECT_EQ(readText(job.stdoutPath), "out\n");  // cat read "/dev/null"
  EXPECT_EQ(readText(job.stderrPath), "err\n");
}

TEST_F(JobManagerTest, CommandIsKeptCutAtACharacterWithinTheFirst120Bytes) {
  // 118 ASCII bytes, then a 3-byte character across the 120-byte mark.
  const std::string text = std::string(113, 'x') + "\xE2\x82\xAC" + "tail";
  const std::string command = "echo " + text;
  ASSERT_GT(command.size(), 120u);
  const BackgroundJob job = spawn(command);
  EXPECT_EQ(job.command, command.substr(0, 118));
  ASSERT_TRUE(eventually([&] { return snapshot(job.idText()).status != JobStatus::running; }));
  EXPECT_EQ(readText(job.stdoutPath), text + "\n");  // the whole command ran

  const BackgroundJob invalid = spawn("echo \xff");
  EXPECT_EQ(invalid.command, "echo \xEF\xBF\xBD");
}

TEST_F(JobManagerTest, JobsGetTheRipgrepDirectoryOnPath) {
  const auto& ripgrep = util::toolchain::findRipgrep();
  if (!ripgrep) GTEST_SKIP() << "no ripgrep";
  const std::string directory = ripgrep->path.substr(0, ripgrep->path.rfind('/'));
  const BackgroundJob job = spawn("printf %s \"$PATH\"");
  ASSERT_TRUE(eventually([&] { return snapshot(job.idText()).status != JobStatus::running; }));
  const std::string path = readText(job.stdoutPath);
  EXPECT_TRUE(path.ends_with(":" + directory) || path == directory) << path;
}

TEST(JobEnvironment, RipgrepDirectoryJoinsTheFirstPathEntry) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"HOME=/h", "PATH=/usr/bin", "PATH=/second"}, {"HOME=/h", "PATH=/usr/bin:/rg", "PATH=/second"}},
      {{"PATH="}, {"PATH=/rg"}},
      {{"HOME=/h"}, {"HOME=/h", "PATH=/rg"}},
      {{"Path=/x", "PATHS=/y"}, {"Path=/x", "PATHS=/y", "PATH=/rg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(withDirectoryOnPath(c.in, "/rg"), c.out);
}

TEST(JobSpawn, SpoolPathsOverTheLimitOpenNothing) {
  TempDir base;
  // The user directory fits, its spool paths (17 bytes more) do not.
  const std::string uid = std::to_string(::getuid());
  const std::string root = varnell::testing::deepPath(base.path(), 1024 - 16 - 17 - uid.size() + 1);
  auto manager = JobManager::createIn(root);
  ASSERT_TRUE(manager) << errorName(manager.error());
  ASSERT_LE((*manager)->spoolDirectory().size(), 1024u);
  SpawnRequest request;
  request.command = "true";
  auto job = spawnJob(**manager, request);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), Error::OpenFailed);
  EXPECT_TRUE(varnell::testing::listDir((*manager)->spoolDirectory()).empty());
}

TEST_F(JobManagerTest, CollidingIdsNeverTouchAnotherJobsFiles) {
  const BackgroundJob first = spawn("echo first");
  ASSERT_TRUE(eventually([&] { return snapshot(first.idText()).status != JobStatus::running; }));
  const JobId taken = first.id;
  manager_->newId = [taken]() -> std::expected<JobId, Error> { return taken; };
  SpawnRequest request;
  request.command = "echo second";
  auto again = spawnJob(*manager_, request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::JobIdCollision);
  EXPECT_EQ(readText(first.stdoutPath), "first\n");

  // Files of the id left by someone else in the shared directory: a fresh
  // manager refuses the id and removes only what it created itself.
  auto other = JobManager::createIn(tmp_.path());
  ASSERT_TRUE(other);
  const std::string stray = manager_->spoolDirectory() + "/0123456789ab";
  writeText(stray + ".err", "someone's");
  (*other)->newId = []() -> std::expected<JobId, Error> { return makeId("0123456789ab"); };
  auto collided = spawnJob(**other, request);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), Error::JobIdCollision);
  EXPECT_EQ(readText(stray + ".err"), "someone's");
  EXPECT_NE(::access((stray + ".out").c_str(), F_OK), 0);
  std::lock_guard lock((*other)->mutex);
  EXPECT_TRUE((*other)->jobs.empty());
}

TEST_F(JobManagerTest, MissingWorkingDirectoryIsAChdirFailureLeavingNothing) {
  SpawnRequest request;
  request.command = "true";
  request.workingDirectory = std::string_view("/nonexistent/dir");
  auto job = spawnJob(*manager_, request);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), Error::ChildChdirFailed);
  EXPECT_TRUE(spoolFiles().empty());
  std::lock_guard lock(manager_->mutex);
  EXPECT_TRUE(manager_->jobs.empty());
}

// ---------------------------------------------------------------------------
// Watches and the reaper

TEST_F(JobManagerTest, WatchedJobIsTermedThenKilledAtItsLimit) {
  const std::string marks = tmp_ / "marks";
  const auto spawned = Clock::now();  // the limit counts from a moment after this
  // Keeps running through SIGTERM (noted once) until SIGKILL ends it.
  const BackgroundJob job = spawn(
      "trap 'echo term >> " + marks + "' TERM; echo ready >> " + marks +
          "; while :; do sleep 0.02; done",
      true);
  ASSERT_TRUE(eventually([&] { return readText(marks) == "ready\n"; }));
  constexpr std::uint64_t kLimit = 400;
  ASSERT_TRUE(manager_->startWatch(job.idText(), kLimit));
  ASSERT_TRUE(eventually([&] { return readText(marks).find("term") != std::string::npos; }));
  const auto termed = Clock::now();
  ASSERT_TRUE(eventually([&] { return snapshot(job.idText()).status != JobStatus::running; }));
  const auto killed = Clock::now();
  const BackgroundJob ended = snapshot(job.idText());
  EXPECT_EQ(ended.status, JobStatus::killed);
  EXPECT_EQ(ended.exitCode, -9);
  EXPECT_TRUE(ended.stoppedByTimeLimit);
  EXPECT_FALSE(ended.stopRequested);
  // SIGTERM by the limit plus one reaper step, SIGKILL 200 ms after it (the
  // upper bounds leave room for a loaded machine).
  EXPECT_LT(termed - spawned, milliseconds(kLimit + 250 + 150));
  EXPECT_GE(killed - spawned, milliseconds(kLimit + 200));
  EXPECT_LT(killed - termed, milliseconds(200 + 250 + 150));
}

TEST_F(JobManagerTest, TimedMonitorIsStoppedByTheReaper) {
  SpawnRequest request;
  request.command = "sleep 30";
  request.owner = makeOwner('a');
  request.background = true;
  request.monitor = MonitorSpec{"watch the log", MonitorDelivery{}};
  request.monitor->delivery.expiryLimitMs = 300;
  ASSERT_TRUE(manager_->ensureReaper());
  auto job = spawnJob(*manager_, request);
  ASSERT_TRUE(job);
  ASSERT_TRUE(eventually([&] { return snapshot(job->idText()).status != JobStatus::running; }));
  const BackgroundJob ended = snapshot(job->idText());
  EXPECT_EQ(ended.status, JobStatus::killed);
  EXPECT_TRUE(ended.monitorState.expired);
  EXPECT_EQ(ended.description, "watch the log");
}

TEST_F(JobManagerTest, StartWatchCases) {
  EXPECT_EQ(manager_->startWatch("unknown00000", 100).error(), Error::JobNotFound);
  const BackgroundJob unwatched = spawn("sleep 30");
  EXPECT_EQ(manager_->startWatch(unwatched.idText(), 100).error(), Error::JobUnwatched);
  const BackgroundJob done = spawn("true", true);
  ASSERT_TRUE(eventually([&] { return snapshot(done.idText()).status != JobStatus::running; }));
  ASSERT_TRUE(manager_->startWatch(done.idText(), 100));
  EXPECT_FALSE(snapshot(done.idText()).timeLimitConfigured);  // left alone
}

// ---------------------------------------------------------------------------
// Stopping

TEST_F(JobManagerTest, KillShellStopsOnlyTheCallersJobs) {
  tools::ToolContext context;
  context.jobManager = manager_.get();
  context.ownerIdentity = makeOwner('a');
  tools::ToolOutcome outcome;
  const BackgroundJob running = spawn("sleep 30");
  const std::string args = "{\"job_id\":\"" + std::string(running.idText()) + "\"}";
  const std::string expected =
      "{\"job_id\":\"" + std::string(running.idText()) + "\",\"status\":\"killed\",\"exit_code\":-9}";
  auto first = runKillShell(outcome, context, args);
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_EQ(*first, expected);
  EXPECT_TRUE(snapshot(running.idText()).finalNotice);
  const auto again = Clock::now();
  EXPECT_EQ(*runKillShell(outcome, context, args), expected);
  EXPECT_LT(Clock::now() - again, milliseconds(150));  // no second stop

  const BackgroundJob three = spawn("exit 3");
  ASSERT_TRUE(eventually([&] { return snapshot(three.idText()).status != JobStatus::running; }));
  EXPECT_EQ(*runKillShell(outcome, context, "{\"job_id\":\"" + std::string(three.idText()) + "\"}"),
            "{\"job_id\":\"" + std::string(three.idText()) + "\",\"status\":\"exited\",\"exit_code\":3}");

  const BackgroundJob foreign = spawn("sleep 30", false, 'b');
  const std::string foreignArgs = "{\"job_id\":\"" + std::string(foreign.idText()) + "\"}";
  EXPECT_EQ(runKillShell(outcome, context, foreignArgs).error(), Error::JobNotFound);
  EXPECT_EQ(snapshot(foreign.idText()).status, JobStatus::running);
  EXPECT_EQ(runKillShell(outcome, context, "{}").error(), Error::MissingJobId);
  tools::ToolContext without;
  EXPECT_EQ(runKillShell(outcome, without, args).error(), Error::JobsNotAvailable);
}

TEST_F(JobManagerTest, ConcurrentStopsOfOneJobStopItOnce) {
  const BackgroundJob job = spawn("sleep 30");
  std::vector<std::thread> stoppers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 3; ++i) {
    stoppers.emplace_back([&] {
      if (manager_->killJob(job.idText())) ++succeeded;
    });
  }
  for (std::thread& t : stoppers) t.join();
  EXPECT_EQ(succeeded, 3);
  const BackgroundJob ended = snapshot(job.idText());
  EXPECT_EQ(ended.status, JobStatus::killed);
  EXPECT_EQ(ended.exitCode, -9);
  EXPECT_FALSE(ended.stopRequested);
  EXPECT_EQ(manager_->killJob("unknown00000").error(), Error::JobNotFound);
}

TEST_F(JobManagerTest, ShutdownStopsEveryJobAndRemovesEveryFile) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(spawn("trap '' TERM; sleep 30 & wait", true).processGroup);
  spawn("true");
  ASSERT_EQ(spoolFiles().size(), 8u);
  const auto start = Clock::now();
  manager_->shutdown();
  EXPECT_GE(Clock::now() - start, milliseconds(600));
  for (pid_t pid : pids) EXPECT_EQ(testing::liveGroupMembers(pid), 0) << pid;
  EXPECT_TRUE(spoolFiles().empty());
  manager_->shutdown();  // once is all it does
}

TEST(RemoveSpoolFiles, RetriesOnlyAfterAFailure) {
  TempDir dir;
  BackgroundJob job;
  job.stdoutPath = dir / "a.out";
  job.stderrPath = std::string(1100, 'x');  // too long: counts as not removed
  writeText(job.stdoutPath, "x");
  job.removeSpoolFiles();
  EXPECT_FALSE(job.spoolFilesRemoved);
  EXPECT_NE(::access(job.stdoutPath.c_str(), F_OK), 0);
  job.stderrPath = dir / "a.err";  // already gone counts as removed
  job.removeSpoolFiles();
  EXPECT_TRUE(job.spoolFilesRemoved);
  writeText(job.stdoutPath, "again");
  job.removeSpoolFiles();  // done once: nothing more happens
  EXPECT_EQ(readText(job.stdoutPath), "again");
}

}  // namespace
}  // namespace varnell::shell::jobs
