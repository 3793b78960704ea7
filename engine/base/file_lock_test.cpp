#include "engine/base/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::file_lock {
namespace {

// TempDir, the file helpers and the log scenarios.
using namespace varnell::testing;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sets the file's modification time `ageMs` into the past.
void ageFile(const std::string& path, std::int64_t ageMs) {
  std::int64_t when = clock::wallMillis() - ageMs;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (when % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A lock file left by a holder that died a minute ago.
void writeStaleLock(const std::string& lockPath) {
  writeText(lockPath, "999999 " + std::to_string(clock::wallMillis() - 60000));
}

std::string holderLineOf(pid_t pid) { return std::to_string(pid) + " "; }

// Small profiles so nothing waits long: a single attempt, or many short ones.
constexpr Options kOneAttempt{10000, 1, 1, 0};
constexpr Options kPatient{10000, 1, 2, 100000};
// Every existing lock counts as stale.
constexpr Options kEverythingStale{-1, 1, 1, 0};

// ---------------------------------------------------------------------------

class FileLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileLockTest, LockFileHoldsPidAndTimeUntilReleased) {
  const std::string store = dir_ / "store";
  std::int64_t before = clock::wallMillis();
  auto lock = acquire(store, kDefaultOptions);
  std::int64_t after = clock::wallMillis();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->lockPath(), store + ".lock");

  std::string content = readText(store + ".lock");
  ASSERT_TRUE(content.starts_with(holderLineOf(::getpid()))) << content;
  std::int64_t written = std::stoll(content.substr(content.find(' ') + 1));
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  EXPECT_EQ(content.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((store + ".lock").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  HolderSnapshot holder = readHolder(store + ".lock");
  ASSERT_TRUE(holder.present);
  EXPECT_EQ(holder.contentView(), content);
  EXPECT_EQ(holder.size, content.size());
  EXPECT_EQ(holder.acquiredMillis, written);

  release(*lock);
  EXPECT_EQ(lock->length, 0u);
  EXPECT_FALSE(exists(store + ".lock"));
  release(*lock);  // length 0: nothing happens
  EXPECT_EQ(lock->length, 0u);

  auto again = acquire(store, kOneAttempt);
  ASSERT_TRUE(again.has_value());
  release(*again);
}

TEST_F(FileLockTest, MissingFolderFailsAtOnceWithoutPausing) {
  // A pause of this profile would hold the test for a minute.
  constexpr Options slow{10000, 60000, 60000, 1};
  auto lock = acquire(dir_ / "missing/store", slow);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), Error::NoParentDir);
}

TEST_F(FileLockTest, PathsUpTo990BytesAreAccepted) {
  const std::string longest = deepPath(dir_.path(), 990);
  ASSERT_EQ(longest.size(), 990u);
  auto lock = acquire(longest, kOneAttempt);
  ASSERT_TRUE(lock.has_value());
  release(*lock);

  // The claim name of a stale lock at the longest path still fits.
  writeStaleLock(longest + ".lock");
  auto takenOver = acquire(longest, kOneAttempt);
  ASSERT_TRUE(takenOver.has_value());
  EXPECT_TRUE(readText(longest + ".lock").starts_with(holderLineOf(::getpid())));
  release(*takenOver);

  auto tooLong = acquire(longest + "x", kOneAttempt);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), Error::PathTooLong);

  auto withNul = acquire(dir_ / std::string("st\0re", 5), kOneAttempt);
  ASSERT_FALSE(withNul.has_value());
  EXPECT_EQ(withNul.error(), Error::BadPath);
  EXPECT_EQ(listDir(dir_.path()).size(), 1u);  // only the folder of the long path
}

// Children take the lock in turn and do an unprotected read-modify-write of a
// counter; a marker file created exclusively while inside shows any overlap.
int contend(const std::string& store, int rounds) {
  const std::string counter = store + ".count";
  const std::string inside = store + ".inside";
  for (int round = 0; round < rounds; ++round) {
    auto lock = acquire(store, kPatient);
    if (!lock) return 2;
    int marker = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (marker < 0) return 3;
    ::close(marker);
    int value = std::stoi(readText(counter));
    if (round % 4 == 0) clock::sleepMillis(1);  // let the others queue up
    writeText(counter, std::to_string(value + 1));
    ::unlink(inside.c_str());
    release(*lock);
    if (lock->length != 0) return 4;
  }
  return 0;
}

