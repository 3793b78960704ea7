#include "engine/shell/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::shell::sandbox {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

// ---------------------------------------------------------------------------
// A classic BPF interpreter over the seccomp data, enough for the filter.

struct SeccompData {
  std::uint32_t nr = 0;
  std::uint32_t arch = 0xC000003E;
  std::uint64_t args[6] = {};
};

std::uint32_t loadWord(const SeccompData& data, std::uint32_t offset) {
  unsigned char bytes[64] = {};
  std::memcpy(bytes, &data.nr, 4);
  std::memcpy(bytes + 4, &data.arch, 4);
  std::memcpy(bytes + 16, data.args, sizeof data.args);
  EXPECT_LE(offset + 4, sizeof bytes);
  std::uint32_t word = 0;
  std::memcpy(&word, bytes + offset, 4);
  return word;
}

// Runs the program; a jump past the end or an unknown code fails the test.
std::uint32_t run(const std::vector<BpfInstruction>& program, const SeccompData& data) {
  std::uint32_t acc = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const BpfInstruction& insn = program[pc];
    switch (insn.code) {
      case 0x20: acc = loadWord(data, insn.k); break;
      case 0x54: acc &= insn.k; break;
      case 0x06: return insn.k;
      case 0x15: pc += acc == insn.k ? insn.jt : insn.jf; break;
      case 0x35: pc += acc >= insn.k ? insn.jt : insn.jf; break;
      case 0x45: pc += (acc & insn.k) != 0 ? insn.jt : insn.jf; break;
      default: ADD_FAILURE() << "unknown code " << insn.code; return 0;
    }
  }
  ADD_FAILURE() << "ran past the end";
  return 0;
}

constexpr std::uint32_t kKill = 0x80000000U;
constexpr std::uint32_t kEperm = 0x00050001U;
constexpr std::uint32_t kEnosys = 0x00050026U;
constexpr std::uint32_t kAllow = 0x7FFF0000U;

SeccompData call(std::uint32_t nr, std::uint64_t arg0 = 0, std::uint64_t arg1 = 0) {
  SeccompData data;
  data.nr = nr;
  data.args[0] = arg0;
  data.args[1] = arg1;
  return data;
}

TEST(SeccompFilter, DecidesEachCallAsTheSandboxExpects) {
  const auto open = seccompFilter(false);
  const auto isolated = seccompFilter(true);
  ASSERT_EQ(open.size(), 132u);
  ASSERT_EQ(isolated.size(), 128u);

  struct Case {
    const char* what;
    SeccompData data;
    std::uint32_t open;
    std::uint32_t isolated;
  };
  SeccompData i386 = call(0);
  i386.arch = 0x40000003;
  const Case cases[] = {
      {"read", call(0), kAllow, kAllow},
      {"ptrace", call(101), kEperm, kEperm},
      {"mount", call(165), kEperm, kEperm},
      {"unshare", call(272), kEperm, kEperm},
      {"fanotify_mark (last of the list)", call(301), kEperm, kEperm},
      {"io_uring_setup (first of the list)", call(425), kEperm, kEperm},
      {"clone3", call(435), kEnosys, kEnosys},
      {"clone of a thread", call(56, 0x3D0F00), kAllow, kAllow},
      {"clone with CLONE_NEWUSER", call(56, 0x10000000), kEperm, kEperm},
      {"clone with CLONE_NEWNS", call(56, 0x00020000), kEperm, kEperm},
      {"ioctl TIOCSTI", call(16, 0, 0x5412), kEperm, kEperm},
      {"ioctl TIOCLINUX", call(16, 0, 0x541C), kEperm, kEperm},
      {"ioctl TCGETS", call(16, 0, 0x5401), kAllow, kAllow},
      {"socket AF_UNIX", call(41, 1), kEperm, kEperm},
      {"socket AF_INET", call(41, 2), kAllow, kEperm},
      {"socket AF_INET6", call(41, 10), kAllow, kEperm},
      {"socket AF_NETLINK", call(41, 16), kEperm, kEperm},
      {"socketpair unix stream, cloexec", call(53, 1, 1 | 0x80000), kAllow, kAllow},
      {"socketpair unix seqpacket", call(53, 1, 5), kAllow, kAllow},
      {"socketpair unix datagram", call(53, 1, 2), kEperm, kEperm},
      {"socketpair inet", call(53, 2, 1), kEperm, kEperm},
      {"call 512", call(512), kKill, kKill},
      {"x32 call bit", call(0x40000000), kKill, kKill},
      {"another architecture", i386, kKill, kKill},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(open, c.data), c.open) << c.what;
    EXPECT_EQ(run(isolated, c.data), c.isolated) << c.what;
  }
}

