#include "engine/base/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/base/int128.hpp"

#include "engine/base/stderr_lock.hpp"

namespace util::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct State {
  std::mutex mutex;  // serialises initialisation and every line
  bool initialised = false;
  Config config;
  int fileFd = -1;  // g_log_file_fd
  std::uint32_t processTag = 0;
};

State& state() {
  static State s;
  return s;
}

bool appendText(std::span<char> line, std::size_t& pos, std::string_view text) noexcept {
  if (text.size() > line.size() - pos) return false;
  std::memcpy(line.data() + pos, text.data(), text.size());
  pos += text.size();
  return true;
}

std::string_view trimSpacesAndTabs(std::string_view item) noexcept {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

void writeAllToFd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // the rest of this line is abandoned
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view levelTag(Level level) noexcept {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view levelColour(Level level) noexcept {
  switch (level) {
    case Level::debug: return "\x1b[90m";
    case Level::info: return "\x1b[36m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

std::optional<Level> parseLevel(std::string_view name) noexcept {
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn") return Level::warn;
  if (name == "error") return Level::error;
  return std::nullopt;
}

Level Config::threshold(std::string_view scope) const noexcept {
  for (std::size_t i = 0; i < filterCount; ++i) {
    if (filters[i].scope == scope) return filters[i].level;
  }
  return defaultLevel;
}

Config parseConfig(std::string_view text) noexcept {
  Config config;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (config.filterCount == kMaxFilters) break;
    std::string_view item = trimSpacesAndTabs(text.substr(start, end - start));
    std::size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      std::string_view scope = item.substr(0, colon);
      if (auto level = parseLevel(item.substr(colon + 1))) {
        if (scope == "*") {
          config.defaultLevel = *level;
        } else {
          config.filters[config.filterCount++] = Filter{scope, *level};
        }
      }
    } else if (auto level = parseLevel(item)) {
      config.defaultLevel = *level;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return config;
}

void ensureInit() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.initialised) return;
    s.initialised = true;
    // The environment outlives the process's use of it, so filters may point
    // into it.
    if (const char* spec = std::getenv("QUILLMARKS_LOG")) s.config = parseConfig(spec);
    if (const char* path = std::getenv("QUILLMARKS_LOG_FILE")) {
      int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) s.fileFd = fd;
    }
    timespec ts{};
    std::uint32_t tag = 0;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
      auto nanos = static_cast<varnell::u128>(ts.tv_sec) * 1000000000u +
                   static_cast<varnell::u128>(ts.tv_nsec);
      tag = static_cast<std::uint32_t>(nanos);
    }
    s.processTag = tag == 0 ? 0xdeadbeefu : tag;
  }
  info("log", "logger initialized; default_level=", levelTag(s.config.defaultLevel));
}

void resetForTest() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = -1;
  s.config = Config{};
  s.initialised = false;
}

bool enabled(Level level, std::string_view scope) {
  ensureInit();
  return static_cast<std::uint8_t>(level) >=
         static_cast<std::uint8_t>(state().config.threshold(scope));
}

std::uint32_t processTag() {
  ensureInit();
  return state().processTag;
}

std::optional<std::size_t> formatPrefix(std::span<char> line, std::string_view colour,
                                        std::string_view tag, std::string_view scope) noexcept {
  std::size_t pos = 0;
  bool ok = appendText(line, pos, colour) && appendText(line, pos, "[") &&
            appendText(line, pos, tag) && appendText(line, pos, " ") &&
            appendText(line, pos, scope) && appendText(line, pos, "]") &&
            appendText(line, pos, kReset) && appendText(line, pos, " ");
  if (!ok) return std::nullopt;
  return pos;
}

std::optional<std::size_t> formatPrefixWithRequest(std::span<char> line, std::string_view colour,
                                                   std::string_view tag, std::string_view scope,
                                                   std::string_view requestId) noexcept {
  std::size_t pos = 0;
  bool ok = appendText(line, pos, colour) && appendText(line, pos, "[") &&
            appendText(line, pos, tag) && appendText(line, pos, " ") &&
            appendText(line, pos, scope) && appendText(line, pos, " req=") &&
            appendText(line, pos, requestId) && appendText(line, pos, "]") &&
            appendText(line, pos, kReset) && appendText(line, pos, " ");
  if (!ok) return std::nullopt;
  return pos;
}

void writeStderr(std::string_view bytes) noexcept {
  std::lock_guard lock(varnell::stderrLock());
  writeAllToFd(STDERR_FILENO, bytes);
}

bool Piece::appendTo(std::span<char> line, std::size_t& pos) const noexcept {
  if (!isInteger_ && !isSigned_) return appendText(line, pos, text_);
  char digits[24];
  auto result = isSigned_ ? std::to_chars(digits, digits + sizeof digits, signedValue_)
                          : std::to_chars(digits, digits + sizeof digits, unsignedValue_);
  return appendText(line, pos, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void emit(Level level, std::string_view scope, std::optional<std::string_view> requestId,
          std::initializer_list<Piece> pieces) {
  ensureInit();
  State& s = state();
  std::lock_guard lock(s.mutex);
  char buffer[kLineBufferSize];
  std::span<char> line(buffer, sizeof buffer);
  auto prefix = requestId ? formatPrefixWithRequest(line, levelColour(level), levelTag(level), scope, *requestId)
                          : formatPrefix(line, levelColour(level), levelTag(level), scope);
  if (!prefix) return;
  std::size_t pos = *prefix;
  bool fits = true;
  for (const Piece& piece : pieces) {
    if (!piece.appendTo(line, pos)) {
      fits = false;
      break;
    }
  }
  // A line is at most 8191 bytes including its newline; a message that leaves
  // no room for the newline within that limit is replaced by the marker.
  if (fits && pos + 1 <= kLineBufferSize - 1) {
    buffer[pos++] = '\n';
  } else {
    if (*prefix > kLineBufferSize - kTruncationMarker.size()) return;
    pos = *prefix;
    appendText(line, pos, kTruncationMarker);
  }
  std::string_view out(buffer, pos);
  writeStderr(out);
  if (s.fileFd >= 0) writeAllToFd(s.fileFd, out);
}

}  // namespace util::log