TEST_F(FileLockTest, ContendingProcessesHoldTheLockOneAtATime) {
  const std::string store = dir_ / "store";
  writeText(store + ".count", "0");
  constexpr int kChildren = 4;
  constexpr int kRounds = 25;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) std::_Exit(contend(store, kRounds));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(readText(store + ".count"), std::to_string(kChildren * kRounds));
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"store.count"});
}

TEST_F(FileLockTest, StaleLockIsTakenOverThroughAClaimThatIsRemovedAfterwards) {
  const std::string store = dir_ / "store";
  writeStaleLock(store + ".lock");
  auto lock = acquire(store, kOneAttempt);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(readText(store + ".lock").starts_with(holderLineOf(::getpid())));
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"store.lock"});
  release(*lock);
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(FileLockTest, FreshClaimMakesOthersBackOffAndStaleClaimsStay) {
  const std::string store = dir_ / "store";
  const std::string lockPath = store + ".lock";
  writeStaleLock(lockPath);
  HolderSnapshot stale = readHolder(lockPath);
  char claim0[kPathBufferSize];
  char claim1[kPathBufferSize];
  ASSERT_GT(claimPath(lockPath, stale, 0, claim0), 0u);
  ASSERT_GT(claimPath(lockPath, stale, 1, claim1), 0u);
  writeText(claim0, "888888 " + std::to_string(clock::wallMillis() - 60000));  // its taker died
  ASSERT_TRUE(createExclusive(claim1));  // a live contender is taking over

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // LockBusy logs, so the attempt that must back off runs in a child.
    auto busy = acquire(store, kOneAttempt);
    std::_Exit(!busy && busy.error() == Error::LockBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(listDir(dir_.path()).size(), 3u);  // nothing new, nothing removed
  EXPECT_EQ(readHolder(lockPath).contentView(), stale.contentView());

  // Once the live contender is gone, claim 1 is free again.
  ASSERT_EQ(::unlink(claim1), 0);
  auto lock = acquire(store, kOneAttempt);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(exists(claim0));
  EXPECT_FALSE(exists(claim1));
  release(*lock);
}

TEST_F(FileLockTest, HolderWhoseLockWasTakenOverLeavesTheNewLockAlone) {
  const std::string store = dir_ / "store";
  const std::string lockPath = store + ".lock";
  auto mine = acquire(store, kDefaultOptions);
  ASSERT_TRUE(mine.has_value());

  // Another process decides our lock is stale and takes it over; it exits
  // still holding it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(acquire(store, kEverythingStale).has_value() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string theirs = readText(lockPath);
  ASSERT_TRUE(theirs.starts_with(holderLineOf(child))) << theirs;

  // Releasing our record logs, so it runs in a child too; the record is a
  // plain copy there.
  pid_t releaser = ::fork();
  ASSERT_GE(releaser, 0);
  if (releaser == 0) {
    release(*mine);
    std::_Exit(mine->length == 0 ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(releaser, &status, 0), releaser);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readText(lockPath), theirs);
}

TEST_F(FileLockTest, ReleaseAfterSomebodyElseRemovedTheFile) {
  const std::string store = dir_ / "store";
  auto lock = acquire(store, kOneAttempt);
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(::unlink((store + ".lock").c_str()), 0);
  release(*lock);
  EXPECT_EQ(lock->length, 0u);
  EXPECT_FALSE(exists(store + ".lock"));
}

TEST_F(FileLockTest, ReadHolderCapsContentAndFallsBackToModificationTime) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t mtimeAgeMs;
    bool readableTime;
  };
  const std::int64_t now = clock::wallMillis();
  const Case cases[] = {
      {"pid and time", "4242 " + std::to_string(now - 5), 60000, true},
      {"negative time", "4242 -17", 0, true},
      {"no space", "4242", 60000, false},
      {"letters after the time", "4242 12ab", 60000, false},
      {"trailing newline", "4242 " + std::to_string(now) + "\n", 60000, false},
      {"plus sign", "4242 +12", 60000, false},
      {"empty", "", 60000, false},
      {"only a space", " ", 60000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "holder";
    writeText(path, c.content);
    ageFile(path, c.mtimeAgeMs);
    HolderSnapshot holder = readHolder(path);
    ASSERT_TRUE(holder.present);
    EXPECT_EQ(holder.contentView(), c.content);
    if (c.readableTime) {
      EXPECT_EQ(holder.acquiredMillis, std::stoll(c.content.substr(5)));
    } else {
      EXPECT_EQ(holder.acquiredMillis, holder.modifiedNanos / 1000000);
      EXPECT_LE(holder.acquiredMillis, now - c.mtimeAgeMs + 1000);
    }
  }

  const std::string big = dir_ / "big";
  writeText(big, std::string(100, '7'));
  HolderSnapshot capped = readHolder(big);
  EXPECT_EQ(capped.size, 100u);
  EXPECT_EQ(capped.contentLength, kSnapshotContentBytes);

  EXPECT_FALSE(readHolder(dir_ / "absent").present);
}

