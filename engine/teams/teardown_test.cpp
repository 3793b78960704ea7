#include "engine/teams/teardown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/teams/team_config.hpp"

namespace varnell::team {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;
using testing::writeText;

const std::string kLeadSession = "0123456789abcdef01234567";
const std::string kLeaseA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kLeaseB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// A child of the test that waits in pause(); one that ignores SIGTERM only
// ends on SIGKILL. Returns once the child has set up its signals.
pid_t startWaitingChild(bool ignoreTerm) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    ::close(fds[0]);
    if (::write(fds[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char byte;
  while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  return pid;
}

// A child that has exited but has not been reaped yet.
pid_t startExitedChild() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// True once the child is gone: reaped by the code under test.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Stops children that a failing test left behind (never a reaped one, whose
// id may already belong to another process).
class Children {
 public:
  pid_t add(pid_t pid) {
    pids_.push_back(pid);
    return pid;
  }
  ~Children() {
    for (pid_t pid : pids_) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }

 private:
  std::vector<pid_t> pids_;
};

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A repository with one commit and a worktree "<dir>/wt" of it.
struct GitWorktree {
  TempDir dir;
  std::string repo = dir / "repo";
  std::string worktree = dir / "wt";

  GitWorktree() {
    run("git init -q '" + repo + "'");
    run("git -C '" + repo + "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
    run("git -C '" + repo + "' worktree add -q '" + worktree + "'");
  }
};

ProcessMember processMember(pid_t pid, std::string name, std::string lease) {
  return {pid, std::move(name), "", "", kLeadSession, std::move(lease)};
}

// ---- Process teammates -------------------------------------------------------

TEST(TeamTeardown, KillsATeammateThatIgnoresSigtermAndReapsOneThatStops) {
  Children children;
  const pid_t stubborn = children.add(startWaitingChild(true));
  const pid_t polite = children.add(startWaitingChild(false));
  SessionTeamContext context;
  context.processMembers = {processMember(stubborn, "a", kLeaseA),
                            processMember(polite, "b", kLeaseB)};

  teardownTeam(context, StopTiming{4, 5});

  EXPECT_TRUE(context.processMembers.empty());
  EXPECT_TRUE(reaped(stubborn));
  EXPECT_TRUE(reaped(polite));
}

TEST(TeamTeardown, ReapingDropsOnlyEndedTeammates) {
  Children children;
  const pid_t running = children.add(startWaitingChild(false));
  const pid_t endedA = children.add(startExitedChild());
  const pid_t endedB = children.add(startExitedChild());
  SessionTeamContext context;
  context.processMembers = {processMember(endedA, "a", kLeaseA),
                            processMember(running, "r", kLeaseB),
                            processMember(endedB, "b", kLeaseB)};

  EXPECT_EQ(stopMemberProcesses(context), 1u);
  ASSERT_EQ(context.processMembers.size(), 1u);
  EXPECT_EQ(context.processMembers[0].pid, running);
  EXPECT_TRUE(reaped(endedA));
  EXPECT_TRUE(reaped(endedB));

  teardownTeam(context, StopTiming{4, 5});
  EXPECT_TRUE(reaped(running));
}

TEST(TeamTeardown, RemovesTheWorktreeOfAnEndedTeammate) {
  GitWorktree git;
  Children children;
  SessionTeamContext context;
  ProcessMember member = processMember(children.add(startExitedChild()), "a", kLeaseA);
  member.worktreePath = git.worktree;
  member.repositoryPath = git.repo;
  context.processMembers = {member};

  EXPECT_EQ(stopMemberProcesses(context), 0u);
  EXPECT_FALSE(fsys::exists(git.worktree));
}

TEST(GitWorktreeRemove, RemovesAWorktreeAndReportsGitFailures) {
  GitWorktree git;
  EXPECT_TRUE(gitWorktreeRemove(git.worktree, git.repo));
  EXPECT_FALSE(fsys::exists(git.worktree));
  EXPECT_EQ(gitWorktreeRemove(git.worktree, git.repo).error(), Error::WorktreeRemoveFailed);
  EXPECT_EQ(gitWorktreeRemove(git.dir / "not-a-worktree", git.repo).error(),
            Error::WorktreeRemoveFailed);
}

TEST(TeamTeardown, LogsAFailedWorktreeRemovalAndGoesOn) {
  testing::expectInFreshProcess([](testing::Scenario& scenario) {
    const std::string missing = scenario.dir + "/no-worktree";
    SessionTeamContext context;
    ProcessMember member = processMember(startWaitingChild(true), "a", kLeaseA);
    member.worktreePath = missing;
    member.repositoryPath = scenario.dir;
    const pid_t pid = member.pid;
    context.processMembers = {member};
    teardownTeam(context, StopTiming{1, 1});
    scenario.check(context.processMembers.empty(), "the list is emptied");
    scenario.check(reaped(pid), "the teammate is killed and reaped");
    return std::vector<std::string>{"removeWorktree(" + missing + ") failed: WorktreeRemoveFailed"};
  });
}

// ---- The team directory -------------------------------------------------------

class TeamDirectory : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string root_ = dir_.path();
  std::string teams_ = dir_ / "teams";
  std::string alpha_ = dir_ / "teams/alpha";
  std::string precious_ = dir_ / "outside/precious";

  void SetUp() override {
    fsys::create_directories(alpha_ + "/inboxes");
    fsys::create_directories(dir_ / "outside");
    fsys::create_directories(dir_ / "teamsx/alpha");
    writeText(precious_, "keep");
    writeText(alpha_ + "/inboxes/team-lead.json", "[]");
    fsys::create_symlink(dir_ / "outside", alpha_ + "/link");
    fsys::create_symlink(dir_ / "outside", teams_ + "/beta");
  }

  void writeConfig(std::string_view membersJson, std::string_view leadSession = kLeadSession) {
    writeText(alpha_ + "/config.json",
              R"({"name":"alpha","createdAt":0,"leadAgentId":"team-lead@alpha","leadSessionId":")" +
                  std::string(leadSession) + R"(","members":[)" + std::string(membersJson) + "]}");
  }

  SessionTeamContext leadContext() {
    SessionTeamContext context;
    context.teamName = "alpha";
    context.stateRoot = root_;
    context.memberName = "team-lead";
    context.sessionId = kLeadSession;
    context.leaseId = std::string(24, '0');
    context.isLead = true;
    return context;
  }
};

TEST_F(TeamDirectory, DeleteRefusesEverythingButOneTeamDirectory) {
  const std::string refused[] = {
      "",
      teams_,
      teams_ + "/",
      teams_ + "//",
      teams_ + "/.",
      alpha_ + "/..",
      teams_ + "/../outside",
      alpha_ + "/inboxes",
      dir_ / "outside",
      dir_ / "teamsx/alpha",
      "/tmp",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    deleteTeamDir(root_, path);
    EXPECT_TRUE(fsys::exists(alpha_ + "/inboxes/team-lead.json"));
    EXPECT_TRUE(fsys::exists(dir_ / "teamsx/alpha"));
  }
  deleteTeamDir("", alpha_);
  EXPECT_TRUE(fsys::exists(alpha_));
  EXPECT_EQ(testing::readText(precious_), "keep");
}

TEST_F(TeamDirectory, DeleteRemovesTheTreeWithoutFollowingLinks) {
  deleteTeamDir(root_ + "//", alpha_);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(alpha_)));
  deleteTeamDir(root_, teams_ + "/beta");
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(teams_ + "/beta")));
  EXPECT_TRUE(fsys::is_directory(teams_));
  EXPECT_EQ(testing::readText(precious_), "keep");
}

