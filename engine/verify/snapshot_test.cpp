#include "engine/verify/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "engine/base/test_support.hpp"

namespace varnell::verify {
namespace {

namespace stdfs = std::filesystem;

std::string makeSnapshotTree(const testing::TempDir& root) {
  std::string directory = root / "verify";
  stdfs::create_directories(directory + "/repo/.git");
  testing::writeText(directory + "/repo/file.txt", "candidate");
  return directory;
}

TEST(Snapshot, RemovesTheTreeOnceAndRepeatsTheFirstAnswer) {
  testing::TempDir root;
  Snapshot snapshot(makeSnapshotTree(root));
  EXPECT_TRUE(snapshot.remove());
  EXPECT_FALSE(stdfs::exists(snapshot.directory()));
  // A directory that shows up again is not removed a second time.
  stdfs::create_directories(snapshot.directory());
  EXPECT_TRUE(snapshot.remove());
  EXPECT_TRUE(stdfs::exists(snapshot.directory()));
}

TEST(Snapshot, DestructionRemovesOnlyWhenNobodyDid) {
  testing::TempDir root;
  std::string directory = makeSnapshotTree(root);
  {
    Snapshot snapshot(directory);
    Snapshot moved(std::move(snapshot));
  }
  EXPECT_FALSE(stdfs::exists(directory));

  directory = makeSnapshotTree(root);
  {
    Snapshot snapshot(directory);
    snapshot.remove();
    stdfs::create_directories(directory);
  }
  EXPECT_TRUE(stdfs::exists(directory));
}

TEST(Snapshot, EmptySnapshotCountsAsRemoved) {
  Snapshot snapshot{std::string()};
  EXPECT_TRUE(snapshot.remove());
  EXPECT_TRUE(snapshot.removalAttempted());
}

}  // namespace
}  // namespace varnell::verify
