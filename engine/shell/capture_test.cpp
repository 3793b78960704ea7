#include "engine/shell/capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/proc.hpp"
#include "engine/base/test_support.hpp"
#include "engine/shell/jobs_testing.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::shell::capture {
namespace {

using varnell::testing::TempDir;

proc::ArgvList shellArgv(std::string_view script) {
  proc::ArgvList argv;
  argv.appendDupe("/bin/sh");
  argv.appendDupe("-c");
  argv.appendDupe(script);
  argv.appendNull();
  return argv;
}

std::vector<std::string> spoolFiles(const TempDir& root) {
  const std::string directory = root / "tool-results/spool";
  if (::access(directory.c_str(), F_OK) != 0) return {};
  return varnell::testing::listDir(directory);
}

CaptureFile make(const TempDir& root, std::uint64_t cap) {
  auto capture = CaptureFile::create(root.path(), cap);
  if (!capture) std::abort();
  return std::move(*capture);
}

TEST(CaptureFile, CreateRefusesBadArgumentsWithoutTouchingTheDisk) {
  TempDir root;
  EXPECT_EQ(CaptureFile::create("", 10).error(), Error::ArtifactRootUnavailable);
  EXPECT_EQ(CaptureFile::create(root.path(), 0).error(), Error::ArtifactTooLarge);
  EXPECT_TRUE(varnell::testing::listDir(root.path()).empty());
}

TEST(CaptureFile, TwoCreatesGiveTwoPrivateFilesRemovedOnRelease) {
  TempDir root;
  std::string firstPath;
  {
    CaptureFile a = make(root, 10);
    CaptureFile b = make(root, 10);
    firstPath = a.path();
    for (const CaptureFile* capture : {&a, &b}) {
      const std::string name = capture->path().substr(capture->directory().size() + 1);
      ASSERT_EQ(name.size(), 8 + 32 + 4) << name;
      EXPECT_TRUE(name.starts_with("capture-") && name.ends_with(".tmp"));
      EXPECT_EQ(name.substr(8, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
      struct stat st {};
      ASSERT_EQ(::stat(capture->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(spoolFiles(root).size(), 2u);
  }
  EXPECT_TRUE(spoolFiles(root).empty());
}

TEST(CaptureFile, AppendRespectsTheCapAndSealing) {
  TempDir root;
  CaptureFile capture = make(root, 5);
  ASSERT_TRUE(capture.append("abc"));
  EXPECT_EQ(capture.append("def").error(), Error::ArtifactTooLarge);  // nothing written
  EXPECT_EQ(capture.size(), 3u);
  EXPECT_EQ(capture.readRange(0, 1).error(), Error::ArtifactCaptureNotSealed);
  ASSERT_TRUE(capture.append("de"));  // exactly the room left
  ASSERT_TRUE(capture.seal());
  EXPECT_EQ(capture.append("").error(), Error::ArtifactSpoolClosed);
  EXPECT_EQ(capture.seal().error(), Error::ArtifactSpoolClosed);
  EXPECT_EQ(*capture.readRange(0, 5), "abcde");
  EXPECT_EQ(*capture.readRange(5, 0), "");
  EXPECT_EQ(capture.readRange(5, 1).error(), Error::InvalidReadOffset);
  EXPECT_EQ(capture.readRange(6, 0).error(), Error::InvalidReadOffset);
  char buffer[4];
  ASSERT_TRUE(capture.readRange(1, 0));  // leaves the position at 1
  EXPECT_EQ(*capture.read(buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "bcde");
  EXPECT_EQ(*capture.read(buffer), 0u);

  CaptureFile empty = make(root, 5);
  EXPECT_EQ(empty.seal().error(), Error::ArtifactCaptureEmpty);
  EXPECT_EQ(*empty.sealAfterChild(), true);  // an empty child output is fine
}

TEST(CaptureFile, SealAfterChildCutsToTheCap) {
  TempDir root;
  CaptureFile capture = make(root, 65536);
  const std::string bytes(70000, 'x');
  ASSERT_EQ(::write(capture.descriptor(), bytes.data(), bytes.size()), 70000);
  EXPECT_EQ(*capture.sealAfterChild(), false);
  EXPECT_EQ(capture.size(), 65536u);
  struct stat st {};
  ASSERT_EQ(::stat(capture.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536);
  EXPECT_EQ(capture.sealAfterChild().error(), Error::ArtifactSpoolClosed);

  CaptureFile shared = make(root, 10);
  ASSERT_EQ(::chmod(shared.path().c_str(), 0640), 0);
  EXPECT_EQ(shared.sealAfterChild().error(), Error::ArtifactUnsafeFile);
}

TEST(CaptureFile, FilteredCopyDropsControlBytes) {
  TempDir root;
  CaptureFile source = make(root, 100);
  ASSERT_TRUE(source.append(std::string("a\0\x1b\tb\x7f", 6)));
  ASSERT_TRUE(source.seal());
  CaptureFile destination = make(root, 100);
  EXPECT_EQ(destination.fillFromReader(6, source).error(), Error::ArtifactCaptureNotSealed);
  ASSERT_TRUE(source.fillFromReader(6, destination));
  ASSERT_TRUE(destination.seal());
  EXPECT_EQ(*destination.readRange(0, destination.size()), "a\tb\x7f");
  // The destination's cap holds as in append.
  CaptureFile small = make(root, 3);
  EXPECT_EQ(source.fillFromReader(6, small).error(), Error::ArtifactTooLarge);
}

TEST(CollapsingWriter, FoldsWhitespaceRuns) {
  TempDir root;
  CaptureFile capture = make(root, 100);
  CollapsingWriter writer(capture);
  for (char c : std::string("  Hello \n\n world  \x01")) ASSERT_TRUE(writer.writeByte(c));
  ASSERT_TRUE(capture.seal());
  EXPECT_EQ(*capture.readRange(0, capture.size()), "Hello world");

  CaptureFile full = make(root, 1);
  CollapsingWriter tight(full);
  ASSERT_TRUE(tight.writeByte('a'));
  EXPECT_EQ(tight.writeByte('b').error(), Error::ArtifactTooLarge);
}

TEST(CaptureFile, TakeContentInlineOrStaged) {
  TempDir root;
  CaptureFile capture = make(root, 100);
  ASSERT_TRUE(capture.append("0123456789"));
  ASSERT_TRUE(capture.seal());
  tools::ContentResult inlined = capture.takeContent(root.path(), 1, true, 100);
  EXPECT_EQ(inlined.error, Error::None);
  EXPECT_EQ(inlined.tag, tools::ContentResult::kInline);
  EXPECT_EQ(inlined.inlineBytes, "0123456789");

  tools::ContentResult staged = capture.takeContent(root.path(), 1, false, 100);
  ASSERT_EQ(staged.error, Error::None);
  ASSERT_EQ(staged.tag, tools::ContentResult::kStaged);
  EXPECT_TRUE(staged.staged.present);
  EXPECT_EQ(staged.staged.inlineRetentionLimit, 65536u);
  EXPECT_EQ(staged.staged.staged.bytesWritten, 10u);
  EXPECT_EQ(staged.staged.staged.sha256,
            "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  EXPECT_EQ(varnell::testing::readText(staged.staged.staged.temporaryPath), "0123456789");

  // Staging fails (the root is a file): inline up to 64 KiB when permitted.
  const std::string notADirectory = root / "file";
  varnell::testing::writeText(notADirectory, "x");
  tools::ContentResult fallback = capture.takeContent(notADirectory, 0, true, 5);
  EXPECT_EQ(fallback.error, Error::None);
  EXPECT_EQ(fallback.inlineBytes, "0123456789");
  tools::ContentResult refused = capture.takeContent(notADirectory, 0, false, 5);
  EXPECT_NE(refused.error, Error::None);
}

// ---------------------------------------------------------------------------
// Captured runs

class CapturedRunTest : public ::testing::Test {
 protected:
  TempDir root_;
};

TEST_F(CapturedRunTest, ExitStatusesAndCaps) {
  {
    proc::ArgvList argv = shellArgv("echo out; head -c 70000 /dev/zero >&2; exit 0");
    auto run = runCaptured(argv.view(), root_.path(), nullptr, 0, {});
    ASSERT_TRUE(run) << errorName(run.error());
    EXPECT_EQ(run->exitStatus, 0);
    EXPECT_FALSE(run->complete);
    EXPECT_EQ(run->stderrCapture.size(), 65536u);
    EXPECT_EQ(*run->stdoutCapture.readRange(0, run->stdoutCapture.size()), "out\n");
  }
  {
    proc::ArgvList argv = shellArgv("echo $HOME; kill -SEGV $$");
    auto run = runCaptured(argv.view(), root_.path(), nullptr, 0, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitStatus, -11);
    EXPECT_TRUE(run->complete);
    // No environment: HOME is empty in the child.
    EXPECT_EQ(*run->stdoutCapture.readRange(0, run->stdoutCapture.size()), "\n");
  }
  EXPECT_TRUE(spoolFiles(root_).empty());
}

TEST_F(CapturedRunTest, MissingProgramFailsAtOnceWithItsErrno) {
  proc::ArgvList argv;
  argv.appendDupe("/nonexistent/program");
  argv.appendNull();
  // No retry: the run costs about one failed start, never the 150 ms retry
  // pause on top. The fastest of a few rounds of each keeps a busy machine's
  // stalls out of the comparison.
  using Clock = std::chrono::steady_clock;
  Clock::duration fastestRun = Clock::duration::max();
  Clock::duration fastestStart = Clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    auto run = runCaptured(argv.view(), root_.path(), nullptr, 0, {});
    fastestRun = std::min(fastestRun, Clock::now() - start);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), Error::ChildExecFailed);

    start = Clock::now();
    auto started = startChild(argv.view(), STDOUT_FILENO, STDERR_FILENO, std::nullopt, false,
                              nullptr);
    fastestStart = std::min(fastestStart, Clock::now() - start);
    ASSERT_FALSE(started);
  }
  EXPECT_LT(fastestRun, fastestStart + std::chrono::milliseconds(120));
  auto run = runCaptured(argv.view(), root_.path(), nullptr, 0, {});
  ASSERT_FALSE(run);
  ASSERT_TRUE(proc::lastChildFailure());
  EXPECT_EQ(proc::lastChildFailure()->stage, 2);
  EXPECT_EQ(proc::lastChildFailure()->childErrno, static_cast<std::uint32_t>(ENOENT));
  EXPECT_TRUE(spoolFiles(root_).empty());
}

TEST_F(CapturedRunTest, CancelAndTimeoutStopTheGroupAndRemoveTheFiles) {
  std::atomic<std::uint8_t> cancel{0};
  proc::ArgvList argv = shellArgv("echo $$ > " + (root_ / "pid") + "; sleep 30 & wait");
  std::thread canceller([&] {
    while (varnell::testing::readText(root_ / "pid").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel = 1;
  });
  auto run = runCaptured(argv.view(), root_.path(), &cancel, 0, {});
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), Error::Aborted);
  const pid_t group = std::atoi(varnell::testing::readText(root_ / "pid").c_str());
  EXPECT_EQ(jobs::testing::liveGroupMembers(group), 0);  // the background sleep went too
  EXPECT_EQ(spoolFiles(root_).size(), 0u);

  proc::ArgvList slow = shellArgv("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto timedOut = runCaptured(slow.view(), root_.path(), nullptr, 300, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error(), Error::Timeout);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // A poll and the stop pause after the timeout; the slack is for a loaded
  // machine (a stop that waited for the command would take 30 s).
  EXPECT_LT(took, std::chrono::milliseconds(300 + 25 + 200 + 2000));
  EXPECT_TRUE(spoolFiles(root_).empty());
}

TEST_F(CapturedRunTest, CancelEndsTheRunWithinAPollAndTheStopPause) {
  std::atomic<std::uint8_t> cancel{0};
  std::chrono::steady_clock::time_point setAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setAt = std::chrono::steady_clock::now();
    cancel = 1;
  });
  proc::ArgvList argv = shellArgv("sleep 30");
  auto run = runCaptured(argv.view(), root_.path(), &cancel, 0, {});
  const auto endedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), Error::Aborted);
  // One 25 ms poll and the 200 ms stop pause, with slack for a loaded machine
  // (a stop that waited for the command would take 30 s).
  EXPECT_LT(endedAt - setAt, std::chrono::milliseconds(225 + 2000));
  EXPECT_GE(endedAt - setAt, std::chrono::milliseconds(200));
}

TEST_F(CapturedRunTest, ProgressIsReportedEveryTwoSeconds) {
  std::vector<std::pair<std::uint64_t, std::string>> calls;
  proc::ArgvList argv = shellArgv("sleep 4.3");
  auto run = runCaptured(argv.view(), root_.path(), nullptr, 0,
                         [&](std::uint64_t elapsed, std::string_view program) {
                           calls.emplace_back(elapsed, std::string(program));
                         });
  ASSERT_TRUE(run);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[0].first, 2000u);
  EXPECT_GE(calls[1].first, 4000u);
  EXPECT_EQ(calls[0].second, "sh");
}

TEST(StartChild, DescriptorsEnvironmentAndDirectory) {
  TempDir dir;
  CaptureFile out = make(dir, 4096);
  const std::vector<std::string> env = {"ONLY=one"};
  proc::ArgvList argv = shellArgv(
      "pwd; echo \"$ONLY\"; echo err >&2; cat; "
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader");
  auto pid = startChild(argv.view(), out.descriptor(), out.descriptor(), dir.path(), false, &env);
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(out.sealAfterChild());
  EXPECT_EQ(*out.readRange(0, out.size()), dir.path() + "\none\nerr\nleader\n");

  auto missing = startChild(argv.view(), out.descriptor(), out.descriptor(),
                            std::string_view(dir / "missing"), false, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::ChildChdirFailed);
  EXPECT_EQ(proc::lastChildFailure()->stage, 1);
  EXPECT_EQ(proc::lastChildFailure()->childErrno, static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
}  // namespace varnell::shell::capture