TEST_F(TeamDirectory, UntrackedProcessMembersAreFoundFromTheConfiguration) {
  const std::string processA =
      R"({"agentId":"a@alpha","name":"a","leaseId":")" + kLeaseA + R"(","backendType":"process"})";
  const std::string inProcess = R"({"agentId":"c@alpha","name":"c","leaseId":"x"})";
  const ProcessMember trackedA = processMember(1, "a", kLeaseA);

  struct Case {
    const char* what;
    std::string members;
    std::string leadSession;
    std::vector<ProcessMember> tracked;
    bool untracked;
  };
  const Case cases[] = {
      {"every process member tracked", processA + "," + inProcess, kLeadSession, {trackedA}, false},
      {"only in-process members", inProcess, kLeadSession, {}, false},
      {"process member with nothing tracked", processA, kLeadSession, {}, true},
      {"tracked under another lease",
       processA,
       kLeadSession,
       {processMember(1, "a", kLeaseB)},
       true},
      {"another lead wrote the file", processA, std::string(24, 'f'), {trackedA}, true},
      {"process member without a lease",
       R"({"agentId":"a@alpha","name":"a","backendType":"process"})",
       kLeadSession,
       {trackedA},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.members, c.leadSession);
    SessionTeamContext context = leadContext();
    context.processMembers = c.tracked;
    EXPECT_EQ(hasUntrackedProcessMembers(context), c.untracked);
    context.isLead = false;
    EXPECT_FALSE(hasUntrackedProcessMembers(context));
  }

  fsys::remove(alpha_ + "/config.json");
  EXPECT_TRUE(hasUntrackedProcessMembers(leadContext()));
}

TEST_F(TeamDirectory, TeardownDeletesTheDirectoryOnlyForALeadThatTracksEveryone) {
  Children children;
  writeConfig(R"({"agentId":"a@alpha","name":"a","leaseId":")" + kLeaseA +
              R"(","backendType":"process"})");

  SessionTeamContext teammate = leadContext();
  teammate.isLead = false;
  teardownTeam(teammate);
  EXPECT_TRUE(fsys::exists(alpha_));
  EXPECT_TRUE(teammate.teamName.empty());

  SessionTeamContext untracked = leadContext();
  teardownTeam(untracked);
  EXPECT_TRUE(fsys::exists(alpha_));

  SessionTeamContext lead = leadContext();
  lead.processMembers = {processMember(children.add(startExitedChild()), "a", kLeaseA)};
  ASSERT_TRUE(putSpawnRequest(lead.pendingSpawns, "b", "work", std::nullopt, std::nullopt));
  lead.host = std::make_unique<InProcessHost>();
  teardownTeam(lead);
  EXPECT_FALSE(fsys::exists(alpha_));
  EXPECT_EQ(testing::readText(precious_), "keep");
  EXPECT_TRUE(lead.teamName.empty());
  EXPECT_TRUE(lead.processMembers.empty());
  EXPECT_TRUE(lead.pendingSpawns.empty());
  EXPECT_FALSE(lead.host);
}

}  // namespace
}  // namespace varnell::team
