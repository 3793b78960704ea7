// The bubblewrap argument list and its seccomp filter. An outer /bin/sh runs
// a short script that decodes the octal-escaped filter into a pipe and hands
// it to bwrap on descriptor 9; bwrap mounts the root read-only, binds the
// writable directories, hides the denied paths and runs the command.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/log.hpp"
#include "engine/shell/sandbox.hpp"

namespace varnell::shell::sandbox {
namespace {

constexpr std::size_t kPathBuffer = 1024;

// Classic BPF instruction codes and seccomp return values.
constexpr std::uint16_t kLoadAbs = 0x20;
constexpr std::uint16_t kJeq = 0x15;
constexpr std::uint16_t kJge = 0x35;
constexpr std::uint16_t kJset = 0x45;
constexpr std::uint16_t kAnd = 0x54;
constexpr std::uint16_t kRet = 0x06;
constexpr std::uint32_t kKill = 0x80000000U;
constexpr std::uint32_t kEperm = 0x00050001U;
constexpr std::uint32_t kEnosys = 0x00050026U;
constexpr std::uint32_t kAllow = 0x7FFF0000U;
constexpr std::uint32_t kAuditArchX8664 = 0xC000003EU;

// Offsets in the seccomp data.
constexpr std::uint32_t kNr = 0;
constexpr std::uint32_t kArch = 4;
constexpr std::uint32_t kArg0 = 16;
constexpr std::uint32_t kArg1 = 24;

// x86-64 calls refused with EPERM outright: io_uring, tracing and memory of
// other processes, namespaces and mounts, kernel modules and keys, and the
// other ways out of a confined process.
constexpr std::array<std::uint32_t, 48> kDeniedCalls = {
    425, 426, 427, 101, 310, 311, 312, 321, 298, 323, 438, 308, 272, 165, 166, 155,
    161, 428, 429, 430, 431, 432, 433, 442, 304, 303, 175, 313, 176, 246, 320, 169,
    167, 168, 103, 163, 179, 443, 248, 249, 250, 212, 172, 173, 154, 134, 300, 301};

constexpr std::uint32_t kClone3 = 435;
constexpr std::uint32_t kClone = 56;
constexpr std::uint32_t kNewNamespaceFlags = 0x7E020080U;
constexpr std::uint32_t kIoctl = 16;
constexpr std::uint32_t kTiocsti = 0x5412;
constexpr std::uint32_t kTioclinux = 0x541C;
constexpr std::uint32_t kSocket = 41;
constexpr std::uint32_t kSocketpair = 53;

class Program {
 public:
  void add(std::uint16_t code, std::uint8_t jt, std::uint8_t jf, std::uint32_t k) {
    if (size_ == program_.size()) std::abort();
    program_[size_++] = {code, jt, jf, k};
  }
  void load(std::uint32_t offset) { add(kLoadAbs, 0, 0, offset); }
  void ret(std::uint32_t value) { add(kRet, 0, 0, value); }
  std::vector<BpfInstruction> take() const {
    return {program_.begin(), program_.begin() + static_cast<std::ptrdiff_t>(size_)};
  }

 private:
  std::array<BpfInstruction, kMaxFilterInstructions> program_{};
  std::size_t size_ = 0;
};

// The parent of a path: the part before its last "/", trailing separators
// ignored; "/" below the root; none for "/" or a name without "/".
std::optional<std::string_view> parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string_view("/");
  return path.substr(0, slash);
}

bool liesWithin(std::string_view path, std::string_view bind) {
  if (!path.starts_with(bind)) return false;
  return path.size() == bind.size() || bind.ends_with('/') || path[bind.size()] == '/';
}

// A deny_write entry that does not exist: its nearest existing ancestor
// becomes read-only when it lies under a writable bind.
void denyMissing(std::vector<std::string>& args, const std::vector<std::string>& binds,
                 std::string_view configured, const std::string& expanded) {
  std::string_view current = expanded;
  std::optional<std::string> ancestor;
  while (!ancestor) {
    const auto parent = parentOf(current);
    if (!parent || parent->size() >= current.size()) return;
    ancestor = resolveExisting(*parent);
    current = *parent;
  }
  const bool writable = std::any_of(binds.begin(), binds.end(), [&](const std::string& bind) {
    return liesWithin(*ancestor, bind);
  });
  if (!writable) return;
  util::log::warn("sandbox", "denyWrite ", configured, " does not exist; ", *ancestor,
                  " is read-only for this command instead");
  appendArgs(args, {"--ro-bind", *ancestor, *ancestor});
}

}  // namespace

