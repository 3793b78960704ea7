#include "engine/tools/blob_store.hpp"
#include "engine/tools/artifact_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::tools::artifacts {
namespace {

using varnell::testing::listDir;
using varnell::testing::TempDir;
using testing::exists;
using testing::fillStore;
using testing::stage;

constexpr std::string_view kAbcSha =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(BlobStore, PublishingNamesTheBlobByItsDigestAndRemovesTheTemporaryName) {
  TempDir dir;
  StagedArtifact staged = stage(dir.path(), "abc");
  const std::string temporary = staged.temporaryPath;
  auto published = publishBlob(staged);
  ASSERT_TRUE(published) << errorName(published.error());
  EXPECT_EQ(published->artifactId, "sha256:" + std::string(kAbcSha));
  EXPECT_EQ(published->artifactId.size(), kArtifactIdLength);
  EXPECT_TRUE(isArtifactId(published->artifactId));
  EXPECT_EQ(published->sha256, kAbcSha);
  EXPECT_EQ(published->originalBytes, 3u);
  EXPECT_TRUE(published->captureComplete);
  EXPECT_EQ(published->preview.headView(), "abc");
  EXPECT_EQ(staged.state, StagedArtifact::kPublished);

  const std::string blob = blobPath(shaDirPath(dir.path()), kAbcSha);
  EXPECT_EQ(varnell::testing::readText(blob), "abc");
  struct stat st {};
  ASSERT_EQ(::lstat(blob.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(exists(temporary));
  EXPECT_TRUE(listDir(spoolDirPath(dir.path())).empty());

  // A second publication of the same record is refused; dropping the record
  // leaves the blob alone.
  EXPECT_EQ(publishBlob(staged).error(), Error::ArtifactSpoolClosed);
  { StagedArtifact dropped = std::move(staged); }
  EXPECT_TRUE(exists(blob));

  // The store's size as the scan counted it, plus this blob.
  EXPECT_EQ(cachedStoreBytes(shaDirPath(dir.path())), 3u);
}

TEST(BlobStore, IdenticalBytesAreStoredOnce) {
  TempDir dir;
  StagedArtifact first = stage(dir.path(), "same bytes");
  StagedArtifact second = stage(dir.path(), "same bytes");
  const std::string secondTemporary = second.temporaryPath;
  auto a = publishBlob(first);
  auto b = publishBlob(second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << errorName(b.error());
  EXPECT_EQ(a->artifactId, b->artifactId);
  EXPECT_EQ(listDir(shaDirPath(dir.path())).size(), 1u);
  EXPECT_FALSE(exists(secondTemporary));
  EXPECT_EQ(second.state, StagedArtifact::kPublished);
}

TEST(BlobStore, EmptyArtifactPublishesAsAnEmptyBlob) {
  TempDir dir;
  StagedArtifact staged = stage(dir.path(), "");
  auto published = publishBlob(staged);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->sha256, kEmptySha);
  auto range = readArtifactRange(dir.path(), published->artifactId, 0, 10);
  ASSERT_TRUE(range) << errorName(range.error());
  EXPECT_EQ(range->bytes, "");
  EXPECT_EQ(range->totalSize, 0u);
  EXPECT_FALSE(range->nextOffset);
}

TEST(BlobStore, QuotaIsEnforcedToTheByte) {
  constexpr std::uint64_t kAlmostFull = kStoreQuotaBytes - 10;
  TempDir dir;
  fillStore(dir.path(), kAlmostFull);

  StagedArtifact eleven = stage(dir.path(), "eleven byte");
  const std::string elevenTemporary = eleven.temporaryPath;
  auto refused = publishBlob(eleven);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::SessionQuotaExceeded);
  // The record is still staged and keeps its file.
  EXPECT_EQ(eleven.state, StagedArtifact::kStaged);
  EXPECT_TRUE(exists(elevenTemporary));
  EXPECT_EQ(cachedStoreBytes(shaDirPath(dir.path())), kAlmostFull);

  StagedArtifact ten = stage(dir.path(), "ten bytes!");
  auto accepted = publishBlob(ten);
  ASSERT_TRUE(accepted) << errorName(accepted.error());
  EXPECT_EQ(cachedStoreBytes(shaDirPath(dir.path())), kStoreQuotaBytes);

  // Bytes already in the store are found without a quota scan, even in a
  // full store.
  StagedArtifact again = stage(dir.path(), "ten bytes!");
  EXPECT_TRUE(publishBlob(again));
  StagedArtifact one = stage(dir.path(), "1");
  EXPECT_EQ(publishBlob(one).error(), Error::SessionQuotaExceeded);
}

TEST(BlobStore, UntrustedEntriesStopEveryScanningPublication) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& shaDir, const std::string& blob);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string& shaDir, const std::string&) {
         ASSERT_EQ(::symlink("/etc/hostname", (shaDir + "/link.blob").c_str()), 0);
       }},
      {"second hard link",
       [](const std::string& shaDir, const std::string& blob) {
         ASSERT_EQ(::link(blob.c_str(), (shaDir + "/copy.blob").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StagedArtifact seed = stage(dir.path(), "seed");
    auto seeded = publishBlob(seed);
    ASSERT_TRUE(seeded);
    c.plant(shaDirPath(dir.path()), blobPath(shaDirPath(dir.path()), seeded->sha256));
    StagedArtifact next = stage(dir.path(), "next");
    EXPECT_EQ(publishBlob(next).error(), Error::ArtifactDirectoryUntrusted);
  }
}

TEST(BlobStore, StoreDirectoriesMustBePrivateAndNoLinks) {
  TempDir dir;
  const std::string real = dir / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  StagedArtifact staged = stage(real, "abc");

  // The root became a symbolic link after staging.
  const std::string moved = dir / "moved";
  ASSERT_EQ(::rename(real.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), real.c_str()), 0);
  EXPECT_EQ(publishBlob(staged).error(), Error::ArtifactPathSymlink);
  EXPECT_EQ(staged.state, StagedArtifact::kStaged);
  EXPECT_EQ(readArtifactRange(real, "sha256:" + std::string(kAbcSha), 0, 1).error(),
            Error::ArtifactPathSymlink);
  ASSERT_EQ(::unlink(real.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), real.c_str()), 0);

  // A sha256 directory open to its group.
  const std::string shaDir = shaDirPath(real);
  ASSERT_TRUE(fs::mkdirParents(shaDir, 0700, false));
  ASSERT_EQ(::chmod(shaDir.c_str(), 0750), 0);
  EXPECT_EQ(publishBlob(staged).error(), Error::ArtifactDirectoryUnsafe);
  ASSERT_EQ(::chmod(shaDir.c_str(), 0700), 0);

  // A sha256 directory that is a symbolic link.
  ASSERT_EQ(::rmdir(shaDir.c_str()), 0);
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), shaDir.c_str()), 0);
  EXPECT_EQ(publishBlob(staged).error(), Error::ArtifactPathSymlink);
  EXPECT_TRUE(listDir(elsewhere).empty());
  ASSERT_EQ(::unlink(shaDir.c_str()), 0);

  EXPECT_TRUE(publishBlob(staged));
}