TEST(SeccompFilter, EncodesEveryByteAsAnOctalEscape) {
  const std::vector<BpfInstruction> one = {{0x0006, 1, 2, 0x7FFF0000U}};
  EXPECT_EQ(encodeFilter(one), "\\0006\\0000\\0001\\0002\\0000\\0000\\0377\\0177");
  EXPECT_EQ(encodeFilter(seccompFilter(false)).size(), 5280u);
  EXPECT_EQ(encodeFilter(seccompFilter(true)).size(), 5120u);
}

// ---------------------------------------------------------------------------
// The argument list.

std::vector<std::string> tail(const std::vector<std::string>& argv) {
  return {argv.begin() + 5, argv.end()};
}

TEST(BwrapArgv, BuildsTheOuterScriptAndTheInnerList) {
  TempDir cwd;
  const std::vector<std::string> none;
  BwrapInputs inputs;
  inputs.cwd = cwd.path();
  inputs.tmp = cwd.path();  // the same directory as cwd: bound once
  inputs.temp_dir_set = true;
  inputs.temp_dir = cwd.path();

  const auto argv = bwrapArgv("/usr/bin/bwrap", "/bin/bash", inputs, "echo hi");
  ASSERT_GT(argv.size(), 5u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], kSeccompDeliveryScript);
  EXPECT_EQ(argv[2].size(), 304u);
  EXPECT_EQ(std::count(argv[2].begin(), argv[2].end(), '\n'), 9);
  EXPECT_EQ(argv[3], "quillmarks-seccomp");
  EXPECT_EQ(argv[4], encodeFilter(seccompFilter(false)));
  const std::string& d = cwd.path();
  const std::vector<std::string> expected = {
      "/usr/bin/bwrap", "--seccomp", "9", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
      "/proc", "--bind", d, d, "--unshare-pid", "--unshare-ipc", "--new-session",
      "--die-with-parent", "--setenv", "TMPDIR", d, "--setenv", "TMP", d, "--setenv", "TEMP", d,
      "--chdir", d, "--", "/bin/bash", "-c", "echo hi"};
  EXPECT_EQ(tail(argv), expected);
}

TEST(BwrapArgv, BindsDeniesAndCutsTheNetwork) {
  TempDir cwd;
  TempDir extra;
  ::mkdir((cwd / "git").c_str(), 0700);
  ::mkdir((cwd / "secrets").c_str(), 0700);
  ::mkdir((cwd / "home").c_str(), 0700);
  ::mkdir((cwd / "home/w").c_str(), 0700);
  writeText(cwd / "token", "t");
  writeText(cwd / "locked", "l");
  ::symlink((cwd / "locked").c_str(), (cwd / "via-link").c_str());
  const std::vector<std::string> roots = {extra.path(), "missing-root", extra.path()};
  const std::vector<std::string> writes = {"~/w", "git"};
  const std::vector<std::string> denyWrite = {"via-link", "/nowhere/at/all"};
  const std::vector<std::string> denyRead = {"token", "secrets", "gone"};
  BwrapInputs inputs;
  inputs.cwd = cwd.path();
  const std::string home = cwd / "home";
  inputs.home = home;
  inputs.extra_roots = roots;
  inputs.git_dir = "git";
  inputs.write_paths = writes;
  inputs.deny_write = denyWrite;
  inputs.deny_read = denyRead;
  inputs.tmp = "/tmp";
  inputs.isolate_network = true;

  const auto argv = bwrapArgv("/bin/bwrap", "/bin/sh", inputs, "true");
  EXPECT_EQ(argv[4].size(), 5120u);
  const std::string& d = cwd.path();
  std::vector<std::string> expected = {
      "/bin/bwrap", "--seccomp", "9", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--bind", d, d, "--bind", extra.path(), extra.path(), "--bind", d + "/git", d + "/git",
      "--bind", "/tmp", "/tmp"};
  if (const auto varTmp = resolveExisting("/var/tmp")) {
    for (const std::string& s : {std::string("--bind"), *varTmp, *varTmp}) expected.push_back(s);
  }
  for (const std::string& s : std::initializer_list<std::string>{
           "--bind", d + "/home/w", d + "/home/w", "--ro-bind", d + "/locked", d + "/locked",
        "--ro-bind", "/dev/null", d + "/token", "--tmpfs", d + "/secrets", "--remount-ro",
        d + "/secrets", "--unshare-pid", "--unshare-ipc", "--new-session", "--die-with-parent",
        "--unshare-net", "--chdir", d, "--", "/bin/sh", "-c", "true"}) {
    expected.push_back(s);
  }
  EXPECT_EQ(tail(argv), expected);
}

