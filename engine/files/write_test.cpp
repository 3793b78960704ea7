#include "engine/files/write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "engine/agents/agent_config.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/write_testing.hpp"

namespace varnell::files::write {
namespace {

using files::testing::WritingSession;

class WriteTool : public WritingSession {
 protected:
  std::string write(const std::string& path, const std::string& contentJson) {
    return run(runWrite, R"({"file_path":")" + path + R"(","content":)" + contentJson + "}");
  }
};

TEST_F(WriteTool, CreatesAFileWithItsDirectoriesAndReportsTheDiff) {
  tools::exec::WriteEvidence evidence;
  context_.writeEvidence = &evidence;
  const std::string path = dir_ / "new/sub/a.txt";
  EXPECT_EQ(write(path, R"("one\ntwo\n")"),
            R"({"success":true,"path":")" + path +
                R"(","structuredPatch":[{"oldStart":0,"oldLines":0,"newStart":1,"newLines":2,"lines":["+one","+two"]}],"gitDiff":"--- a/)" +
                path + "\\n+++ b/" + path + "\\n@@ -0,0 +1,2 @@\\n+one\\n+two\\n\"}");
  EXPECT_EQ(contentOf("new/sub/a.txt"), "one\ntwo\n");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, ChangeKind::created);
  EXPECT_EQ(notices_[0].status, ChangeStatus::applied);
  EXPECT_TRUE(notices_[0].diffComplete);
  EXPECT_EQ(evidence.record.beforeState, tools::exec::WriteEvidenceRecord::kMissing);
  EXPECT_EQ(evidence.targetPath, path);
  // The written file counts as read: a second write passes the check.
  EXPECT_EQ(write(path, "42").substr(0, 15), "{\"success\":true");
  EXPECT_EQ(contentOf("new/sub/a.txt"), "42");
  ASSERT_TRUE(snapshots_.lookup("session").has_value());
  EXPECT_EQ(snapshots_.lookup("session")->after, "42");
}

TEST_F(WriteTool, ArgumentsAndTheReadBeforeWriteCheck) {
  const std::string path = file("a.txt", "old\n");
  EXPECT_EQ(run(runWrite, R"({"content":"x"})"), "error MissingPath");
  EXPECT_EQ(run(runWrite, R"({"path":"a.txt"})"), "error MissingContent");
  EXPECT_EQ(run(runWrite, R"({"path":"","content":"x"})"), "error EmptyPath");
  EXPECT_EQ(write(path, R"("new\n")"), "error NotRead");
  readFirst(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 100;  // touched only: passes
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // "file_path" wins over "path"; a relative "path" resolves in the working directory.
  EXPECT_EQ(run(runWrite, R"({"file_path":"a.txt","path":"b.txt","content":"new\n"})").substr(0, 15),
            "{\"success\":true");
  EXPECT_EQ(contentOf("a.txt"), "new\n");
  file("a.txt", "changed elsewhere\n");
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(write(path, R"("again")"), "error StaleFile");
  EXPECT_EQ(contentOf("a.txt"), "changed elsewhere\n");
}

TEST_F(WriteTool, SameBytesAreNoChange) {
  const std::string path = file("a.txt", "same\n");
  readFirst(path);
  EXPECT_EQ(write(path, R"("same\n")"), R"({"success":true,"path":")" + path + R"(","structuredPatch":[],"gitDiff":""})");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, ChangeKind::modified);
  EXPECT_EQ(notices_[0].status, ChangeStatus::no_change);
  EXPECT_EQ(notices_[0].beforeBytes, 5u);
}

TEST_F(WriteTool, APreviousContentAboveTenMebibytesIsUnknown) {
  const std::string path = file("big.txt", std::string(kPreviousContentCap + 1, 'a'));
  context_.readTracker = nullptr;
  context_.offer.featureBits = comment_guard::kFeatureBit;
  EXPECT_NE(write(path, R"("# added\n")").find("\"+# added\""), std::string::npos);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].beforeBytes, 0u);
  EXPECT_FALSE(notices_[0].diffComplete);
  EXPECT_EQ(notices_[0].kind, ChangeKind::modified);
}

TEST_F(WriteTool, ExclusiveCreateAndOpenFailures) {
  const std::string path = file("a.txt", "keep");
  context_.readTracker = nullptr;
  context_.newFileAdmitted = true;
  EXPECT_EQ(write(path, R"("x")"), "error WriteError");
  EXPECT_EQ(context_.errorDetail, std::optional<std::string>(""));
  EXPECT_EQ(contentOf("a.txt"), "keep");
  context_.newFileAdmitted = false;
  const std::string below = path + "/b.txt";  // a file as a directory
  EXPECT_EQ(write(below, R"("x")"), "error WriteError");
  EXPECT_EQ(context_.errorDetail.value_or(""),
            "cannot create '" + below + "' (errno 20): a path component is missing or not a directory.");
  if (::geteuid() != 0) {
    const std::string locked = dir_ / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    EXPECT_EQ(write(locked + "/c.txt", R"("x")"), "error WriteError");
    EXPECT_EQ(context_.errorDetail.value_or("").substr(0, 27), "permission denied writing '");
  }
}

TEST_F(WriteTool, AddedCommentIsRefusedBeforeWriting) {
  context_.offer.featureBits = comment_guard::kFeatureBit;
  const std::string path = dir_ / "a.py";
  EXPECT_EQ(write(path, R"("x = 1  # why\n")"), "error AddedCodeComment");
  EXPECT_EQ(context_.errorDetail.value_or(""),
            path + ":1 adds a code comment. Remove the new comment and retry the edit.");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(notices_.empty());
}

// A write cut short by the file-size limit (as by a full disk) puts the old
// content back and still fails.
TEST_F(WriteTool, AFailedWriteRestoresTheOldContent) {
  const std::string old = "old content\n";
  const std::string path = file("a.txt", old);
  readFirst(path);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string result = write(path, "\"" + std::string(200, 'n') + "\"");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(result, "error WriteError");
  EXPECT_EQ(contentOf("a.txt"), old);
  EXPECT_TRUE(notices_.empty());
}

TEST(WriteDescription, IsTheFixedText) {
  const auto text = describe(subagent::AgentConfig{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 620u);
  EXPECT_TRUE(text->starts_with("Writes a file to the local filesystem.\n\nUsage:\n"));
}

}  // namespace
}  // namespace varnell::files::write
