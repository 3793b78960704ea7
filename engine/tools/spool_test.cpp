#include "engine/tools/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/tools/blob_store.hpp"

namespace varnell::tools::artifacts {
namespace {

using varnell::testing::listDir;
using varnell::testing::TempDir;

constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 90));
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ToolSpoolPreview, HeadKeepsTheFirstBytesAndTailTheNewestInOrder) {
  const std::string big = numbered(2000);
  PreviewWindow window;
  EXPECT_EQ(window.write(big), 2000u);
  EXPECT_EQ(window.headView(), std::string_view(big).substr(0, 1152));
  EXPECT_EQ(window.tailView(), std::string_view(big).substr(2000 - 384));

  // Small writes shift the tail: the newest 384 of 390 bytes, oldest first.
  const std::string all = numbered(390);
  PreviewWindow pieces;
  pieces.write(std::string_view(all).substr(0, 10));
  EXPECT_EQ(pieces.write(std::string_view(all).substr(10)), 390u);
  EXPECT_EQ(pieces.headView(), all);
  EXPECT_EQ(pieces.tailView(), std::string_view(all).substr(6));

  // Many one-byte writes give the same window as one write.
  PreviewWindow bytewise;
  for (char c : big) bytewise.write(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.headView(), window.headView());
  EXPECT_EQ(bytewise.tailView(), window.tailView());
  EXPECT_EQ(bytewise.total, 2000u);

  PreviewWindow nothing;
  EXPECT_EQ(nothing.write(""), 0u);
  EXPECT_EQ(nothing.tailLength, 0u);
}

TEST(ToolSpoolPreview, TotalSaturates) {
  PreviewWindow window;
  window.total = UINT64_MAX - 1;
  EXPECT_EQ(window.write("abc"), UINT64_MAX);
}

TEST(ToolSpool, CreatesAPrivateTemporaryFileAndRemovesItWhenDropped) {
  TempDir dir;
  std::string path;
  {
    auto spool = Spool::create(dir.path());
    ASSERT_TRUE(spool) << errorName(spool.error());
    path = spool->temporaryPath();
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(name.size(), std::string("stream-").size() + 32 + 4);
    EXPECT_TRUE(name.starts_with("stream-"));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(name.substr(7, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(path.substr(0, path.rfind('/')), spoolDirPath(dir.path()));

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(toolResultsDirPath(dir.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(spool->append("partial output"));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(listDir(spoolDirPath(dir.path())).empty());
}

TEST(ToolSpool, FinishSealsTheDigestAndHandsTheFileToTheStagedArtifact) {
  TempDir dir;
  auto spool = Spool::create(dir.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->append("ab"));
  ASSERT_TRUE(spool->append("c"));
  const std::string path = spool->temporaryPath();
  auto staged = spool->finish();
  ASSERT_TRUE(staged) << errorName(staged.error());
  EXPECT_EQ(staged->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(staged->bytesWritten, 3u);
  EXPECT_EQ(staged->identity.size, 3u);
  EXPECT_EQ(staged->temporaryPath, path);
  EXPECT_EQ(staged->state, StagedArtifact::kStaged);
  EXPECT_EQ(staged->preview.headView(), "abc");

  // The finished spool is closed and no longer owns the file.
  EXPECT_EQ(spool->append("x").error(), Error::ArtifactSpoolClosed);
  EXPECT_EQ(spool->finish().error(), Error::ArtifactSpoolClosed);
  { Spool dropped = std::move(*spool); }
  EXPECT_TRUE(exists(path));

  // Dropping the unpublished staged artifact removes its file.
  { StagedArtifact dropped = std::move(*staged); }
  EXPECT_FALSE(exists(path));
}

TEST(ToolSpool, EmptySpoolHasTheDigestOfNothing) {
  TempDir dir;
  auto spool = Spool::create(dir.path());
  ASSERT_TRUE(spool);
  auto staged = spool->finish();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->sha256, kEmptySha);
  EXPECT_EQ(staged->bytesWritten, 0u);
}

TEST(ToolSpool, RefusesToGrowPast128MiBAndKeepsTheCount) {
  TempDir dir;
  auto spool = Spool::create(dir.path());
  ASSERT_TRUE(spool);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(spool->append(chunk)) << i;
  EXPECT_EQ(spool->bytesWritten(), kMaxSpoolBytes);
  auto more = spool->append("y");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), Error::ArtifactTooLarge);
  EXPECT_EQ(spool->bytesWritten(), kMaxSpoolBytes);
  auto staged = spool->finish();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->identity.size, kMaxSpoolBytes);
}

TEST(ToolSpool, FinishRefusesAFileThatChangedUnderIt) {
  TempDir dir;
  auto spool = Spool::create(dir.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->append("twelve bytes"));
  const std::string path = spool->temporaryPath();
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  auto staged = spool->finish();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), Error::ArtifactSourceChanged);
  // A failed finish leaves the spool open; dropping it removes the file.
  EXPECT_TRUE(spool->isOpen());
  { Spool dropped = std::move(*spool); }
  EXPECT_FALSE(exists(path));
}

