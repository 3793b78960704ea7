#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/fs.hpp"

namespace varnell::fs {
namespace {

// Bytes that differ from position to position, so a lost or repeated chunk
// shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An unlinked temporary file, open read-write, holding `bytes`, positioned at
// `offset`.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes, off_t offset = 0) {
    std::string path = (std::filesystem::temp_directory_path() / "varnell-readall-XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) std::abort();
    ::unlink(path.c_str());
    writeAll(fd_, bytes);
    if (::lseek(fd_, offset, SEEK_SET) != offset) std::abort();
  }
  ~TempFile() { ::close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

constexpr std::size_t k64K = 65536;

TEST(FsReadAllFd, BoundOnFiles) {
  struct Case {
    std::size_t size;
    off_t offset;
    std::size_t max;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, k64K, true},          // at end of file from the start
      {0, 0, 0, true},
      {1, 0, 0, false},
      {10, 10, 0, true},           // positioned at the end: nothing left
      {k64K, 0, k64K, true},       // exactly the bound
      {k64K + 1, 0, k64K, false},  // one byte over
      {k64K + 1, 1, k64K, true},   // only what follows the position counts
      {3 * k64K + 7, 0, 1 << 20, true},
      {3 * k64K + 7, 0, 3 * k64K + 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " offset=" << c.offset
                                    << " max=" << c.max);
    const std::string data = pattern(c.size);
    TempFile file(data, c.offset);
    auto got = readAllFd(file.fd(), c.max);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << errorName(got.error());
      EXPECT_EQ(*got, data.substr(static_cast<std::size_t>(c.offset)));
      // Read to the end, never seeked back, still open.
      EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(c.size));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error::FileTooLarge);
    }
    EXPECT_NE(::fcntl(file.fd(), F_GETFD), -1);
  }
}

TEST(FsReadAllFd, PipeInSmallWrites) {
  for (std::size_t max : {k64K, k64K - 1}) {
    SCOPED_TRACE(max);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = pattern(k64K);
    // Many small writes, so reads come back short and must be joined up.
    std::thread writer([&] {
      for (std::size_t at = 0; at < data.size(); at += 1000) {
        writeAll(fds[1], std::string_view(data).substr(at, 1000));
      }
      ::close(fds[1]);
    });
    auto got = readAllFd(fds[0], max);
    if (max == k64K) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error::FileTooLarge);
      // Let the writer finish: nothing else reads the pipe now.
      char sink[4096];
      while (::read(fds[0], sink, sizeof sink) > 0) {
      }
    }
    writer.join();
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
  }
}

TEST(FsReadAllFd, FailedReadIsReadError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto writeEnd = readAllFd(fds[1], k64K);  // a pipe's write end cannot be read
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(writeEnd.has_value());
  EXPECT_EQ(writeEnd.error(), Error::ReadError);

  int dir = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto folder = readAllFd(dir, k64K);  // EISDIR
  ::close(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), Error::ReadError);
}

}  // namespace
}  // namespace varnell::fs
