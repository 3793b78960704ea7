// The sandbox settings of an engine session: whether and how shell commands
// and the engine's helper programs run confined. Read by the command runner,
// the sandbox preparation, the sandboxed helpers and the permission layer's
// sandbox choice; none of them changes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::shell::sandbox {

struct SandboxSettings {
  // Temporary directory for sandboxed commands.
  std::optional<std::string> temp_dir;
  // False: the platform's default temporary directories are writable. True:
  // only temp_dir is (none when it is absent), and a present temp_dir is
  // exported to the command as TMPDIR, TMP and TEMP.
  bool temp_dir_set = false;
  // Further writable paths; a leading "~" is expanded.
  std::vector<std::string> write_paths;
  // Paths that stay read-only even inside a writable directory (messages
  // call this setting "denyWrite").
  std::vector<std::string> deny_write;
  // Paths the command may not read.
  std::vector<std::string> deny_read;
  // Network restrictions. Their entries are not interpreted here: any entry
  // in either list cuts the network under bubblewrap.
  std::vector<std::string> network_list_1;
  std::vector<std::string> network_list_2;
  // Command names that always run without the sandbox.
  std::vector<std::string> excluded_commands;
  // Sandboxing is on (file tools then open files through the sandboxed
  // helper).
  bool enabled = false;
  // With no sandbox mechanism available a command is refused instead of run
  // unconfined.
  bool required = false;
  // The Bash parameter dangerouslyDisableSandbox is honoured.
  bool allow_disable = false;
  // A Bash command that will run sandboxed is allowed without asking.
  bool auto_allow_bash_if_sandboxed = false;
};

// ---------------------------------------------------------------------------
// Preparing one command for the sandbox.

// The per-call input of the preparation.
struct SandboxOptions {
  std::string_view cwd = ".";  // working directory; "." when the caller has none
  std::string_view home;       // replaces a leading "~"; empty: no expansion
  const SandboxSettings* settings = nullptr;
  std::optional<std::string_view> git_dir;  // the git directory of cwd (writable)
  std::span<const std::string> extra_roots;  // further writable directories
  bool disable_requested = false;  // the command asks to run without the sandbox
};

enum class PrepareState : std::uint8_t {
  notSandboxed = 0,  // run the command unchanged
  unavailable = 1,   // a sandbox is required but none can be used
  sandboxed = 2,     // run argv
};

// The confinement mechanism: Seatbelt on macOS, bubblewrap on Linux.
enum class Mechanism : std::uint8_t { seatbelt = 0, bubblewrap = 1 };

#if defined(__APPLE__)
inline constexpr Mechanism kPlatformMechanism = Mechanism::seatbelt;
#else
inline constexpr Mechanism kPlatformMechanism = Mechanism::bubblewrap;
#endif

// The prepared command. Destruction removes a temporary Seatbelt profile
// still held (paths of 1024 bytes or more are only forgotten).
struct PreparedCommand {
  std::vector<std::string> argv;            // state sandboxed only
  std::optional<std::string> profile_path;  // the Seatbelt profile; none for bubblewrap
  std::uint8_t keep_profile = 0;            // 0 Seatbelt, 1 bubblewrap
  PrepareState state = PrepareState::notSandboxed;
  Error error = Error::None;

  PreparedCommand() = default;
  PreparedCommand(PreparedCommand&& other) noexcept;
  PreparedCommand& operator=(PreparedCommand&& other) noexcept;
  PreparedCommand(const PreparedCommand&) = delete;
  PreparedCommand& operator=(const PreparedCommand&) = delete;
  ~PreparedCommand();
};

// Decides whether `command` runs sandboxed and builds what runs it: the
// sandbox choice of the permission layer, then the mechanism's availability,
// then the Seatbelt profile or the bubblewrap argument list. Starts nothing.
// Errors: OutOfMemory, NoSpaceLeft (the profile path does not fit),
// WriteProfileFailed.
PreparedCommand prepareSandbox(std::string_view command, const SandboxOptions& options,
                               Mechanism mechanism = kPlatformMechanism);

// ---------------------------------------------------------------------------
// A sandboxed command as one shell line.

// The sandboxed command line and the Seatbelt profile it owns. remove() (or
// destruction) unlinks the profile unless keep_profile is 1.
struct WrappedCommand {
  std::string command_line;                 // empty when not sandboxed
  std::optional<std::string> profile_path;  // taken over from the prepared command
  std::uint8_t keep_profile = 0;  // set to 1 by a caller whose command outlives the call
  std::uint8_t sandboxed = 0;     // 1: run command_line instead of the plain command
  Error error = Error::None;