TEST(ToolSpool, UnsafeRootsFailBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    mode_t rootMode;
    mode_t toolResultsMode;  // 0: not made beforehand
    bool linkRoot;
    Error expected;  // None: accepted
  };
  const Case cases[] = {
      {"root 0755 accepted", 0755, 0, false, Error::None},
      {"root writable by its group", 0775, 0, false, Error::ArtifactDirectoryUnsafe},
      {"root writable by others", 0757, 0, false, Error::ArtifactDirectoryUnsafe},
      {"tool-results 0750", 0700, 0750, false, Error::ArtifactDirectoryUnsafe},
      {"root is a symbolic link", 0700, 0, true, Error::ArtifactPathSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string real = dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.rootMode), 0);
    if (c.toolResultsMode != 0) {
      const std::string toolResults = toolResultsDirPath(real);
      ASSERT_EQ(::mkdir(toolResults.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(toolResults.c_str(), c.toolResultsMode), 0);
    }
    std::string root = real;
    if (c.linkRoot) {
      root = dir / "link";
      ASSERT_EQ(::symlink(real.c_str(), root.c_str()), 0);
    }
    auto spool = Spool::create(root);
    if (c.expected == Error::None) {
      EXPECT_TRUE(spool) << errorName(spool.error());
      continue;
    }
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error(), c.expected) << errorName(spool.error());
    // Nothing was left in a spool directory.
    const std::string spoolDir = spoolDirPath(real);
    if (exists(spoolDir)) {
      EXPECT_TRUE(listDir(spoolDir).empty());
    }
  }
  EXPECT_EQ(Spool::create("").error(), Error::ArtifactRootUnavailable);
}

TEST(ToolSpool, OutputSpoolsDropUnpublishedFilesAndMovingClearsTheSource) {
  TempDir dir;
  auto stage = [&](std::string_view bytes) {
    auto spool = Spool::create(dir.path());
    EXPECT_TRUE(spool);
    EXPECT_TRUE(spool->append(bytes));
    auto staged = spool->finish();
    EXPECT_TRUE(staged);
    return std::move(*staged);
  };

  OutputSpools area;
  area.slots[0].staged = stage("out");
  area.slots[0].fieldPrefix = "stdout";
  area.slots[0].present = true;
  area.slots[1].staged = stage("err");
  area.slots[1].fieldPrefix = "stderr";
  area.slots[1].present = true;
  area.count = 2;
  const std::string first = area.slots[0].staged.temporaryPath;
  const std::string second = area.slots[1].staged.temporaryPath;

  OutputSpools moved(std::move(area));
  EXPECT_EQ(area.count, 0u);
  EXPECT_FALSE(area.slots[0].present);
  EXPECT_TRUE(exists(first));
  EXPECT_TRUE(exists(second));

  moved.discard();
  EXPECT_EQ(moved.count, 0u);
  EXPECT_FALSE(moved.slots[1].present);
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(second));

  // A dropped area removes what is still staged.
  std::string third;
  {
    OutputSpools scoped;
    scoped.slots[0].staged = stage("whole");
    scoped.slots[0].present = true;
    scoped.count = 1;
    third = scoped.slots[0].staged.temporaryPath;
  }
  EXPECT_FALSE(exists(third));
}

}  // namespace
}  // namespace varnell::tools::artifacts
