#include "engine/base/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/base/test_support.hpp"

namespace varnell::runtime {
namespace {

RandomSource constantSource(std::uint8_t value) {
  return [value](std::span<std::uint8_t> out) -> std::expected<void, Error> {
    std::memset(out.data(), value, out.size());
    return {};
  };
}

TEST(RandomName, PrefixAndThirtyTwoHexCharacters) {
  auto name = randomName(constantSource(0xab), "velnor-varnell-");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "velnor-varnell-abababababababababababababababab");
  auto real = randomName(readUrandom, "x-");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 34u);
  RandomSource broken = [](std::span<std::uint8_t>) -> std::expected<void, Error> {
    return std::unexpected(Error::RandomUnavailable);
  };
  EXPECT_EQ(randomName(broken, "x").error(), Error::RandomUnavailable);
}

TEST(TempDir, CandidateBasesInOrderWithoutDuplicates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(TempDirManager::candidateBases(std::nullopt), (V{"/tmp", "/private/tmp"}));
  EXPECT_EQ(TempDirManager::candidateBases(""), (V{"/tmp", "/private/tmp"}));
  EXPECT_EQ(TempDirManager::candidateBases("/var/tmp"), (V{"/var/tmp", "/tmp", "/private/tmp"}));
}

class TempDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"tempdirtest"};
  const std::string base_ = dir_.path();
};

TEST_F(TempDirTest, CreatedPrivateProbedAndRemovedWithEverythingInIt) {
  std::string path;
  {
    auto dir = TempDirManager::create(base_, readUrandom);
    ASSERT_TRUE(dir);
    path = dir->path();
    EXPECT_EQ(path.rfind(base_ + "/velnor-varnell-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(dir->modesHonoured());
    EXPECT_FALSE(std::filesystem::exists(path + "/.mode-probe"));
    std::filesystem::create_directories(path + "/nested/deeper");
    std::ofstream(path + "/nested/deeper/file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TempDirTest, UnusableBasesFallBackToTmp) {
  for (std::string tmpdir : {base_ + "/missing/dir", std::string("relative/dir")}) {
    auto dir = TempDirManager::create(tmpdir, readUrandom);
    ASSERT_TRUE(dir) << tmpdir;
    EXPECT_EQ(dir->path().rfind("/tmp/velnor-varnell-", 0), 0u) << tmpdir;
  }
}

TEST_F(TempDirTest, EightCollisionsInARowFail) {
  auto name = randomName(constantSource(0x11), kTempDirPrefix);
  ASSERT_TRUE(name);
  std::filesystem::create_directory(base_ + "/" + *name);
  auto dir = TempDirManager::create(base_, constantSource(0x11));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), Error::CoreError);
}

}  // namespace
}  // namespace varnell::runtime