TEST(BlobStore, AnExistingBlobWithOtherContentIsNotTrusted) {
  TempDir dir;
  const std::string shaDir = shaDirPath(dir.path());
  ASSERT_TRUE(fs::mkdirParents(shaDir, 0700, false));
  const std::string blob = blobPath(shaDir, kAbcSha);
  int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xyz", 3), 3);
  ::close(fd);
  StagedArtifact staged = stage(dir.path(), "abc");
  EXPECT_EQ(publishBlob(staged).error(), Error::ArtifactExistingMismatch);
  EXPECT_EQ(varnell::testing::readText(blob), "xyz");
  EXPECT_EQ(staged.state, StagedArtifact::kStaged);
}

TEST(BlobStore, RangeReadsVerifyTheWholeBlob) {
  TempDir dir;
  const std::string content = "0123456789abcdefghij";
  StagedArtifact staged = stage(dir.path(), content);
  auto published = publishBlob(staged);
  ASSERT_TRUE(published);
  const std::string& id = published->artifactId;

  auto middle = readArtifactRange(dir.path(), id, 5, 10);
  ASSERT_TRUE(middle) << errorName(middle.error());
  EXPECT_EQ(middle->bytes, "56789abcde");
  EXPECT_EQ(middle->offset, 5u);
  EXPECT_EQ(middle->totalSize, 20u);
  EXPECT_EQ(middle->nextOffset, 15u);

  auto last = readArtifactRange(dir.path(), id, 15, 100);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, "fghij");
  EXPECT_FALSE(last->nextOffset);

  auto atEnd = readArtifactRange(dir.path(), id, 20, 1);
  ASSERT_TRUE(atEnd);
  EXPECT_EQ(atEnd->bytes, "");
  EXPECT_FALSE(atEnd->nextOffset);

  std::string upper = id;
  upper[10] = 'A';
  std::string shortId = id.substr(0, 70);
  struct Case {
    std::string root;
    std::string id;
    std::uint64_t offset;
    std::uint64_t limit;
    Error expected;
  };
  const Case cases[] = {
      {dir.path(), id, 21, 1, Error::InvalidReadOffset},
      {dir.path(), id, 0, 0, Error::InvalidReadLimit},
      {"", id, 0, 1, Error::ArtifactRootUnavailable},
      {dir.path(), "sha256:" + std::string(64, 'A'), 0, 1, Error::InvalidArtifactId},
      {dir.path(), "sha512:" + std::string(kAbcSha), 0, 1, Error::InvalidArtifactId},
      {dir.path(), shortId, 0, 1, Error::InvalidArtifactId},
      {dir.path(), "sha256:" + std::string(kAbcSha), 0, 1, Error::ArtifactNotFound},
  };
  for (const Case& c : cases) {
    auto range = readArtifactRange(c.root, c.id, c.offset, c.limit);
    ASSERT_FALSE(range) << c.id;
    EXPECT_EQ(range.error(), c.expected) << c.id << " " << errorName(range.error());
  }
}

