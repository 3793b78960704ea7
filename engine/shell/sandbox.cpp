// Sandbox preparation for one command: the decision, the mechanism of the
// platform (a temporary Seatbelt profile on macOS, the bubblewrap list on
// Linux), and the sandboxed command rendered as one shell line.

#include "engine/shell/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "engine/base/file_lock.hpp"
#include "engine/base/log.hpp"
#include "engine/permissions/auto_allow.hpp"

namespace varnell::shell::sandbox {
namespace {

constexpr std::size_t kPathBuffer = 1024;

std::atomic<std::uint32_t> profileCounter{0};

std::string_view environmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string_view(value) : fallback;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

void unlinkBounded(const std::optional<std::string>& path) {
  if (!path || path->size() >= kPathBuffer) return;
  (void)::unlink(path->c_str());
}

// "~" and "~/..." with the home directory; anything else unchanged.
std::string expandTilde(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == "~") return std::string(home);
  if (path.size() >= 2 && path.starts_with("~/")) {
    std::string out(home);
    out += '/';
    out += path.substr(2);
    return out;
  }
  return std::string(path);
}

void appendQuoted(std::string& out, std::string_view path) {
  out += '"';
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void appendSubpath(std::string& out, std::string_view path) {
  const auto real = resolveExisting(path);
  out += "  (subpath ";
  appendQuoted(out, real ? std::string_view(*real) : path);
  out += ")\n";
}

// A device: its real path as a subpath, else a literal of the text (or
// nothing when `literalFallback` is off).
void appendDeviceRule(std::string& out, std::string_view path, bool literalFallback) {
  if (const auto real = resolveExisting(path)) {
    out += "  (subpath ";
    appendQuoted(out, *real);
    out += ")\n";
  } else if (literalFallback) {
    out += "  (literal ";
    appendQuoted(out, path);
    out += ")\n";
  }
}

std::string_view engineTmp() { return environmentOr("TMPDIR", "/tmp"); }

}  // namespace

PreparedCommand::PreparedCommand(PreparedCommand&& other) noexcept
    : argv(std::move(other.argv)),
      profile_path(std::exchange(other.profile_path, std::nullopt)),
      keep_profile(other.keep_profile),
      state(other.state),
      error(other.error) {}

PreparedCommand& PreparedCommand::operator=(PreparedCommand&& other) noexcept {
  if (this != &other) {
    unlinkBounded(profile_path);
    argv = std::move(other.argv);
    profile_path = std::exchange(other.profile_path, std::nullopt);
    keep_profile = other.keep_profile;
    state = other.state;
    error = other.error;
  }
  return *this;
}

PreparedCommand::~PreparedCommand() { unlinkBounded(profile_path); }

WrappedCommand::WrappedCommand(WrappedCommand&& other) noexcept
    : command_line(std::move(other.command_line)),
      profile_path(std::exchange(other.profile_path, std::nullopt)),
      keep_profile(other.keep_profile),
      sandboxed(other.sandboxed),
      error(other.error) {}

WrappedCommand& WrappedCommand::operator=(WrappedCommand&& other) noexcept {
  if (this != &other) {
    remove();
    command_line = std::move(other.command_line);
    profile_path = std::exchange(other.profile_path, std::nullopt);
    keep_profile = other.keep_profile;
    sandboxed = other.sandboxed;
    error = other.error;
  }
  return *this;
}

void WrappedCommand::remove() noexcept {
  if (keep_profile != 1) unlinkBounded(profile_path);
  profile_path.reset();
  command_line.clear();
  command_line.shrink_to_fit();
}

std::string seatbeltProfile(const SandboxOptions& options) {
  const SandboxSettings& settings = *options.settings;
  std::string out = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  appendSubpath(out, options.cwd);
  for (const std::string& root : options.extra_roots) appendSubpath(out, root);
  if (options.git_dir) appendSubpath(out, *options.git_dir);
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/tty", "/dev/stdin", "/dev/stdout",
                             "/dev/stderr", "/dev/random", "/dev/urandom"}) {
    appendDeviceRule(out, device, true);
  }
  out += "  (regex #\"^/dev/fd/\")\n";
  if (settings.temp_dir_set) {
    if (settings.temp_dir) appendSubpath(out, *settings.temp_dir);
  } else {
    appendSubpath(out, engineTmp());
    appendDeviceRule(out, "/private/tmp", false);
    appendDeviceRule(out, "/private/var/folders", false);
  }
  for (const std::string& path : settings.write_paths) {
    appendSubpath(out, expandTilde(path, options.home));
  }
  out += ")\n";
  if (!settings.deny_write.empty()) {
    out += "(deny file-write*\n";
    for (const std::string& path : settings.deny_write) {
      appendSubpath(out, expandTilde(path, options.home));
    }
    out += ")\n";
  }
  if (!settings.deny_read.empty()) {
    out += "(deny file-read*\n";
    for (const std::string& path : settings.deny_read) {
      appendSubpath(out, expandTilde(path, options.home));
    }
    out += ")\n";
  }
  return out;
}

