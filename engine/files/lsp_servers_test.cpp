#include "engine/files/lsp_servers.hpp"

#include <gtest/gtest.h>

#include "engine/base/test_support.hpp"
#include "engine/files/lsp_testing.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::lsp {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

TEST(LanguageForPath, FindsRowsByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* server;  // nullptr: none
  };
  const Case cases[] = {
      {"/r/FILE.PY", "pyright"}, {"/r/a.tar.ts", "typescript"}, {"/r/Makefile", nullptr},
      {"/r/.py", "pyright"},     {"/r/x.hpp", "clangd"},        {"/r/x.zig", "zls"},
      {"/r/x.md", nullptr},      {"/r/dir.py/", "pyright"},     {"/r.go/x", nullptr},
  };
  for (const Case& c : cases) {
    const ServerSpec* row = languageForPath(c.path);
    if (c.server == nullptr) {
      EXPECT_EQ(row, nullptr) << c.path;
    } else {
      ASSERT_NE(row, nullptr) << c.path;
      EXPECT_EQ(row->name, c.server) << c.path;
    }
  }
}

class WorkspaceRoots : public ::testing::Test {
 protected:
  std::string r() const { return dir_ / "r"; }
  TempDir dir_{"lsp-root-"};
};

TEST_F(WorkspaceRoots, MarkersForeignMarkersAndGitTop) {
  testing::makeRepo(r());
  testing::makeDirs(r() + "/a/b");
  testing::makeDirs(r() + "/t");
  writeText(r() + "/a/pyproject.toml", "");
  writeText(r() + "/t/package.json", "{}");
  writeText(r() + "/t/deno.json", "{}");
  testing::makeDirs(r() + "/c/d");
  struct Case {
    std::string session;
    std::string file;
    int code;
    std::string root;
  };
  const Case cases[] = {
      {"", r() + "/a/b/x.py", 0, r() + "/a"},
      {"", r() + "/c/d/x.py", 0, r()},
      {"", r() + "/t/x.ts", 0, r()},
      {"", r() + "/a/b/notes.txt", 1, ""},
      {"", dir_ / "outside.py", 2, ""},
  };
  for (const Case& c : cases) {
    const WorkspaceRoot found = resolveWorkspaceRoot(c.session, c.file);
    EXPECT_EQ(found.code, c.code) << c.file;
    EXPECT_EQ(found.root, c.root) << c.file;
  }
}

TEST_F(WorkspaceRoots, OutsideGitEvenBesideAMarker) {
  testing::makeDirs(r());
  writeText(r() + "/pyproject.toml", "");
  EXPECT_EQ(resolveWorkspaceRoot("", r() + "/x.py").code, 2);
}

TEST_F(WorkspaceRoots, NestedRepositoryUsesTheSessionRepository) {
  testing::makeRepo(r());
  testing::makeRepo(r() + "/sub");
  const WorkspaceRoot found = resolveWorkspaceRoot(r(), r() + "/sub/x.py");
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.root, r());
  // Without the session root the nested repository is its own top.
  EXPECT_EQ(resolveWorkspaceRoot("", r() + "/sub/x.py").root, r() + "/sub");
  // A sibling whose name extends the session root is not inside it.
  testing::makeRepo(r() + "x");
  EXPECT_EQ(resolveWorkspaceRoot(r(), r() + "x/y.py").root, r() + "x");
}

TEST(GitRoot, FindsDotGitFileAndStopsAtTheTop) {
  TempDir dir("lsp-git-");
  testing::makeDirs(dir / "w/deep/er");
  writeText(dir / "w/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(findGitRoot(dir / "w/deep/er/"), dir / "w");
  EXPECT_EQ(findGitRoot(dir.path()), std::nullopt);
}

TEST(FileUri, EncodesSpacesAndPercentAndDecodesBack) {
  EXPECT_EQ(fileUri("/a/b c%d.py"), "file:///a/b%20c%25d.py");
  EXPECT_EQ(fileUri("/a/x-y_z.~/é"), "file:///a/x-y_z.~/%C3%A9");
  EXPECT_EQ(uriPath("file:///a/b%20c.py"), "/a/b c.py");
  EXPECT_EQ(uriPath("file:///a/b%2"), "/a/b%2");
  EXPECT_EQ(uriPath("file:///a/b%zz"), "/a/b%zz");
  EXPECT_EQ(uriPath(fileUri("/a/%20 é")), "/a/%20 é");
  EXPECT_EQ(uriPath("untitled:x"), "untitled:x");
}

TEST(PathNotFound, LeavesTheMessage) {
  tools::ToolContext context;
  files::reportPathNotFound(context, "/no/such");
  EXPECT_EQ(context.errorDetail.value_or(""), "path not found: '/no/such' (用绝对路径或 ~/...?)");
}

}  // namespace
}  // namespace varnell::lsp
