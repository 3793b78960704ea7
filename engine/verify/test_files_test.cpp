#include "engine/verify/test_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace varnell::test_evidence {
namespace {

namespace fs = std::filesystem;

TEST(TestFileNameTest, Table) {
  struct Case {
    std::string_view path;
    bool testFile;
  };
  const Case cases[] = {
      {"src/test_util.py", true},    {"test.py", true},           {"test_", true},            {"test", false},
      {"a/b_test.go", true},         {"x.test.ts", true},         {"x.spec.ts", true},
      {"x_spec.rb", true},           {"conftest.py", true},       {"tests/util.py", true},
      {"a\\tests\\util.py", true},   {"a/__tests__/u.js", true},  {"spec/h.rb", true},
      {"src/testing/u.py", false},   {"Tests/u.py", false},       {"src/util.py", false},
      {"a/test", false},             {"a\\test_x.c", true},       {"latest.py", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTestFileName(c.path), c.testFile) << c.path;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() /
                  ("test_files_" + std::to_string(::getpid()) + "_" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

TEST(ReadFileBoundedTest, KindsOfResult) {
  TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("big.txt", std::string(kMaxBoundedFileBytes + 1, 'x'));
  dir.write("edge.txt", std::string(kMaxBoundedFileBytes, 'y'));
  fs::create_symlink(dir.path / "a.txt", dir.path / "link.txt");
  fs::create_directories(dir.path / "sub");

  const std::string root = dir.path.string();
  BoundedFile a = readFileBounded(root, "a.txt");
  EXPECT_EQ(a.kind, BoundedFile::Kind::content);
  EXPECT_EQ(a.content, "hello");
  EXPECT_EQ(readFileBounded(root, "edge.txt").content.size(), kMaxBoundedFileBytes);
  EXPECT_EQ(readFileBounded(root, "big.txt").kind, BoundedFile::Kind::tooLarge);
  EXPECT_EQ(readFileBounded(root, "none.txt").kind, BoundedFile::Kind::missing);
  EXPECT_EQ(readFileBounded(root, "link.txt").kind, BoundedFile::Kind::unreadable);
  EXPECT_EQ(readFileBounded(root, "sub").kind, BoundedFile::Kind::unreadable);
}

TEST(RunGitCaptureTest, OutputFailureAndCap) {
  TempDir dir;
  const std::string root = dir.path.string();
  const std::array<std::string_view, 3> init = {"init", "-q", "."};
  auto made = runGitCapture(root, init, nullptr, 4096);
  ASSERT_TRUE(made);
  if (made->kind == GitCapture::Kind::notRun) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(made->kind, GitCapture::Kind::output);

  const std::array<std::string_view, 3> top = {"rev-parse", "--show-toplevel", "--show-prefix"};
  auto where = runGitCapture(root, top, nullptr, 65536);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->kind, GitCapture::Kind::output);
  EXPECT_EQ(where->output.substr(0, where->output.find('\n')),
            fs::canonical(dir.path).string());

  const std::array<std::string_view, 4> head = {"rev-parse", "--verify", "--quiet",
                                                 "HEAD^{commit}"};
  auto noCommit = runGitCapture(root, head, nullptr, 4096);
  ASSERT_TRUE(noCommit);
  EXPECT_EQ(noCommit->kind, GitCapture::Kind::failed);

  auto capped = runGitCapture(root, top, nullptr, 4);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->capped);

  std::atomic<std::uint8_t> cancel{1};
  auto aborted = runGitCapture(root, top, &cancel, 4096);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), Error::Aborted);
}

}  // namespace
}  // namespace varnell::test_evidence