  WrappedCommand() = default;
  WrappedCommand(WrappedCommand&& other) noexcept;
  WrappedCommand& operator=(WrappedCommand&& other) noexcept;
  WrappedCommand(const WrappedCommand&) = delete;
  WrappedCommand& operator=(const WrappedCommand&) = delete;
  ~WrappedCommand() { remove(); }

  // Unless keep_profile is 1, unlinks a profile path of at most 1023 bytes
  // (a failure is ignored); then forgets the path and the command line.
  void remove() noexcept;
};

// The record the skills subsystem releases after an inline shell block.
using ProfileFile = WrappedCommand;

// Prepares the sandbox for `command` and renders the argument vector as one
// line of single-quoted words. Not sandboxed: an empty record. Unavailable:
// the error SandboxUnavailable. Errors of the preparation come back as they
// came.
WrappedCommand wrapCommand(std::string_view command, const SandboxOptions& options,
                           Mechanism mechanism = kPlatformMechanism);

// Appends `word` in single quotes, each ' written as '\''.
void appendSingleQuoted(std::string& out, std::string_view word);

// ---------------------------------------------------------------------------
// Seatbelt (macOS).

inline constexpr std::string_view kSeatbeltProgram = "/usr/bin/sandbox-exec";

// The Seatbelt profile text for the options (write paths, denied paths and
// temporary directories from the settings).
std::string seatbeltProfile(const SandboxOptions& options);

// Writes the profile to "<TMPDIR or /tmp>/wrenfold_sb_<pid>_<counter>.sb"
// (mode 0600, created exclusively) and returns its path. Errors: NoSpaceLeft,
// WriteProfileFailed.
std::expected<std::string, Error> writeSeatbeltProfile(std::string_view profile);

// "/usr/bin/sandbox-exec", "-f", the profile, the temporary-directory
// assignments through "/usr/bin/env" when a temp_dir is configured, then
// "/bin/bash", "-c" and the command.
std::vector<std::string> seatbeltArgv(std::string_view profilePath,
                                      const SandboxSettings& settings, std::string_view command);

// ---------------------------------------------------------------------------
// bubblewrap with a seccomp filter (Linux).

// "/usr/bin/bwrap", else "/bin/bwrap", when it is a regular file.
std::optional<std::string_view> bubblewrapProgram() noexcept;

// The inputs of the bubblewrap argument list.
struct BwrapInputs {
  std::string_view cwd = ".";
  std::string_view home;
  std::span<const std::string> write_paths;
  std::span<const std::string> deny_write;
  std::span<const std::string> deny_read;
  std::optional<std::string_view> git_dir;
  std::span<const std::string> extra_roots;
  std::string_view tmp = "/tmp";  // TMPDIR of the engine, or "/tmp"
  std::optional<std::string_view> temp_dir;
  bool temp_dir_set = false;
  bool isolate_network = false;
};

// The complete argument vector: "/bin/sh" "-c" <delivery script>
// "quillmarks-seccomp" <encoded filter>, then bwrap's own list ending in
// "--" <shell> "-c" <command>.
std::vector<std::string> bwrapArgv(std::string_view bwrapProgram, std::string_view shell,
                                   const BwrapInputs& inputs, std::string_view command);

// The shell script that decodes the filter onto descriptor 9 and execs bwrap.
extern const std::string_view kSeccompDeliveryScript;

// One classic BPF instruction in the seccomp layout.
struct BpfInstruction {
  std::uint16_t code = 0;
  std::uint8_t jt = 0;
  std::uint8_t jf = 0;
  std::uint32_t k = 0;
};

inline constexpr std::size_t kMaxFilterInstructions = 256;

// The seccomp program (132 instructions, 128 with the network cut).
std::vector<BpfInstruction> seccompFilter(bool isolateNetwork);

// Every byte of the program (8 per instruction, little-endian) as "\0" and
// three octal digits, for printf's %b.
std::string encodeFilter(std::span<const BpfInstruction> program);

// Writes `path` and a NUL byte into `buffer`; NoSpaceLeft when they do not
// fit. Returns the path as written, without the NUL.
std::expected<std::string_view, Error> copyPathZ(std::span<char> buffer, std::string_view path);

// The real path of an existing path; none for a path of 1024 bytes or more
// or one realpath cannot resolve.
std::optional<std::string> resolveExisting(std::string_view path);

// "~" and "~/..." with a home directory; absolute paths and cwd itself as
// they are; anything else below cwd.
std::string expandBwrapPath(std::string_view path, const BwrapInputs& inputs);

// Expands and resolves `path` and appends the real path unless it is there
// already; an unresolvable path is skipped.
void addWritableBind(std::vector<std::string>& binds, const BwrapInputs& inputs,
                     std::string_view path);

// Appends a copy of each string.
void appendArgs(std::vector<std::string>& list, std::initializer_list<std::string_view> strings);

}  // namespace varnell::shell::sandbox