TEST(BwrapArgv, KeepsRelativePlacesBelowTheWorkingDirectory) {
  const std::vector<std::string> none;
  BwrapInputs inputs;
  inputs.cwd = ".";
  inputs.temp_dir_set = true;  // no temporary directory at all
  const auto argv = bwrapArgv("/usr/bin/bwrap", "/bin/sh", inputs, "x");
  const auto inner = tail(argv);
  const auto real = resolveExisting(".");
  ASSERT_TRUE(real);
  const std::vector<std::string> expected = {
      "/usr/bin/bwrap", "--seccomp", "9", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
      "/proc", "--bind", *real, *real, "--unshare-pid", "--unshare-ipc", "--new-session",
      "--die-with-parent", "--", "/bin/sh", "-c", "x"};
  EXPECT_EQ(inner, expected);  // no "--chdir", no "--setenv", no /tmp

  struct Case {
    std::string_view path, home, cwd, expected;
  };
  const Case cases[] = {
      {"~", "/h", "/w", "/h"},
      {"~/", "/h", "/w", "/h/"},
      {"~/x", "/h", "/w", "/h/x"},
      {"~/x", "", "/w", "/w/~/x"},
      {"~x", "/h", "/w", "/w/~x"},
      {"/abs", "/h", "/w", "/abs"},
      {".", "/h", ".", "."},
      {"", "/h", "/w", "/w/"},
  };
  for (const Case& c : cases) {
    BwrapInputs in;
    in.home = c.home;
    in.cwd = c.cwd;
    EXPECT_EQ(expandBwrapPath(c.path, in), c.expected) << c.path;
  }
}

TEST(BwrapArgv, WarnsOnceForAMissingDeniedPathBelowAWritableBind) {
  varnell::testing::expectInFreshProcess([](varnell::testing::Scenario& s) {
    const std::string cwd = s.dir;
    ::mkdir((cwd + "/sub").c_str(), 0700);
    const std::vector<std::string> denyWrite = {"sub/a/b", "/nowhere/x"};
    BwrapInputs inputs;
    inputs.cwd = cwd;
    inputs.temp_dir_set = true;
    inputs.deny_write = denyWrite;
    const auto argv = bwrapArgv("/usr/bin/bwrap", "/bin/sh", inputs, "true");
    const std::string sub = cwd + "/sub";
    const auto at = std::find(argv.begin(), argv.end(), "--ro-bind");
    const auto second = std::find(at + 1, argv.end(), "--ro-bind");
    s.check(second != argv.end() && second + 2 < argv.end() && second[1] == sub &&
                second[2] == sub,
            "the existing ancestor is read-only");
    s.check(std::find(second + 1, argv.end(), "--ro-bind") == argv.end(),
            "nothing for the entry outside every bind");
    return std::vector<std::string>{"denyWrite sub/a/b does not exist; " + sub +
                                    " is read-only for this command instead"};
  });
}

TEST(SandboxPaths, CopyPathZAndResolveExistingStopAtTheBufferSize) {
  std::vector<char> buffer(1024);
  const std::string fits(1023, 'a');
  auto copied = copyPathZ(buffer, fits);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->size(), 1023u);
  EXPECT_EQ(buffer[1023], '\0');
  EXPECT_EQ(copyPathZ(buffer, std::string(1024, 'a')), std::unexpected(Error::NoSpaceLeft));

  TempDir dir;
  const std::string deep = varnell::testing::deepPath(dir.path(), 1024);
  writeText(deep, "x");
  EXPECT_FALSE(resolveExisting(deep));
  EXPECT_FALSE(resolveExisting(dir / "missing"));
  EXPECT_EQ(resolveExisting(dir / "."), dir.path());
}