TEST_F(FileLockTest, StaleJudgedByRecordedTimeOrModificationTime) {
  struct Case {
    const char* name;
    std::string content;  // "OLD" and "NOW" stand for times a minute ago and now
    std::int64_t mtimeAgeMs;
    bool takenOver;
  };
  const Case cases[] = {
      {"old time, fresh file", "999999 OLD", 0, true},
      {"fresh time, old file", "999999 NOW", 60000, false},
      {"no time, old file", "999999", 60000, true},
      {"unreadable time, old file", "999999 12ab", 60000, true},
      {"unreadable time, fresh file", "999999 12ab", 0, false},
      {"empty, old file", "", 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir / "store";
    std::string content = c.content;
    if (auto at = content.find("OLD"); at != std::string::npos) {
      content.replace(at, 3, std::to_string(clock::wallMillis() - 60000));
    }
    if (auto at = content.find("NOW"); at != std::string::npos) {
      content.replace(at, 3, std::to_string(clock::wallMillis()));
    }
    writeText(store + ".lock", content);
    ageFile(store + ".lock", c.mtimeAgeMs);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock = acquire(store, kOneAttempt);  // a refusal logs: kept in the child
      if (lock) std::_Exit(10);
      std::_Exit(lock.error() == Error::LockBusy ? 11 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.takenOver ? 10 : 11);
    std::string now = readText(store + ".lock");
    if (c.takenOver) {
      EXPECT_TRUE(now.starts_with(holderLineOf(child))) << now;
    } else {
      EXPECT_EQ(now, content);
    }
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"store.lock"});
  }
}

TEST(FileLockClaimName, HashesTheStaleSnapshot) {
  HolderSnapshot snapshot;
  snapshot.modifiedNanos = 1700000000123456789;
  snapshot.size = 18;
  constexpr std::string_view content = "4242 1700000000123";
  std::copy(content.begin(), content.end(), snapshot.content);
  snapshot.contentLength = content.size();
  char out[kPathBufferSize];
  std::size_t length = claimPath("/x/store.lock", snapshot, 3, out);
  EXPECT_EQ(std::string_view(out, length), "/x/store.lock.claim.aea3c012be9934bb.3");
  EXPECT_EQ(out[length], '\0');

  HolderSnapshot negative;
  negative.modifiedNanos = -7;
  length = claimPath("l", negative, 0, out);
  EXPECT_EQ(std::string_view(out, length), "l.claim.ccef20c78bce8a7f.0");  // hash of "-7|0|"

  EXPECT_EQ(claimPath(std::string(1000, 'p'), negative, 0, out), 0u);
}

TEST(FileLockErrnoName, LinuxNamesWithoutTheLeadingE) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "SUCCESS"},          {ENOENT, "NOENT"},   {EEXIST, "EXIST"},
      {EACCES, "ACCES"},       {ENOTDIR, "NOTDIR"}, {ENAMETOOLONG, "NAMETOOLONG"},
      {EHWPOISON, "HWPOISON"}, {-1, "unnamed"},     {4000, "unnamed"},
  };
  for (const auto& [err, name] : cases) EXPECT_EQ(errnoName(err), name) << err;
}

