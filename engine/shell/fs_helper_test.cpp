#include "engine/shell/fs_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::shell::sandbox {
namespace {

using varnell::testing::deepPath;
using varnell::testing::readText;
using varnell::testing::TempDir;
using varnell::testing::writeText;

struct Opened {
  std::expected<int, Error> fd;
  int savedErrno = 0;
};

Opened openDirect(const std::string& path, int flags, mode_t mode = 0, bool parents = false) {
  errno = 0;
  Opened o{FsHelper::request({}, path, flags, mode, parents), 0};
  o.savedErrno = errno;
  return o;
}

TEST(FsHelper, OpensDirectlyWithCloseOnExec) {
  TempDir dir;
  writeText(dir / "a.txt", "hello");
  Opened o = openDirect(dir / "a.txt", O_RDONLY);
  ASSERT_TRUE(o.fd.has_value());
  EXPECT_NE(::fcntl(*o.fd, F_GETFD) & FD_CLOEXEC, 0);
  char buffer[8] = {};
  EXPECT_EQ(::read(*o.fd, buffer, sizeof buffer), 5);
  ::close(*o.fd);
}

TEST(FsHelper, DirectFailuresAreOpenFailedWithTheReasonInErrno) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    int expectedErrno;
  };
  const Case cases[] = {
      {"missing file", dir / "missing", ENOENT},
      {"missing folder on the way", dir / "no/such/file", ENOENT},
      // 1024 bytes still reach open(2), which reports the missing folders.
      {"1024 bytes", deepPath(dir.path(), 1024), ENOENT},
      // 1025 bytes are refused before any system call.
      {"1025 bytes", deepPath(dir.path(), 1025), ENAMETOOLONG},
      {"embedded NUL", dir / std::string("a\0b", 3), EINVAL},
  };
  for (const Case& c : cases) {
    Opened o = openDirect(c.path, O_RDONLY);
    ASSERT_FALSE(o.fd.has_value()) << c.name;
    EXPECT_EQ(o.fd.error(), Error::OpenFailed) << c.name;
    EXPECT_EQ(o.savedErrno, c.expectedErrno) << c.name;
  }
}

TEST(FsHelper, CreatesMissingParentsWhenAsked) {
  TempDir dir;
  const std::string path = dir / "x/y/z.txt";
  Opened o = openDirect(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
  ASSERT_TRUE(o.fd.has_value());
  EXPECT_EQ(::write(*o.fd, "hi", 2), 2);
  ::close(*o.fd);
  EXPECT_EQ(readText(path), "hi");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x/y").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // Without the switch the missing folder makes the open fail.
  EXPECT_FALSE(openDirect(dir / "p/q.txt", O_WRONLY | O_CREAT, 0644, false).fd.has_value());
  // A parent folder too long to create is PathTooLong.
  Opened tooLong = openDirect(deepPath(dir.path(), 1100) + "/f", O_WRONLY | O_CREAT, 0644, true);
  ASSERT_FALSE(tooLong.fd.has_value());
  EXPECT_EQ(tooLong.fd.error(), Error::PathTooLong);
}

TEST(FsHelper, TheSandboxedHelperIsNotAvailable) {
  TempDir dir;
  writeText(dir / "a.txt", "hello");
  SandboxSettings viaHelper;
  viaHelper.enabled = true;
  SandboxSettings direct;
  direct.enabled = false;
  auto refused = FsHelper::request({&viaHelper, dir.path()}, dir / "a.txt", O_RDONLY, 0, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::SandboxHelperUnavailable);
  auto opened = FsHelper::request({&direct, dir.path()}, dir / "a.txt", O_RDONLY, 0, false);
  ASSERT_TRUE(opened.has_value());
  ::close(*opened);
}

}  // namespace
}  // namespace varnell::shell::sandbox