TEST(BlobStore, TamperedOrReplacedBlobsAreRefused) {
  TempDir dir;
  StagedArtifact staged = stage(dir.path(), "original content");
  auto published = publishBlob(staged);
  ASSERT_TRUE(published);
  const std::string blob = blobPath(shaDirPath(dir.path()), published->sha256);

  // Same size, one byte changed: every read hashes the whole blob.
  int fd = ::open(blob.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "O", 1, 0), 1);
  ::close(fd);
  EXPECT_EQ(readArtifactRange(dir.path(), published->artifactId, 5, 3).error(),
            Error::ArtifactHashMismatch);
  EXPECT_EQ(readArtifactRange(dir.path(), published->artifactId, 0, 100).error(),
            Error::ArtifactHashMismatch);

  // Replaced by a symbolic link to a file holding the right bytes.
  const std::string decoy = dir / "decoy";
  varnell::testing::writeText(decoy, "original content");
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  ASSERT_EQ(::symlink(decoy.c_str(), blob.c_str()), 0);
  EXPECT_EQ(readArtifactRange(dir.path(), published->artifactId, 0, 100).error(),
            Error::ArtifactNotFound);

  // A blob open to others is not served.
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  varnell::testing::writeText(blob, "original content");
  ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
  EXPECT_EQ(readArtifactRange(dir.path(), published->artifactId, 0, 100).error(),
            Error::ArtifactUnsafeFile);
}

TEST(BlobStore, RollbackRemovesOnlyTheStagedFile) {
  TempDir dir;
  const std::string shaDir = shaDirPath(dir.path());
  ASSERT_TRUE(fs::mkdirParents(shaDir, 0700, false));
  StagedArtifact staged = stage(dir.path(), "abc");
  const std::string blob = blobPath(shaDir, kAbcSha);

  // Someone else's file at the blob path is left alone.
  varnell::testing::writeText(blob, "abc");
  EXPECT_TRUE(rollbackPublishedLink(blob, shaDir, staged.identity));
  EXPECT_TRUE(exists(blob));
  ASSERT_EQ(::unlink(blob.c_str()), 0);

  // The staged file linked at the blob path is removed.
  ASSERT_EQ(::link(staged.temporaryPath.c_str(), blob.c_str()), 0);
  EXPECT_TRUE(rollbackPublishedLink(blob, shaDir, staged.identity));
  EXPECT_FALSE(exists(blob));
  EXPECT_TRUE(exists(staged.temporaryPath));

  // Nothing there is success.
  EXPECT_TRUE(rollbackPublishedLink(blob, shaDir, staged.identity));
}

TEST(BlobStore, FileHashesAndRangeCopies) {
  TempDir dir;
  const std::string path = dir / "file";
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  varnell::testing::writeText(path, content);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto whole = sha256OfFile(fd);
  ASSERT_TRUE(whole);

  // A range across the 64 KiB chunk boundary.
  std::string copy(70000, '\0');
  auto ranged = hashAndCopyRange(fd, 60000, copy, content.size());
  ASSERT_TRUE(ranged);
  EXPECT_EQ(*ranged, *whole);
  EXPECT_EQ(copy, content.substr(60000, 70000));

  // A file shorter than expected has changed.
  EXPECT_EQ(hashAndCopyRange(fd, 0, copy, content.size() + 1).error(),
            Error::ArtifactChangedDuringRead);
  ::close(fd);

  // Present and identical, absent, or present with other bytes.
  const std::string missing = dir / "missing";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(verifyExistingBlob(path, content.size(), *whole), true);
  EXPECT_EQ(verifyExistingBlob(missing, 1, *whole), false);
  EXPECT_EQ(verifyExistingBlob(path, content.size(), kAbcSha).error(),
            Error::ArtifactExistingMismatch);
  EXPECT_EQ(verifyExistingBlob(path, 1, *whole).error(), Error::ArtifactExistingMismatch);
}

}  // namespace
}  // namespace varnell::tools::artifacts
