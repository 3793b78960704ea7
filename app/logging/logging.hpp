// The process's log: one engine per process, installed once at start-up,
// flushed and closed against a short deadline at the end. Emitters test
// `installed` first and render their fields only when it is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/logging/contract.hpp"
#include "app/logging/engine.hpp"

namespace logging {

// Set once the engine runs; cleared by close.
extern std::atomic<bool> installed;

// The process-wide engine.
engine::Engine& engine() noexcept;

struct Options {
  std::string directory;       // absolute, at most 4,096 bytes
  engine::SessionId session{};
};

using Deadline = engine::Deadline;

// The instant `milliseconds` from now on the monotonic clock.
Deadline deadline(std::uint64_t milliseconds) noexcept;

// Installs the log of this process (kind ui or execution): the header values
// gathered, the writer started, then "app.started" {}. On any failure logging
// stays off.
void install(engine::ProcessKind kind, const Options& options);

void flush(Deadline deadline);
void close(Deadline deadline);

// "app.exited" {"reason": ...}, then close. The UI process passes its exit
// reason; the execution process its exit status.
void finish(app::ExitReason reason, Deadline deadline);
void finish(int executionExitCode, Deadline deadline);

// Queues a rendered record when logging is installed.
void log(engine::Level level, engine::Event event, const contract::Fields& fields) noexcept;

inline constexpr std::size_t kMessageBytes = 4096;

// A free-text record ("legacy.harrowby"); a text longer than 4,096 bytes
// keeps its first 4,096 bytes and is marked truncated.
void message(engine::Level level, std::string_view text) noexcept;

// ------------------------------------------------- start-up helpers

enum class Os : std::uint8_t { MacOs, Linux };

#if defined(__APPLE__)
inline constexpr Os kOs = Os::MacOs;
#else
inline constexpr Os kOs = Os::Linux;
#endif

// "macos", "linux": the header's "os".
std::string_view osName(Os os) noexcept;

// The UI process's log directory: "<home>/Library/Logs/Harrowby Dev" on
// macOS; on Linux "Harrowby Dev" in $XDG_STATE_HOME when it is an absolute
// path, else in "<home>/.local/state". Nothing without a home directory.
std::optional<std::string> uiLogDirectory(Os os, std::optional<std::string_view> home,
                                          std::optional<std::string_view> xdgStateHome);

// The same from HOME and XDG_STATE_HOME.
std::optional<std::string> uiLogDirectoryFromEnvironment();

// The execution process's options from the values of "--log-dir=" (an
// absolute path of 1 to 4,096 bytes) and "--log-session=" (32 hexadecimal
// characters); nothing unless both are valid.
std::optional<Options> executionOptions(std::string_view logDir, std::string_view logSession);

// 16 fresh random bytes; nothing when the system has none to give.
std::optional<engine::SessionId> freshSessionId();

// A version text the header accepts: 1 to 96 bytes of ASCII letters, digits,
// "+", "-" and ".", starting with a digit.
bool acceptedVersion(std::string_view text) noexcept;

// VERSION_ID of an os-release text (quotes removed) when accepted.
std::optional<std::string> osVersionFromOsRelease(std::string_view text);

}  // namespace logging
