#include "engine/base/toolchain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/test_support.hpp"

namespace util::toolchain {
namespace {

namespace stdfs = std::filesystem;

// A private folder in which a test lays out programs.
class ToolTree : public varnell::testing::TempDir {
 public:
  ToolTree() : varnell::testing::TempDir("varnell-rg-") {}

  // Creates the folder (and parents) and returns its path.
  std::string dir(std::string_view name) const {
    std::string p = *this / name;
    stdfs::create_directories(p);
    return p;
  }
  // Creates a file "<folder>/<name>" with the given mode and returns its path.
  std::string file(std::string_view folder, std::string_view name, mode_t mode) const {
    std::string p = dir(folder) + "/" + std::string(name);
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    if (::chmod(p.c_str(), mode) != 0) std::abort();
    return p;
  }
};

// The same folder, spelled relative to the current directory.
std::string relativeTo(const std::string& absolute) {
  return stdfs::relative(absolute, stdfs::current_path()).string();
}

constexpr std::string_view kNoFixed[] = {"/nonexistent-varnell/rg"};

Environment bare() {
  Environment env;
  env.fixedLocations = kNoFixed;
  return env;
}

TEST(Toolchain, SearchOrderAndRefusedCandidates) {
  ToolTree t;
  const std::string envRg = t.file("env", "rg", 0755);
  const std::string pathRg = t.file("path", "rg", 0755);
  const std::string exeRg = t.file("exe", "rg", 0755);
  const std::string fixedRg = t.file("fixed", "rg", 0755);
  const std::string plain = t.file("plain", "rg", 0644);  // not executable
  const std::string dirRg = t.dir("dirrg/rg");             // a folder named rg
  t.dir("empty");
  ::symlink(envRg.c_str(), (t / "link-rg").c_str());
  const std::string pathDir = t / "path";
  const std::string exe = t / "exe/harrowby";
  const std::string_view fixed[] = {"/nonexistent-varnell/rg", fixedRg};

  struct Case {
    const char* label;
    Environment env;
    std::optional<RipgrepLocation> expected;
  };
  auto with = [](Environment env, auto&& edit) {
    edit(env);
    return env;
  };
  const Case cases[] = {
      {"RG_BIN wins over everything",
       with(bare(), [&](Environment& e) {
         e.rgBin = envRg;
         e.path = pathDir;
         e.executablePath = exe;
         e.fixedLocations = fixed;
       }),
       RipgrepLocation{envRg, RipgrepSource::Env}},
      {"RG_BIN through a symbolic link keeps the link path",
       with(bare(), [&](Environment& e) { e.rgBin = t / "link-rg"; }),
       RipgrepLocation{t / "link-rg", RipgrepSource::Env}},
      {"RG_BIN naming a missing file falls through to PATH",
       with(bare(), [&](Environment& e) {
         e.rgBin = t / "env/missing";
         e.path = pathDir;
       }),
       RipgrepLocation{pathRg, RipgrepSource::Path}},
      {"relative RG_BIN is not used",
       with(bare(), [&](Environment& e) { e.rgBin = relativeTo(envRg); }), std::nullopt},
      {"non-executable RG_BIN is not used",
       with(bare(), [&](Environment& e) { e.rgBin = plain; }), std::nullopt},
      {"RG_BIN naming a folder is not used",
       with(bare(), [&](Environment& e) { e.rgBin = dirRg; }), std::nullopt},
      {"empty PATH entries are skipped",
       with(bare(), [&](Environment& e) { e.path = "::" + pathDir + ":"; }),
       RipgrepLocation{pathRg, RipgrepSource::Path}},
      {"first PATH entry with an executable rg wins",
       with(bare(), [&](Environment& e) {
         e.path = t / "empty" + ":" + t / "plain" + ":" + t / "dirrg" + ":" + pathDir + ":" + t / "env";
       }),
       RipgrepLocation{pathRg, RipgrepSource::Path}},
      {"relative PATH entry is skipped",
       with(bare(), [&](Environment& e) { e.path = relativeTo(pathDir) + ":" + t / "env"; }),
       RipgrepLocation{envRg, RipgrepSource::Path}},
      {"only a relative PATH entry finds nothing",
       with(bare(), [&](Environment& e) { e.path = relativeTo(pathDir); }), std::nullopt},
      {"PATH wins over the executable's folder",
       with(bare(), [&](Environment& e) {
         e.path = pathDir;
         e.executablePath = exe;
       }),
       RipgrepLocation{pathRg, RipgrepSource::Path}},
      {"rg beside the executable",
       with(bare(), [&](Environment& e) {
         e.path = t / "empty";
         e.executablePath = exe;
         e.fixedLocations = fixed;
       }),
       RipgrepLocation{exeRg, RipgrepSource::ExecutableDir}},
      {"executable path without a slash gives no candidate",
       with(bare(), [&](Environment& e) { e.executablePath = "harrowby"; }), std::nullopt},
      {"relative executable path gives no candidate",
       with(bare(), [&](Environment& e) { e.executablePath = relativeTo(exe); }), std::nullopt},
      {"fixed locations in order, missing ones passed over",
       with(bare(), [&](Environment& e) {
         e.rgBin = t / "env/missing";
         e.executablePath = t / "empty/harrowby";
         e.fixedLocations = fixed;
       }),
       RipgrepLocation{fixedRg, RipgrepSource::Fixed}},
      {"nothing anywhere", bare(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discoverRipgrep(c.env), c.expected) << c.label;
  }
}

TEST(Toolchain, FixedLocationsAreTheSystemOnes) {
  EXPECT_EQ(std::vector<std::string_view>(std::begin(kFixedRipgrepLocations),
                                          std::end(kFixedRipgrepLocations)),
            (std::vector<std::string_view>{"/usr/bin/rg", "/usr/local/bin/rg"}));
  if (::access("/usr/bin/rg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/rg here";
  Environment env;  // default fixed list, nothing else
  EXPECT_EQ(discoverRipgrep(env), (RipgrepLocation{"/usr/bin/rg", RipgrepSource::Fixed}));
}

TEST(Toolchain, HostExecutablePathIsThisBinaryResolved) {
  auto exe = hostExecutablePath();
  ASSERT_TRUE(exe);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(*exe, resolved);
  EXPECT_NE(exe->find("engine_base_test"), std::string::npos);
}

// Restores RG_BIN when the test ends.
class RgBinGuard {
 public:
  RgBinGuard() {
    if (const char* v = std::getenv("RG_BIN")) saved_ = v;
  }
  ~RgBinGuard() {
    if (saved_) ::setenv("RG_BIN", saved_->c_str(), 1);
    else ::unsetenv("RG_BIN");
  }
  RgBinGuard(const RgBinGuard&) = delete;
  RgBinGuard& operator=(const RgBinGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(Toolchain, FindRipgrepSearchesOnceForTheProcess) {
  RgBinGuard guard;
  const auto before = discoverRipgrep(currentEnvironment());

  std::vector<const std::optional<RipgrepLocation>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &findRipgrep(); });
  for (auto& th : threads) th.join();
  const auto* first = &findRipgrep();
  for (const auto* s : seen) EXPECT_EQ(s, first);
  EXPECT_EQ(*first, before);

  // A ripgrep that appears later is not seen by the cached answer.
  ToolTree t;
  const std::string late = t.file("late", "rg", 0755);
  ::setenv("RG_BIN", late.c_str(), 1);
  EXPECT_EQ(discoverRipgrep(currentEnvironment()), (RipgrepLocation{late, RipgrepSource::Env}));
  EXPECT_EQ(&findRipgrep(), first);
  EXPECT_EQ(findRipgrep(), before);
}

}  // namespace
}  // namespace util::toolchain
