#include "engine/tools/project_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::tools::exec {
namespace {

using mutations::FileTargetKind;
using varnell::testing::TempDir;
using varnell::testing::writeText;

std::string hex(std::string_view bytes) {
  const digest::HexDigest d = digest::sha256Hex(bytes);
  return {d.data(), d.size()};
}

std::string shown(const digest::HexDigest& d) { return {d.data(), d.size()}; }

const std::string kAbsent(64, '\0');

class ProjectRequestTest : public ::testing::Test {
 protected:
  ProjectRequestTest() {
    context.workingDirectory = dir.path();
    context.homeDirectory = home.path();
    context.owner = 3;
    context.observationFlag = 0;
  }

  ProjectRequest build(std::string_view tool, const std::string& arguments) {
    return buildProjectRequest("call-7", tool, arguments, context);
  }

  static void expectNoDigests(const ProjectRequest& r, const std::string& label) {
    EXPECT_FALSE(r.pathDigestPresent) << label;
    EXPECT_EQ(shown(r.pathDigest), kAbsent) << label;
    EXPECT_EQ(r.fileState, 0) << label;
    EXPECT_EQ(shown(r.fileDigest), kAbsent) << label;
    EXPECT_FALSE(r.contentDigestPresent) << label;
    EXPECT_EQ(shown(r.contentDigest), kAbsent) << label;
    EXPECT_FALSE(r.oldTextDigestPresent) << label;
    EXPECT_FALSE(r.newTextDigestPresent) << label;
  }

  TempDir dir;
  TempDir home;
  ToolContext context;
};

TEST_F(ProjectRequestTest, WriteOfAnExistingFileCarriesEveryDigest) {
  const std::string file = dir / "a.txt";
  writeText(file, "old text\n");
  const std::string arguments = R"({"file_path":")" + file + R"(","content":"new\n\"text\""})";
  const ProjectRequest r = build("Write", arguments);

  EXPECT_EQ(r.callId, "call-7");
  EXPECT_EQ(r.toolName, "Write");
  EXPECT_EQ(r.argumentsLength, arguments.size());
  EXPECT_EQ(r.owner, 3);
  EXPECT_TRUE(r.observationOff);
  EXPECT_EQ(r.fileTargetKind, FileTargetKind::regular);
  EXPECT_TRUE(r.fileTargetFlag);
  EXPECT_TRUE(r.mutationTool);
  ASSERT_TRUE(r.pathDigestPresent);
  EXPECT_EQ(shown(r.pathDigest), hex(file));
  EXPECT_EQ(r.fileState, 1);
  EXPECT_EQ(shown(r.fileDigest), hex("old text\n"));
  ASSERT_TRUE(r.contentDigestPresent);
  EXPECT_EQ(shown(r.contentDigest), hex("new\n\"text\""));  // the decoded content
  EXPECT_FALSE(r.oldTextDigestPresent);
  EXPECT_FALSE(r.newTextDigestPresent);

  context.observationFlag = 1;
  EXPECT_FALSE(build("Write", arguments).observationOff);
}

TEST_F(ProjectRequestTest, PathMemberIsUsedWhenFilePathIsMissing) {
  writeText(dir / "rel.txt", "x");
  const ProjectRequest r = build("Write", R"({"path":"sub/../rel.txt","content":""})");
  ASSERT_TRUE(r.pathDigestPresent);
  EXPECT_EQ(shown(r.pathDigest), hex(dir / "rel.txt"));  // the normalised path
  EXPECT_EQ(r.fileState, 1);
  EXPECT_EQ(shown(r.contentDigest), hex(""));
}

TEST_F(ProjectRequestTest, OnlyASingleLinkRegularFileIsRead) {
  writeText(dir / "target", "content");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  writeText(dir / "linked", "content");
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second-name").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // Opening a FIFO for reading would wait for a writer if the open blocked.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    const int fd = ::open((dir / "large").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kProjectFileLimit) + 1), 0);
    ::close(fd);
  }

  for (const char* name : {"link", "linked", "folder", "fifo", "large", "missing"}) {
    const std::string path = dir / name;
    const ProjectRequest r = build("Write", R"({"file_path":")" + path + R"(","content":"c"})");
    EXPECT_TRUE(r.pathDigestPresent) << name;
    EXPECT_EQ(shown(r.pathDigest), hex(path)) << name;
    EXPECT_EQ(r.fileState, 0) << name;
    EXPECT_EQ(shown(r.fileDigest), kAbsent) << name;
    EXPECT_TRUE(r.contentDigestPresent) << name;
  }
}

TEST_F(ProjectRequestTest, FileReadRefusesWhatChangesOrCannotBeOpened) {
  writeText(dir / "exact", std::string(kProjectFileLimit, 'x'));
  const auto whole = readProjectTargetFile(dir / "exact");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kProjectFileLimit);

  // A file whose size does not match what a read yields, like a changing one.
  EXPECT_EQ(readProjectTargetFile("/proc/self/status").error(),
            Error::ProjectExactEditTargetUnavailable);
  EXPECT_EQ(readProjectTargetFile("").error(), Error::ProjectExactEditTargetUnavailable);
  EXPECT_EQ(readProjectTargetFile("/" + std::string(1024, 'a')).error(),
            Error::ProjectExactEditTargetUnavailable);
  EXPECT_EQ(readProjectTargetFile(std::string("/tmp\0x", 6)).error(),
            Error::ProjectExactEditTargetUnavailable);
}

