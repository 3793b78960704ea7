#include "engine/base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::fs {
namespace {

// TempDir, the file helpers and the log scenarios.
using namespace varnell::testing;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Runs `child` in a forked process and returns its wait status.
int inChild(const std::function<int()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// ---------------------------------------------------------------------------

class FsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FsTest, FileInfoFromFd) {
  const std::string file = dir_ / "file";
  writeText(file, "12345");
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto info = FileInfo::fromFd(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->linkCount, 1u);
  EXPECT_EQ(info->inode, st.st_ino);
  EXPECT_EQ(info->device, st.st_dev);
  EXPECT_EQ(info->uid, st.st_uid);
  EXPECT_EQ(info->mode, static_cast<std::uint16_t>(st.st_mode));
  EXPECT_EQ(info->modifiedNanos, static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_TRUE(info->isRegularFile);
  EXPECT_FALSE(info->isDirectory);

  int dirFd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  auto dirInfo = FileInfo::fromFd(dirFd);
  ::close(dirFd);
  ASSERT_TRUE(dirInfo.has_value());
  EXPECT_TRUE(dirInfo->isDirectory);
  EXPECT_FALSE(dirInfo->isRegularFile);

  auto closed = FileInfo::fromFd(dirFd);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), Error::StatFailed);
}

TEST_F(FsTest, MkdirParentsMakesEveryMissingFolder) {
  const std::string deep = dir_ / "a/b/c";
  ASSERT_TRUE(mkdirParents(deep, 0700, false).has_value());
  for (const char* part : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / part).c_str(), &st), 0) << part;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << part;
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~currentUmask()) << part;
  }
  EXPECT_TRUE(mkdirParents(deep, 0700, false).has_value());  // already there
  EXPECT_TRUE(mkdirParents("", 0700, false).has_value());
  EXPECT_TRUE(mkdirParents(dir_ / "x//y/", 0755, true).has_value());
  EXPECT_TRUE(isDir(dir_ / "x/y"));

  // Up to 1024 bytes; longer paths are refused (and logged, see below).
  const std::string longest = deepPath(dir_.path(), 1024);
  ASSERT_TRUE(mkdirParents(longest, 0700, false).has_value());
  EXPECT_TRUE(isDir(longest));
}

TEST_F(FsTest, MkdirParentsBestEffortSucceedsSilently) {
  writeText(dir_ / "a", "a file");
  EXPECT_TRUE(mkdirParents(dir_ / "a/b/c", 0755, true).has_value());
  EXPECT_TRUE(mkdirParents(dir_ / "a/b", 0755, true).has_value());
  EXPECT_EQ(readText(dir_ / "a"), "a file");
}

TEST_F(FsTest, WriteFileAtomicReplacesTheFileAndLeavesNothingElse) {
  const std::string target = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(target, "old").has_value());
  const std::string bytes("new\0bytes\n", 10);
  ASSERT_TRUE(writeFileAtomic(target, bytes).has_value());
  EXPECT_EQ(readText(target), bytes);
  ASSERT_TRUE(writeFileAtomic(target, "").has_value());
  EXPECT_EQ(readText(target), "");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"state.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());

  auto missing = writeFileAtomic(dir_ / "missing/state.json", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::OpenFailed);
}

TEST_F(FsTest, WriteFileAtomicPathLimitLeavesRoomForTheTemporaryName) {
  // ".tmp.<pid>.<n>" with room for ten digits each: 26 bytes and the NUL.
  const std::string longest = deepPath(dir_.path(), 997);
  ASSERT_TRUE(writeFileAtomic(longest, "fits").has_value());
  EXPECT_EQ(readText(longest), "fits");
  auto tooLong = writeFileAtomic(longest + "x", "no");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error(), Error::PathTooLong);
  auto withNul = writeFileAtomic(dir_ / std::string("a\0b", 3), "no");
  ASSERT_FALSE(withNul.has_value());
  EXPECT_EQ(withNul.error(), Error::BadPath);
}

TEST_F(FsTest, FailedRenameLeavesNoTemporaryFile) {
  const std::string target = dir_ / "state.json";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  writeText(target + "/inside", "kept");
  auto result = writeFileAtomic(target, "replacement");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::RenameFailed);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(readText(target + "/inside"), "kept");
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string target = dir_ / "state.json";
  writeText(target, "old content");
  // A file size limit makes the write fail part-way.
  int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = writeFileAtomic(target, std::string(65536, 'n'));
    return !result && result.error() == Error::WriteFailed ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readText(target), "old content");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(FsTest, WriterKilledMidWriteLeavesTheOldFile) {
  const std::string target = dir_ / "state.json";
  writeText(target, "old content");
  int status = inChild([&] {
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);  // SIGXFSZ ends the writer mid-write
    writeFileAtomic(target, std::string(65536, 'n'));
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(readText(target), "old content");

  // The dead writer's temporary file stays under its own name and is no
  // obstacle to the next writer.
  std::vector<std::string> names = listDir(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].starts_with("state.json.tmp.")) << names[1];
  ASSERT_TRUE(writeFileAtomic(target, "next").has_value());
  EXPECT_EQ(readText(target), "next");
}

