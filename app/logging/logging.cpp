#include "app/logging/logging.hpp"

#include <cstdlib>

#include "engine/base/fs.hpp"
#include "engine/base/temp_dir.hpp"
#include "platform/null_platform/compat.hpp"

namespace logging {

std::atomic<bool> installed{false};

namespace {

constexpr std::size_t kLanguageBytes = 36;
constexpr std::size_t kVersionBytes = 96;
constexpr std::string_view kOsReleasePath = "/etc/os-release";

bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

engine::Engine& engine() noexcept {
  // Never destroyed: a writer stuck on a dead disk at exit must not find its
  // engine gone.
  static engine::Engine* const instance = new engine::Engine;
  return *instance;
}

Deadline deadline(std::uint64_t milliseconds) noexcept {
  return engine::Clock::now() + std::chrono::milliseconds(milliseconds);
}

void install(engine::ProcessKind kind, const Options& options) {
  // Only the UI and the execution process keep a log.
  if (installed.load() || kind == engine::ProcessKind::renderer) return;
  contract::Header header;
  header.os = osName(kOs);
  std::optional<std::string> osVersion;
  if (auto text = varnell::fs::readSmallFile(kOsReleasePath)) osVersion = osVersionFromOsRelease(*text);
  if (osVersion) header.osVersion = *osVersion;
  char language[kLanguageBytes] = {};
  const std::size_t languageLength = harrowby_preferred_language(language, sizeof language);
  header.uiLanguage = contract::LanguageTag::init(std::string_view(language, languageLength));
  char webview[kVersionBytes] = {};
  if (kind == engine::ProcessKind::execution) {
    header.varnellVersion = contract::kVarnellVersion;
    header.abiRevision = contract::kAbiRevision;
  } else {
    const std::size_t length = harrowby_webkit_version(webview, sizeof webview);
    std::string_view version(webview, length < sizeof webview ? length : 0);
    if (acceptedVersion(version)) header.webviewVersion = version;
  }
  engine::EngineConfig config;
  config.kind = kind;
  config.header = contract::Fields::header(header);
  if (options.directory.size() > engine::kMaxDirectoryBytes) return;
  config.directory = options.directory;
  config.session = options.session;
  if (!engine().start(std::move(config))) return;
  installed.store(true);
  log(engine::Level::info, engine::Event::app_started, contract::Fields::started());
}

void flush(Deadline deadline) {
  if (!installed.load()) return;
  engine().flush(deadline);
}

void close(Deadline deadline) {
  if (!installed.exchange(false)) return;
  engine().close(deadline);
}

void finish(app::ExitReason reason, Deadline deadline) {
  if (!installed.load()) return;
  log(engine::Level::info, engine::Event::app_exited,
      contract::Fields::exited(app::exitReasonName(reason)));
  close(deadline);
}

void finish(int executionExitCode, Deadline deadline) {
  if (!installed.load()) return;
  log(engine::Level::info, engine::Event::app_exited,
      contract::Fields::exited(contract::executionExitName(executionExitCode)));
  close(deadline);
}

void log(engine::Level level, engine::Event event, const contract::Fields& fields) noexcept {
  if (!installed.load(std::memory_order_relaxed)) return;
  engine().submit(level, event, fields);
}

void message(engine::Level level, std::string_view text) noexcept {
  if (!installed.load(std::memory_order_relaxed) || level == engine::Level::debug) return;
  const bool overflowed = text.size() > kMessageBytes;
  if (overflowed) text = text.substr(0, kMessageBytes);
  engine().submit(level, engine::Event::legacy_harrowby, contract::Fields::legacy(text, overflowed));
}

std::string_view osName(Os os) noexcept { return os == Os::MacOs ? "macos" : "linux"; }

std::optional<std::string> uiLogDirectory(Os os, std::optional<std::string_view> home,
                                          std::optional<std::string_view> xdgStateHome) {
  if (os == Os::Linux && xdgStateHome && xdgStateHome->starts_with('/')) {
    return std::string(*xdgStateHome) + "/Harrowby Dev";
  }
  if (!home || home->empty()) return std::nullopt;
  if (os == Os::MacOs) return std::string(*home) + "/Library/Logs/Harrowby Dev";
  return std::string(*home) + "/.local/state/Harrowby Dev";
}

std::optional<std::string> uiLogDirectoryFromEnvironment() {
  return uiLogDirectory(kOs, environment("HOME"), environment("XDG_STATE_HOME"));
}

std::optional<Options> executionOptions(std::string_view logDir, std::string_view logSession) {
  if (logDir.empty() || logDir.size() > engine::kMaxDirectoryBytes || logDir.front() != '/') {
    return std::nullopt;
  }
  if (logSession.size() != 32) return std::nullopt;
  Options options;
  for (std::size_t i = 0; i < 16; ++i) {
    const char high = logSession[2 * i];
    const char low = logSession[2 * i + 1];
    if (!isHexDigit(high) || !isHexDigit(low)) return std::nullopt;
    options.session[i] = static_cast<std::uint8_t>(hexValue(high) * 16 + hexValue(low));
  }
  options.directory = std::string(logDir);
  return options;
}

std::optional<engine::SessionId> freshSessionId() {
  engine::SessionId session{};
  if (!varnell::runtime::readUrandom(session)) return std::nullopt;
  return session;
}

bool acceptedVersion(std::string_view text) noexcept {
  if (text.empty() || text.size() > kVersionBytes || text.front() < '0' || text.front() > '9') {
    return false;
  }
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> osVersionFromOsRelease(std::string_view text) {
  constexpr std::string_view kKey = "VERSION_ID=";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!acceptedVersion(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace logging