std::expected<std::string, Error> writeSeatbeltProfile(std::string_view profile) {
  std::string_view dir = engineTmp();
  if (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  std::string path(dir);
  path += "/wrenfold_sb_";
  path += std::to_string(::getpid());
  path += '_';
  path += std::to_string(profileCounter.fetch_add(1));
  path += ".sb";
  char pathZ[kPathBuffer];
  if (!copyPathZ(pathZ, path)) return std::unexpected(Error::NoSpaceLeft);

  const int fd = ::open(pathZ, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    util::log::error("sandbox", "open Seatbelt temporary profile failed errno=",
                     file_lock::errnoName(err), "(", err, ")");
    return std::unexpected(Error::WriteProfileFailed);
  }
  std::size_t written = 0;
  while (written < profile.size()) {
    const ssize_t n = ::write(fd, profile.data() + written, profile.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(pathZ);
      return std::unexpected(Error::WriteProfileFailed);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

std::vector<std::string> seatbeltArgv(std::string_view profilePath,
                                      const SandboxSettings& settings, std::string_view command) {
  std::vector<std::string> argv;
  appendArgs(argv, {kSeatbeltProgram, "-f", profilePath});
  if (settings.temp_dir_set && settings.temp_dir) {
    argv.emplace_back("/usr/bin/env");
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      std::string assignment(name);
      assignment += '=';
      assignment += *settings.temp_dir;
      argv.push_back(std::move(assignment));
    }
  }
  appendArgs(argv, {"/bin/bash", "-c", command});
  return argv;
}

std::optional<std::string_view> bubblewrapProgram() noexcept {
  for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"}) {
    struct stat info {};
    if (::stat(candidate, &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

PreparedCommand prepareSandbox(std::string_view command, const SandboxOptions& options,
                               Mechanism mechanism) {
  PreparedCommand prepared;
  const SandboxSettings* settings = options.settings;
  const bool launcherPresent = mechanism == Mechanism::seatbelt
                                   ? exists(kSeatbeltProgram.data())
                                   : permissions::sandboxLauncherPresent();
  switch (permissions::sandboxChoice(settings, command, options.disable_requested,
                                     launcherPresent)) {
    case permissions::SandboxChoice::none:
      return prepared;
    case permissions::SandboxChoice::unavailable:
      prepared.state = PrepareState::unavailable;
      return prepared;
    case permissions::SandboxChoice::sandboxed:
      break;
  }
  const PrepareState missing =
      settings->required ? PrepareState::unavailable : PrepareState::notSandboxed;

  if (mechanism == Mechanism::seatbelt) {
    if (!exists(kSeatbeltProgram.data())) {
      prepared.state = missing;
      return prepared;
    }
    auto path = writeSeatbeltProfile(seatbeltProfile(options));
    if (!path) {
      prepared.error = path.error();
      return prepared;
    }
    prepared.profile_path = std::move(*path);
    prepared.argv = seatbeltArgv(*prepared.profile_path, *settings, command);
    prepared.keep_profile = 0;
    prepared.state = PrepareState::sandboxed;
    return prepared;
  }

  const auto bwrap = bubblewrapProgram();
  if (!bwrap) {
    prepared.state = missing;
    return prepared;
  }
  const std::string_view shell = exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  BwrapInputs inputs;
  inputs.cwd = options.cwd;
  inputs.home = options.home;
  inputs.write_paths = settings->write_paths;
  inputs.deny_write = settings->deny_write;
  inputs.deny_read = settings->deny_read;
  inputs.git_dir = options.git_dir;
  inputs.extra_roots = options.extra_roots;
  inputs.tmp = engineTmp();
  inputs.temp_dir = settings->temp_dir;
  inputs.temp_dir_set = settings->temp_dir_set;
  inputs.isolate_network = !settings->network_list_1.empty() || !settings->network_list_2.empty();
  prepared.argv = bwrapArgv(*bwrap, shell, inputs, command);
  prepared.keep_profile = 1;
  prepared.state = PrepareState::sandboxed;
  return prepared;
}

void appendSingleQuoted(std::string& out, std::string_view word) {
  out += '\'';
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

WrappedCommand wrapCommand(std::string_view command, const SandboxOptions& options,
                           Mechanism mechanism) {
  WrappedCommand wrapped;
  PreparedCommand prepared = prepareSandbox(command, options, mechanism);
  if (prepared.error != Error::None) {
    wrapped.error = prepared.error;
    return wrapped;
  }
  switch (prepared.state) {
    case PrepareState::notSandboxed:
      return wrapped;
    case PrepareState::unavailable:
      wrapped.error = Error::SandboxUnavailable;
      return wrapped;
    case PrepareState::sandboxed:
      break;
  }
  std::string line;
  for (std::size_t i = 0; i < prepared.argv.size(); ++i) {
    if (i > 0) line += ' ';
    appendSingleQuoted(line, prepared.argv[i]);
  }
  wrapped.command_line = std::move(line);
  wrapped.profile_path = std::exchange(prepared.profile_path, std::nullopt);
  wrapped.keep_profile = 0;
  wrapped.sandboxed = 1;
  return wrapped;
}

}  // namespace varnell::shell::sandbox