const std::string_view kSeccompDeliveryScript =
    "if command test -e /proc/self/fd/8 || command test -e /proc/self/fd/9; then\n"
    "    command printf '%s\\n' 'sandbox: descriptors 8 and 9 are reserved for seccomp "
    "delivery' >&2\n"
    "    exit 125\n"
    "fi\n"
    "exec 8<&0 || exit 125\n"
    "command printf '%b' \"$1\" 8<&- | {\n"
    "    exec 9<&0 0<&8 8<&- || exit 125\n"
    "    shift\n"
    "    exec \"$@\"\n"
    "}";

std::vector<BpfInstruction> seccompFilter(bool isolateNetwork) {
  Program p;
  p.load(kArch);
  p.add(kJeq, 1, 0, kAuditArchX8664);
  p.ret(kKill);
  p.load(kNr);
  p.add(kJge, 0, 1, 512);
  p.ret(kKill);
  for (const std::uint32_t call : kDeniedCalls) {
    p.add(kJeq, 0, 1, call);
    p.ret(kEperm);
  }
  p.add(kJeq, 0, 1, kClone3);
  p.ret(kEnosys);

  p.add(kJeq, 0, 3, kClone);
  p.load(kArg0);
  p.add(kJset, 0, 1, kNewNamespaceFlags);
  p.ret(kEperm);

  p.load(kNr);
  p.add(kJeq, 0, 5, kIoctl);
  p.load(kArg1);
  p.add(kJeq, 0, 1, kTiocsti);
  p.ret(kEperm);
  p.add(kJeq, 0, 1, kTioclinux);
  p.ret(kEperm);

  p.load(kNr);
  if (isolateNetwork) {
    p.add(kJeq, 0, 1, kSocket);
    p.ret(kEperm);
  } else {
    p.add(kJeq, 0, 5, kSocket);
    p.load(kArg0);
    p.add(kJeq, 2, 0, 2);   // AF_INET
    p.add(kJeq, 1, 0, 10);  // AF_INET6
    p.ret(kEperm);
    p.ret(kAllow);
  }

  p.add(kJeq, 0, 8, kSocketpair);
  p.load(kArg0);
  p.add(kJeq, 1, 0, 1);  // AF_UNIX
  p.ret(kEperm);
  p.load(kArg1);
  p.add(kAnd, 0, 0, 0xF);  // the type without its flags
  p.add(kJeq, 2, 0, 1);    // SOCK_STREAM
  p.add(kJeq, 1, 0, 5);    // SOCK_SEQPACKET
  p.ret(kEperm);
  p.ret(kAllow);
  return p.take();
}

std::string encodeFilter(std::span<const BpfInstruction> program) {
  std::string out;
  out.reserve(program.size() * 8 * 5);
  auto put = [&out](std::uint8_t byte) {
    out += '\\';
    out += '0';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  };
  for (const BpfInstruction& insn : program) {
    put(static_cast<std::uint8_t>(insn.code & 0xFF));
    put(static_cast<std::uint8_t>(insn.code >> 8));
    put(insn.jt);
    put(insn.jf);
    for (int shift = 0; shift < 32; shift += 8) put(static_cast<std::uint8_t>(insn.k >> shift));
  }
  return out;
}

std::expected<std::string_view, Error> copyPathZ(std::span<char> buffer, std::string_view path) {
  if (path.size() + 1 > buffer.size()) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(buffer.data(), path.data(), path.size());
  buffer[path.size()] = '\0';
  return std::string_view(buffer.data(), path.size());
}