// ---------------------------------------------------------------------------
// Seatbelt profile and the single line.

TEST(SeatbeltProfile, WritesEveryRowInOrder) {
  TempDir cwd;
  ::setenv("TMPDIR", cwd.path().c_str(), 1);
  SandboxSettings settings;
  settings.write_paths = {"~/w", "/no/such\"dir"};
  settings.deny_write = {"~"};
  settings.deny_read = {"~other/x", "back\\slash"};
  settings.network_list_1 = {"example"};  // ignored by Seatbelt
  const std::vector<std::string> roots = {"/no/root"};
  SandboxOptions options;
  options.cwd = cwd.path();
  options.home = "/h";
  options.settings = &settings;
  options.git_dir = "/no/git";
  options.extra_roots = roots;

  std::string devices;
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/tty", "/dev/stdin", "/dev/stdout",
                             "/dev/stderr", "/dev/random", "/dev/urandom"}) {
    const auto real = resolveExisting(device);
    devices += real ? "  (subpath \"" + *real + "\")\n" : "  (literal \"" + std::string(device) + "\")\n";
  }
  const std::string expected =
      "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n"
      "  (subpath \"" + cwd.path() + "\")\n"
      "  (subpath \"/no/root\")\n"
      "  (subpath \"/no/git\")\n" + devices +
      "  (regex #\"^/dev/fd/\")\n"
      "  (subpath \"" + cwd.path() + "\")\n"  // TMPDIR; no /private paths on this machine
      "  (subpath \"/h/w\")\n"
      "  (subpath \"/no/such\\\"dir\")\n"
      ")\n"
      "(deny file-write*\n  (subpath \"/h\")\n)\n"
      "(deny file-read*\n  (subpath \"~other/x\")\n  (subpath \"back\\\\slash\")\n)\n";
  EXPECT_EQ(seatbeltProfile(options), expected);

  settings.temp_dir_set = true;
  settings.deny_write.clear();
  settings.deny_read.clear();
  const std::string bare = seatbeltProfile(options);
  EXPECT_TRUE(bare.ends_with("  (subpath \"/no/such\\\"dir\")\n)\n")) << bare;
  EXPECT_EQ(bare.find("(subpath \"" + cwd.path() + "\")", bare.find("regex")), std::string::npos);
  EXPECT_EQ(seatbeltArgv("/p.sb", settings, "ls"),
            (std::vector<std::string>{"/usr/bin/sandbox-exec", "-f", "/p.sb", "/bin/bash", "-c",
                                      "ls"}));
  settings.temp_dir = "/t";
  EXPECT_EQ(seatbeltArgv("/p.sb", settings, "ls"),
            (std::vector<std::string>{"/usr/bin/sandbox-exec", "-f", "/p.sb", "/usr/bin/env",
                                      "TMPDIR=/t", "TMP=/t", "TEMP=/t", "/bin/bash", "-c", "ls"}));
  ::unsetenv("TMPDIR");
}

