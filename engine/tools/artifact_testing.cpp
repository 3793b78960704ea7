#include "engine/tools/artifact_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/base/fs.hpp"
#include "engine/tools/blob_store.hpp"

namespace varnell::tools::artifacts::testing {

StagedArtifact stage(const std::string& root, std::string_view bytes) {
  auto spool = Spool::create(root);
  EXPECT_TRUE(spool) << errorName(spool.error());
  EXPECT_TRUE(spool->append(bytes));
  auto staged = spool->finish();
  EXPECT_TRUE(staged) << errorName(staged.error());
  return std::move(*staged);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void fillStore(const std::string& root, std::uint64_t bytes) {
  const std::string dir = shaDirPath(root);
  ASSERT_TRUE(fs::mkdirParents(dir, 0700, false));
  const std::string filler = dir + "/filler.blob";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

}  // namespace varnell::tools::artifacts::testing