std::optional<std::string> resolveExisting(std::string_view path) {
  char copy[kPathBuffer];
  if (!copyPathZ(copy, path)) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(copy, resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::string expandBwrapPath(std::string_view path, const BwrapInputs& inputs) {
  if (!inputs.home.empty()) {
    if (path == "~") return std::string(inputs.home);
    if (path.size() >= 2 && path.starts_with("~/")) {
      std::string out(inputs.home);
      out += '/';
      out += path.substr(2);
      return out;
    }
  }
  if (path.starts_with('/') || path == inputs.cwd) return std::string(path);
  std::string out(inputs.cwd);
  out += '/';
  out += path;
  return out;
}

void addWritableBind(std::vector<std::string>& binds, const BwrapInputs& inputs,
                     std::string_view path) {
  auto real = resolveExisting(expandBwrapPath(path, inputs));
  if (!real) return;
  if (std::find(binds.begin(), binds.end(), *real) != binds.end()) return;
  binds.push_back(std::move(*real));
}

void appendArgs(std::vector<std::string>& list, std::initializer_list<std::string_view> strings) {
  for (const std::string_view s : strings) list.emplace_back(s);
}

std::vector<std::string> bwrapArgv(std::string_view bwrapProgram, std::string_view shell,
                                   const BwrapInputs& inputs, std::string_view command) {
  std::vector<std::string> inner;
  appendArgs(inner, {bwrapProgram, "--seccomp", "9", "--ro-bind", "/", "/", "--dev", "/dev",
                     "--proc", "/proc"});

  std::vector<std::string> binds;
  addWritableBind(binds, inputs, inputs.cwd);
  for (const std::string& root : inputs.extra_roots) addWritableBind(binds, inputs, root);
  if (inputs.git_dir) addWritableBind(binds, inputs, *inputs.git_dir);
  if (inputs.temp_dir_set) {
    if (inputs.temp_dir) addWritableBind(binds, inputs, *inputs.temp_dir);
  } else {
    addWritableBind(binds, inputs, inputs.tmp);
    addWritableBind(binds, inputs, "/tmp");
    addWritableBind(binds, inputs, "/var/tmp");
  }
  for (const std::string& path : inputs.write_paths) addWritableBind(binds, inputs, path);
  for (const std::string& bind : binds) appendArgs(inner, {"--bind", bind, bind});

  for (const std::string& entry : inputs.deny_write) {
    const std::string expanded = expandBwrapPath(entry, inputs);
    if (auto real = resolveExisting(expanded)) {
      appendArgs(inner, {"--ro-bind", *real, *real});
    } else {
      denyMissing(inner, binds, entry, expanded);
    }
  }

  for (const std::string& entry : inputs.deny_read) {
    const auto real = resolveExisting(expandBwrapPath(entry, inputs));
    if (!real) continue;
    struct stat info {};
    if (::stat(real->c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      appendArgs(inner, {"--tmpfs", *real, "--remount-ro", *real});
    } else {
      appendArgs(inner, {"--ro-bind", "/dev/null", *real});
    }
  }

  appendArgs(inner, {"--unshare-pid", "--unshare-ipc", "--new-session", "--die-with-parent"});
  if (inputs.isolate_network) appendArgs(inner, {"--unshare-net"});
  if (inputs.temp_dir_set && inputs.temp_dir) {
    const std::string_view dir = *inputs.temp_dir;
    appendArgs(inner, {"--setenv", "TMPDIR", dir, "--setenv", "TMP", dir, "--setenv", "TEMP", dir});
  }
  if (inputs.cwd.starts_with('/')) appendArgs(inner, {"--chdir", inputs.cwd});
  appendArgs(inner, {"--", shell, "-c", command});

  const std::vector<BpfInstruction> filter = seccompFilter(inputs.isolate_network);
  std::vector<std::string> argv;
  argv.reserve(inner.size() + 5);
  appendArgs(argv, {"/bin/sh", "-c", kSeccompDeliveryScript, "quillmarks-seccomp"});
  argv.push_back(encodeFilter(filter));
  for (std::string& arg : inner) argv.push_back(std::move(arg));
  return argv;
}

}  // namespace varnell::shell::sandbox
