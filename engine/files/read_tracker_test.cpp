#include "engine/files/read_tracker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/read.hpp"
#include "engine/shell/fs_helper.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

// Moves the file's modification time by `seconds` without touching it.
void shiftMtime(const std::string& path, long seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ReadTracker, RecordsRenewsAndKeepsTheReminderFlag) {
  ReadTracker tracker;
  EXPECT_FALSE(tracker.lookup("/a").found);
  EXPECT_EQ(tracker.lookup("/a").stamp.size, 0u);
  tracker.record("/a", 10, 3, 99);
  ReadTracker::Lookup first = tracker.lookup("/a");
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.stamp.mtime, 10);
  EXPECT_EQ(first.stamp.size, 3u);
  EXPECT_EQ(first.stamp.contentHash, 99u);
  EXPECT_GT(first.stamp.recordedAt, 0);
  EXPECT_FALSE(first.stamp.reminderShown);

  tracker.markReminderShown("/a");
  tracker.markReminderShown("/other");  // not recorded: nothing
  tracker.record("/a", 20, 4, 0);
  ReadTracker::Lookup renewed = tracker.lookup("/a");
  EXPECT_EQ(renewed.stamp.mtime, 20);
  EXPECT_EQ(renewed.stamp.contentHash, 0u);
  EXPECT_TRUE(renewed.stamp.reminderShown);
  EXPECT_GE(renewed.stamp.recordedAt, first.stamp.recordedAt);
  EXPECT_FALSE(tracker.lookup("/other").found);
  EXPECT_FALSE(tracker.lookup("/a/").found);  // keys compare by bytes
}

class ReadBeforeWrite : public ::testing::Test {
 protected:
  ReadBeforeWrite() { context_.readTracker = &tracker_; }

  Error check(const std::string& path, WriteCheck tool) {
    auto result = checkReadBeforeWrite(context_, path, tool);
    return result ? Error::None : result.error();
  }
  // Reads the file through Read, which records its stamp.
  void readWithTool(const std::string& path) {
    tools::ToolOutcome outcome;
    ASSERT_TRUE(read::runRead(outcome, context_, R"({"file_path":")" + path + R"("})").has_value());
  }

  TempDir dir_;
  ReadTracker tracker_;
  tools::ToolContext context_;
};

TEST_F(ReadBeforeWrite, StampsDecide) {
  const std::string path = dir_ / "f.txt";
  writeText(path, "one\n");
  EXPECT_EQ(check(path, WriteCheck::write), Error::NotRead);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::NotRead);

  readWithTool(path);
  EXPECT_EQ(check(path, WriteCheck::write), Error::None);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::None);

  // Touched only: the time moved, the content is what was read.
  shiftMtime(path, 5);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::None);

  // Changed behind the agent's back.
  writeText(path, "two\n");
  shiftMtime(path, 10);
  EXPECT_EQ(check(path, WriteCheck::write), Error::StaleFile);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::StaleFile);
}

TEST_F(ReadBeforeWrite, AStampWithoutAHashFailsOnceTheTimeMoves) {
  const std::string path = dir_ / "big.txt";
  writeText(path, "same\n");
  auto identity = statIdentity(context_, path);
  ASSERT_TRUE(identity.has_value());
  tracker_.record(path, identity->mtime, identity->size, 0);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::None);
  shiftMtime(path, 1);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::StaleFile);
}

TEST_F(ReadBeforeWrite, MissingFilesAndNoTracker) {
  const std::string missing = dir_ / "new.txt";
  EXPECT_EQ(check(missing, WriteCheck::write), Error::None);
  EXPECT_EQ(check(missing, WriteCheck::edit), Error::FileNotFound);
  EXPECT_EQ(check(varnell::testing::deepPath(dir_.path(), 1100), WriteCheck::write), Error::PathTooLong);

  context_.readTracker = nullptr;
  const std::string path = dir_ / "unread.txt";
  writeText(path, "x");
  EXPECT_EQ(check(path, WriteCheck::edit), Error::None);
  EXPECT_EQ(check(missing, WriteCheck::edit), Error::None);

  shell::sandbox::SandboxSettings viaHelper;
  viaHelper.enabled = true;
  context_.sandbox = &viaHelper;
  context_.readTracker = &tracker_;
  EXPECT_EQ(check(path, WriteCheck::write), Error::SandboxHelperUnavailable);
  EXPECT_EQ(check(path, WriteCheck::edit), Error::SandboxHelperUnavailable);
}

TEST_F(ReadBeforeWrite, ProbesHashTheWholeContentAndNeverWaitOnAFifo) {
  const std::string path = dir_ / "data.bin";
  std::string content;
  for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919) + ",";  // several 16 KiB pieces
  writeText(path, content);
  EXPECT_EQ(hashFileContent(context_, path), wyhash::hash(content, 0));
  EXPECT_EQ(hashFileContent(context_, dir_ / "missing"), 0u);
  EXPECT_EQ(hashFileContent(context_, varnell::testing::deepPath(dir_.path(), 1100)), 0u);

  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(statIdentity(context_, fifo).has_value());
  EXPECT_EQ(hashFileContent(context_, fifo), wyhash::hash("", 0));
  tracker_.record(fifo, 1, 0, 5);
  EXPECT_EQ(check(fifo, WriteCheck::write), Error::StaleFile);
}

}  // namespace
}  // namespace varnell::files