TEST(SeatbeltProfile, FilesArePrivateAndNumberedFromZero) {
  varnell::testing::expectInFreshProcess([](varnell::testing::Scenario& s) {
    ::setenv("TMPDIR", (s.dir + "/").c_str(), 1);  // one trailing slash is dropped
    const std::string prefix = s.dir + "/wrenfold_sb_" + std::to_string(::getpid()) + "_";
    auto first = writeSeatbeltProfile("(version 1)\n");
    auto second = writeSeatbeltProfile("(version 1)\n");
    s.check(first && *first == prefix + "0.sb", "first profile carries 0");
    s.check(second && *second == prefix + "1.sb", "second profile carries 1");
    struct stat info {};
    s.check(first && ::stat(first->c_str(), &info) == 0 && (info.st_mode & 07777) == 0600,
            "mode 0600");
    s.check(varnell::testing::readText(*first) == "(version 1)\n", "content");
    ::setenv("TMPDIR", (s.dir + "/" + std::string(1100, 'x')).c_str(), 1);
    s.check(writeSeatbeltProfile("x") == std::unexpected(Error::NoSpaceLeft), "too long");
    ::setenv("TMPDIR", (s.dir + "/missing").c_str(), 1);
    s.check(writeSeatbeltProfile("x") == std::unexpected(Error::WriteProfileFailed), "no dir");

    // A wrapped record removes its profile unless it is kept.
    WrappedCommand wrapped;
    wrapped.profile_path = *first;
    wrapped.keep_profile = 1;
    wrapped.remove();
    s.check(::access(first->c_str(), F_OK) == 0, "kept profile stays");
    wrapped.profile_path = *first;
    wrapped.keep_profile = 0;
    wrapped.remove();
    s.check(::access(first->c_str(), F_OK) != 0, "released profile is gone");
    {
      PreparedCommand prepared;
      prepared.profile_path = *second;
    }
    s.check(::access(second->c_str(), F_OK) != 0, "prepared command removes its profile");
    return std::vector<std::string>{"open Seatbelt temporary profile failed errno=NOENT(2)"};
  });
}

TEST(WrapCommand, QuotesEveryWord) {
  struct Case {
    std::string_view word, quoted;
  };
  const Case cases[] = {
      {"x'y", "'x'\\''y'"},
      {"", "''"},
      {"''", "''\\'''\\'''"},
      {"plain", "'plain'"},
      {"a b $HOME", "'a b $HOME'"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendSingleQuoted(out, c.word);
    EXPECT_EQ(out, c.quoted) << c.word;
  }
}

TEST(WrapCommand, FollowsTheSandboxChoice) {
  SandboxSettings settings;
  SandboxOptions options;
  options.settings = &settings;
  // Off: nothing to run instead.
  WrappedCommand off = wrapCommand("ls", options);
  EXPECT_EQ(off.error, Error::None);
  EXPECT_EQ(off.sandboxed, 0);
  EXPECT_TRUE(off.command_line.empty());
  // Seatbelt is absent here: unavailable when required, plain otherwise.
  settings.enabled = true;
  EXPECT_EQ(wrapCommand("ls", options, Mechanism::seatbelt).sandboxed, 0);
  settings.required = true;
  EXPECT_EQ(wrapCommand("ls", options, Mechanism::seatbelt).error, Error::SandboxUnavailable);
  // An excluded command runs plain even when required.
  settings.excluded_commands = {"git"};
  if (bubblewrapProgram()) {
    EXPECT_EQ(wrapCommand("  git status", options).error, Error::None);
  }
  options.disable_requested = true;
  EXPECT_EQ(wrapCommand("ls", options).sandboxed, 0);
}

TEST(PrepareSandbox, FillsTheBubblewrapListFromTheSettings) {
  const auto bwrap = bubblewrapProgram();
  if (!bwrap) GTEST_SKIP() << "bubblewrap is not installed";
  TempDir cwd;
  SandboxSettings settings;
  settings.enabled = true;
  settings.temp_dir_set = true;
  settings.temp_dir = cwd.path();
  settings.network_list_2 = {"blocked.example"};
  SandboxOptions options;
  options.cwd = cwd.path();
  options.settings = &settings;
  const PreparedCommand prepared = prepareSandbox("echo hi", options);
  ASSERT_EQ(prepared.state, PrepareState::sandboxed);
  EXPECT_EQ(prepared.error, Error::None);
  EXPECT_EQ(prepared.keep_profile, 1);
  EXPECT_FALSE(prepared.profile_path);
  ASSERT_GT(prepared.argv.size(), 6u);
  EXPECT_EQ(prepared.argv[4].size(), 5120u);  // the network is cut
  EXPECT_EQ(prepared.argv[5], *bwrap);
  const std::string shell = ::access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh";
  const std::vector<std::string> end = {"--", shell, "-c", "echo hi"};
  EXPECT_TRUE(std::equal(end.begin(), end.end(), prepared.argv.end() - 4));
  EXPECT_NE(std::find(prepared.argv.begin(), prepared.argv.end(), "--unshare-net"),
            prepared.argv.end());
}

}  // namespace
}  // namespace varnell::shell::sandbox