TEST_F(FsTest, EnsureJsonArrayFileCreatesOnceAndKeepsExistingContent) {
  const std::string file = dir_ / "team/inbox/messages.json";
  ASSERT_TRUE(ensureJsonArrayFile(file).has_value());
  EXPECT_EQ(readText(file), "[]");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "team/inbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~currentUmask());

  writeText(file, R"([{"from":"lead"}])");
  ASSERT_TRUE(ensureJsonArrayFile(file).has_value());
  EXPECT_EQ(readText(file), R"([{"from":"lead"}])");

  struct Refused {
    std::string path;
    Error error;
  };
  const Refused refused[] = {
      {"", Error::BadPath},
      {dir_ / std::string("a\0b", 3), Error::BadPath},
      {deepPath(dir_.path(), 1024), Error::BadPath},
      {dir_ / "team/inbox/messages.json/nested.json", Error::OpenFailed},
  };
  for (const Refused& r : refused) {
    auto result = ensureJsonArrayFile(r.path);
    ASSERT_FALSE(result.has_value()) << r.path.size();
    EXPECT_EQ(result.error(), r.error) << r.path.size();
  }
  EXPECT_TRUE(ensureJsonArrayFile(deepPath(dir_.path(), 1023)).has_value());
}

TEST_F(FsTest, ReadSmallFileReturnsExactContents) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 50000u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    const std::string file = dir_ / "data";
    writeText(file, bytes);
    auto read = readSmallFile(file);
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
  EXPECT_FALSE(readSmallFile(dir_ / "absent").has_value());
  EXPECT_FALSE(readSmallFile(dir_.path()).has_value());  // reading a folder fails

  const std::string longest = deepPath(dir_.path(), 1023);
  writeText(longest, "deep");
  EXPECT_EQ(readSmallFile(longest), "deep");
  EXPECT_FALSE(readSmallFile(longest + "x").has_value());
}

TEST_F(FsTest, StatPathAndUnlink) {
  const std::string file = dir_ / "file";
  writeText(file, "123");
  auto stat = statPath(file);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->size, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(stat->modifiedNanos, static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // A FIFO without a writer is examined at once instead of holding the caller.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(statPath(fifo).has_value());

  const std::string limit = deepPath(dir_.path(), 1024);
  const std::pair<std::string, Error> failures[] = {
      {dir_ / "absent", Error::StatFailed},
      {limit, Error::StatFailed},  // 1024 bytes are accepted; the file is missing
      {limit + "x", Error::PathTooLong},
  };
  for (const auto& [path, error] : failures) {
    auto result = statPath(path);
    ASSERT_FALSE(result.has_value()) << path.size();
    EXPECT_EQ(result.error(), error) << path.size();
  }

  EXPECT_TRUE(unlink(file).has_value());
  auto again = unlink(file);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ENOENT);
  EXPECT_EQ(unlink(dir_ / std::string("a\0b", 3)).error(), EINVAL);
}

// ---------------------------------------------------------------------------
// Log lines, each scenario in a fresh process.

TEST(FsLog, MkdirParentsReportsTheFirstIntermediateFailureAndTheFinalOne) {
  expectInFreshProcess([](Scenario& s) {
    const std::string a = s.dir + "/a";
    writeText(a, "a file");
    // "a" exists (as a file), so only a/b, a/b/c and the final mkdir fail.
    auto deep = mkdirParents(a + "/b/c/d", 0700, false);
    s.check(!deep && deep.error() == Error::MkdirFailed, "a/b/c/d fails");
    auto shallow = mkdirParents(a + "/b", 0700, false);
    s.check(!shallow && shallow.error() == Error::MkdirFailed, "a/b fails");
    s.check(mkdirParents(a + "/b/c", 0755, true).has_value(), "best effort succeeds");
    auto json = ensureJsonArrayFile(a + "/sub/list.json");
    s.check(!json && json.error() == Error::MkdirFailed, "ensureJsonArrayFile passes MkdirFailed on");
    const std::string tooLong(1025, 'p');
    auto refused = mkdirParents(tooLong, 0700, false);
    s.check(!refused && refused.error() == Error::PathTooLong, "1025 bytes refused");
    return std::vector<std::string>{
        "mkdirParents: intermediate mkdir failed errno=NOTDIR(20) at prefix=" + a + "/b",
        "mkdirParents: final mkdir failed errno=NOTDIR(20) path=" + a + "/b/c/d (mid_failed=true)",
        "mkdirParents: final mkdir failed errno=NOTDIR(20) path=" + a + "/b (mid_failed=false)",
        "mkdirParents: final mkdir failed errno=NOTDIR(20) path=" + a + "/sub (mid_failed=false)",
        "mkdirParents: path too long (len=1025): " + tooLong};
  });
}

TEST(FsExecutablePath, NamesThisTestBinary) {
  auto path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
  EXPECT_NE(path->find("engine_base_test"), std::string::npos);
  EXPECT_TRUE(statPath(*path).has_value());
}

}  // namespace
}  // namespace varnell::fs
