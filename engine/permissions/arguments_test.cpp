#include "engine/permissions/arguments.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/base/test_support.hpp"

namespace varnell::permissions {
namespace {

TEST(CallArguments, TargetPathAndCommand) {
  EXPECT_EQ(targetPathRaw(R"({"file_path":7,"path":"a\/b"})"), "a\\/b");
  EXPECT_EQ(targetPath(R"({"file_path":7,"path":"a\/b"})"), "a/b");
  EXPECT_EQ(targetPathRaw(R"({"notebook_path":"n","path":"p"})"), "n");
  EXPECT_EQ(targetPath(R"({"old":"x"})"), std::nullopt);
  EXPECT_EQ(commandArgument(R"({"command":"ls\t-l"})"), "ls\t-l");
  EXPECT_EQ(commandArgument(R"({"command":""})"), std::nullopt);
  EXPECT_EQ(commandArgument(R"({"command":["ls"]})"), std::nullopt);
}

TEST(PathOperations, NormaliseJoinAndContain) {
  PathBuffer buffer;
  EXPECT_EQ(normalizeAbsolutePath(buffer, "/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(normalizeAbsolutePath(buffer, "/.."), "/");
  EXPECT_EQ(normalizeAbsolutePath(buffer, "rel/x"), std::nullopt);
  EXPECT_EQ(normalizeAbsolutePath(buffer, "/" + std::string(1024, 'a')), std::nullopt);
  EXPECT_EQ(joinPath(buffer, "", "x"), "/x");
  EXPECT_EQ(joinPath(buffer, "/w", std::string(1021, 'a'))->size(), 1024u);
  EXPECT_EQ(joinPath(buffer, "/w", std::string(1022, 'a')), std::nullopt);
  EXPECT_TRUE(isUnderDir("/work", "/work"));
  EXPECT_TRUE(isUnderDir("/work/", "/work/a"));
  EXPECT_TRUE(isUnderDir("/work/./", "/work/a"));
  EXPECT_FALSE(isUnderDir("/work", "/workshop"));
  EXPECT_FALSE(isUnderDir("", "/work"));
}

TEST(WorkingDirectories, LexicalAndResolved) {
  MatchContext context{"/w", "/w", "/h", {}};
  EXPECT_TRUE(context.isLexicallyInsideWorkingDirs("src/a.c"));
  EXPECT_FALSE(context.isLexicallyInsideWorkingDirs("../x"));
  EXPECT_FALSE(context.isLexicallyInsideWorkingDirs("~/n"));
  context.extraWorkingDirectories = {"/h"};
  EXPECT_TRUE(context.isLexicallyInsideWorkingDirs("~/n"));

  varnell::testing::TempDir work, outside;
  std::ofstream(outside / "secret") << "s";
  std::filesystem::create_symlink(outside / "secret", work / "link");
  std::ofstream(work / "plain") << "p";
  MatchContext real{work.path(), work.path(), "/h", {}};
  EXPECT_TRUE(real.isInsideWorkingDirs(work / "plain"));
  EXPECT_TRUE(real.isInsideWorkingDirs(work / "new/file"));  // not created yet
  EXPECT_FALSE(real.isInsideWorkingDirs(work / "link"));
  EXPECT_FALSE(real.isInsideWorkingDirs(outside / "secret"));
}

TEST(MemoryDirectory, NewFilesLinksAndMissingParents) {
  varnell::testing::TempDir root, elsewhere;
  std::filesystem::create_directories(root / "m/sub");
  std::filesystem::create_directory_symlink(root / "m", root / "alias");
  std::filesystem::create_symlink(elsewhere / "target", root / "m/dangling");
  const std::string memory = root / "m";
  EXPECT_TRUE(isInsideMemoryDir(memory, root / "m/sub/new.md"));
  EXPECT_FALSE(isInsideMemoryDir(memory, root / "m/missing/new.md"));
  EXPECT_TRUE(isInsideMemoryDir(root / "alias", root / "m/sub/new.md"));
  EXPECT_TRUE(isInsideMemoryDir(memory, root / "alias/sub/new.md"));
  EXPECT_FALSE(isInsideMemoryDir(memory, root / "m/dangling"));
  EXPECT_FALSE(isInsideMemoryDir(memory, root / "mx/new.md"));
  EXPECT_FALSE(isInsideMemoryDir("", root / "m/sub/new.md"));
}

TEST(CredentialStore, CommandsThatReadSecrets) {
  const struct {
    const char* command;
    bool reads;
  } cases[] = {
      {"security find-generic-password -s svc", true},
      {"/usr/bin/security export -k login.keychain", true},
      {"security list-keychains", false},
      {"security $CMD", true},
      {"security `x`", true},
      {"echo 'find-generic-password'", true},
      {"f\\ind-internet-password", true},
      {"secret-tool lookup x y", true},
      {"ls;security dump-keychain", true},
      {"security list-keychains export", false},
      {"git status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readsCredentialStore(c.command), c.reads) << c.command;
}

}  // namespace
}  // namespace varnell::permissions
