#include "engine/permissions/mutations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::mutations {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

TEST(NormalizePath, ResolvesHomeBaseAndDots) {
  struct Case {
    std::string_view path;
    bool resolve;
    std::expected<std::string, Error> expected;
  };
  const Case cases[] = {
      {"~/x/../y", true, "/h/y"},
      {"~", true, "/h"},
      {"src//a/./b", true, "/w/src/a/b"},
      {"/../etc", true, "/etc"},
      {"", true, "/w"},
      {"  /a/b/ \n", true, "/a/b"},
      {"~user/x", true, "/w/~user/x"},  // only "~" and "~/" expand
      {"a/../../b", false, std::unexpected(Error::PathTraversal)},
      {"a/./b/", false, "a/b"},
      {"", false, "."},
      {"../x", false, std::unexpected(Error::PathTraversal)},
      {std::string_view("a\0b", 3), true, std::unexpected(Error::EmbeddedNullByte)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizePath(c.path, "/h", "/w", c.resolve), c.expected) << c.path;
  }
  EXPECT_EQ(normalizePath("~/x", "", "/w", true), std::unexpected(Error::NoHome));
}

TEST(FileTargetOfCall, DescribesTheTargetsPriorState) {
  TempDir root;
  TempDir outside;
  writeText(root / "file", "x");
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root / "file").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink((root / "nowhere").c_str(), (root / "dangling").c_str()), 0);
  writeText(outside / "far", "x");
  const PathContext context{"/home/nobody", root.path(), true};

  struct Case {
    std::string_view tool;
    std::string arguments;
    FileTargetKind kind;
    bool inside;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":"file"})", FileTargetKind::none, true},
      {"Write", R"({"file_path":"file"})", FileTargetKind::regular, true},
      {"Write", R"({"path":"new.txt"})", FileTargetKind::missing, true},
      {"Edit", R"({"file_path":"dir"})", FileTargetKind::other, true},
      {"Edit", R"({"file_path":"link"})", FileTargetKind::regular, true},
      {"Edit", R"({"file_path":"dangling"})", FileTargetKind::unobserved, false},
      {"Write", R"({"file_path":")" + (outside / "far") + R"("})", FileTargetKind::regular, false},
      {"Write", R"({"content":"x"})", FileTargetKind::unobserved, false},
      {"Write", R"({"file_path":""})", FileTargetKind::unobserved, false},
      {"NotebookEdit", R"({"notebook_path":"dir","file_path":"file"})", FileTargetKind::other, true},
  };
  for (const Case& c : cases) {
    const FileTarget target = fileTargetOfCall(context, c.tool, c.arguments);
    EXPECT_EQ(target.kind, c.kind) << c.tool << " " << c.arguments;
    EXPECT_EQ(target.inside, c.inside) << c.tool << " " << c.arguments;
  }
}

TEST(MutationTargets, RecordsTheTargetOfACallThatDidNotComplete) {
  const PathContext context{"/h", "/w", true};
  MutationTargets refused(context, "Write", "call-1", 2);
  isFileMutatingTool(refused, context, "Write", true, R"({"file_path":"src/a.txt"})",
                     FileTargetKind::missing, false, kChangeRefused);
  ASSERT_EQ(refused.entries().size(), 1u);
  const MutationTarget& target = refused.entries()[0];
  EXPECT_EQ(target.path.text, "src/a.txt");  // relative to the working directory
  EXPECT_EQ(target.path.form, 0);
  EXPECT_EQ(target.operation, TargetOperation::create);
  EXPECT_EQ(target.changeCode, kChangeRefused);
  EXPECT_TRUE(target.complete);
  EXPECT_EQ(target.owner, 2);

  // A second report does not add to a collector that holds a target.
  isFileMutatingTool(refused, context, "Write", true, R"({"file_path":"/other"})",
                     FileTargetKind::regular, true, kChangeFailed);
  EXPECT_EQ(refused.entries().size(), 1u);

  MutationTargets failed(context, "Edit", "call-2", 0);
  isFileMutatingTool(failed, context, "Edit", true, R"({"file_path":"/elsewhere/b"})",
                     FileTargetKind::regular, true, kChangeFailed);
  ASSERT_EQ(failed.entries().size(), 1u);
  EXPECT_EQ(failed.entries()[0].path.form, 1);
  EXPECT_EQ(failed.entries()[0].changeCode, kChangeUnknown);
  EXPECT_FALSE(failed.entries()[0].complete);

  MutationTargets read(context, "Read", "call-3", 0);
  isFileMutatingTool(read, context, "Read", true, R"({"file_path":"a"})", FileTargetKind::none,
                     true, kChangeFailed);
  EXPECT_TRUE(read.entries().empty());
  EXPECT_EQ(failed.toOwnedSlice().size(), 1u);
  EXPECT_TRUE(failed.entries().empty());
}

}  // namespace
}  // namespace varnell::mutations