TEST(FileLockCreateExclusive, CreatesOnceAndLeavesErrno) {
  TempDir dir;
  const std::string path = dir / "claim";
  EXPECT_TRUE(createExclusive(path));
  EXPECT_FALSE(createExclusive(path));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(createExclusive(dir / "missing/claim"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(readText(path).starts_with(holderLineOf(::getpid())));
}

// ---------------------------------------------------------------------------
// Log lines, each scenario in a fresh process.

TEST(FileLockLog, EightStaleClaimsAreNeverTakenOver) {
  expectInFreshProcess([](Scenario& s) {
    const std::string store = s.dir + "/store";
    const std::string lockPath = store + ".lock";
    writeStaleLock(lockPath);
    const std::string staleContent = readText(lockPath);
    HolderSnapshot stale = readHolder(lockPath);
    for (std::uint32_t i = 0; i < kClaimIndexes; ++i) {
      char claim[kPathBufferSize];
      claimPath(lockPath, stale, i, claim);
      writeText(claim, "888888 " + std::to_string(clock::wallMillis() - 60000));
    }
    auto lock = acquire(store, Options{10000, 1, 1, 2});
    s.check(!lock && lock.error() == Error::LockBusy, "LockBusy expected");
    s.check(readText(lockPath) == staleContent, "lock file untouched");
    s.check(listDir(s.dir).size() == 9, "lock and eight claims stay");
    const std::string allStale = "陈旧锁的 8 代认领全部陈旧,放弃接管: " + lockPath;
    return std::vector<std::string>{
        allStale, allStale, allStale,
        "acquire 预算耗尽: path=" + lockPath + " holder_pid=999999 lock_age_ms=6*"};
  });
}

TEST(FileLockLog, ClaimThatCannotBeCreatedIsLoggedWithItsErrno) {
  expectInFreshProcess([](Scenario& s) {
    // The lock's name fits, the claim's name is longer than a name may be.
    const std::string store = s.dir + "/" + std::string(230, 's');
    const std::string lockPath = store + ".lock";
    writeStaleLock(lockPath);
    char claim[kPathBufferSize];
    claimPath(lockPath, readHolder(lockPath), 0, claim);
    auto lock = acquire(store, kOneAttempt);
    s.check(!lock && lock.error() == Error::LockBusy, "LockBusy expected");
    return std::vector<std::string>{
        "认领文件建不出 errno=NAMETOOLONG(36),本轮不接管: " + std::string(claim),
        "acquire 预算耗尽: path=" + lockPath + " holder_pid=999999 lock_age_ms=6*"};
  });
}

TEST(FileLockLog, GiveUpNamesALiveHolderAndReleaseLogsOnlyALostLock) {
  expectInFreshProcess([](Scenario& s) {
    const std::string store = s.dir + "/store";
    const std::string lockPath = store + ".lock";
    auto held = acquire(store, kDefaultOptions);
    s.check(held.has_value(), "first acquire");
    auto busy = acquire(store, Options{10000, 1, 2, 3});
    s.check(!busy && busy.error() == Error::LockBusy, "second acquire is busy");

    // Removed by somebody else: released without a line.
    ::unlink(lockPath.c_str());
    release(*held);

    // Taken over by another process: left alone, with a line.
    auto mine = acquire(store, kDefaultOptions);
    s.check(mine.has_value(), "acquire again");
    pid_t child = ::fork();
    if (child == 0) std::_Exit(acquire(store, kEverythingStale).has_value() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    s.check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "takeover in the child");
    release(*mine);
    s.check(readText(lockPath).starts_with(holderLineOf(child)), "the new holder's lock stays");
    return std::vector<std::string>{
        "acquire 预算耗尽: path=" + lockPath + " holder_pid=" + std::to_string(::getpid()) +
            " lock_age_ms=*",
        "release: lock file was taken over, left to its new holder: " + lockPath};
  });
}

}  // namespace
}  // namespace varnell::file_lock