TEST_F(ProjectRequestTest, EditTextDigestsComeInPairs) {
  const std::string file = dir / "e.txt";
  writeText(file, "abc");
  const std::string prefix = R"({"file_path":")" + file + R"(",)";

  const ProjectRequest both = build("Edit", prefix + R"("old_string":"a\tb","new_string":"c"})");
  EXPECT_EQ(both.fileState, 1);
  EXPECT_FALSE(both.contentDigestPresent);
  ASSERT_TRUE(both.oldTextDigestPresent);
  ASSERT_TRUE(both.newTextDigestPresent);
  EXPECT_EQ(shown(both.oldTextDigest), hex("a\tb"));
  EXPECT_EQ(shown(both.newTextDigest), hex("c"));

  const ProjectRequest oldOnly = build("Edit", prefix + R"("old_string":"a"})");
  EXPECT_TRUE(oldOnly.pathDigestPresent);
  EXPECT_FALSE(oldOnly.oldTextDigestPresent);
  EXPECT_FALSE(oldOnly.newTextDigestPresent);
  EXPECT_EQ(shown(oldOnly.oldTextDigest), kAbsent);
}

TEST_F(ProjectRequestTest, WithoutAUsablePathNothingIsDigested) {
  context.homeDirectory.clear();
  const std::pair<std::string_view, std::string> cases[] = {
      {"Write", R"({"content":"c"})"},
      {"Write", R"({"file_path":"","content":"c"})"},
      {"Write", R"({"file_path":"~/x","content":"c"})"},  // no home directory
      {"Write", "not json"},
      {"Edit", R"({"old_string":"a","new_string":"b"})"},
  };
  for (const auto& [tool, arguments] : cases) {
    expectNoDigests(build(tool, arguments), arguments);
  }
}

TEST_F(ProjectRequestTest, OtherToolsGetOnlyTheirDescription) {
  const std::string file = dir / "r.txt";
  writeText(file, "r");
  const ProjectRequest read = build("Read", R"({"file_path":")" + file + R"("})");
  EXPECT_FALSE(read.mutationTool);
  EXPECT_EQ(read.fileTargetKind, FileTargetKind::none);
  EXPECT_TRUE(read.fileTargetFlag);
  EXPECT_EQ(read.owner, 3);
  expectNoDigests(read, "Read");

  const ProjectRequest notebook =
      build("NotebookEdit", R"({"notebook_path":")" + file + R"(","new_source":"x"})");
  EXPECT_TRUE(notebook.mutationTool);
  EXPECT_EQ(notebook.fileTargetKind, FileTargetKind::regular);
  expectNoDigests(notebook, "NotebookEdit");
}

TEST(ProjectBlockedResult, IsTheExactText) {
  EXPECT_EQ(
      projectBlockedRecoveryResult("Write"),
      R"({"error":{"code":"project_rule_blocked","category":"safety","detail":"Project formal rule blocked tool 'Write' before dispatch. Do not retry the blocked tool; follow the recovery contract.","recoverable":false,)"
      R"("recovery":{"schema_version":"quillmarks-project-rule-recovery-v1","task_recoverable":true,"action":"edit_existing_file_exact","requirements":[)"
      R"("Use Edit on the existing regular file; this is not permission to retry Write.",)"
      R"("For whole-file replacement, old_string must match the current file exactly, including whether it ends with a newline.",)"
      R"("Reuse the blocked Write content as new_string exactly; do not add or remove a terminal newline.",)"
      R"("Read or otherwise reobserve the final file before reporting completion."]}}})");

  const std::string base = "Project formal rule blocked tool 'Edit' before dispatch.";
  struct Case {
    FileTargetKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {FileTargetKind::none, base},
      {FileTargetKind::missing, base},
      {FileTargetKind::regular, base},
      {FileTargetKind::other,
       base + " The target path exists but is not a regular file \xE2\x80\x94 it is likely a symlink "
              "or a directory. Check with `ls -la <path>`; if it is a symlink, read and edit the "
              "resolved real path directly instead of retrying this call."},
      {FileTargetKind::unobserved,
       base + " The target path could not be observed (ambiguous filesystem state); verify the "
              "path exists and is accessible before retrying a different approach."},
  };
  for (const Case& c : cases) {
    const std::string expected =
        R"({"error":{"code":"project_rule_blocked","category":"safety","detail":")" + c.detail +
        R"(","recoverable":false}})";
    EXPECT_EQ(projectBlockedResult("Edit", c.kind), expected);
    // The same object as the tool error of that class.
    EXPECT_EQ(expected, validate::toolErrorJsonForName("ProjectRuleBlocked", c.detail));
  }

  // The tool name is escaped like any detail.
  EXPECT_NE(projectBlockedResult("a\"b", FileTargetKind::missing).find(R"(tool 'a\"b' before)"),
            std::string::npos);
  EXPECT_DEATH(projectBlockedResult("Edit", static_cast<FileTargetKind>(5)), "");
}

}  // namespace
}  // namespace varnell::tools::exec
