// The engine logger: one line per statement, "[LEVEL scope] message", to
// standard error and, when QUILLMARKS_LOG_FILE names one, to a log file.
// Levels per scope come from QUILLMARKS_LOG, read once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace util::log {

enum class Level : std::uint8_t { debug = 0, info = 1, warn = 2, error = 3 };

inline constexpr std::size_t kLineBufferSize = 8192;
inline constexpr std::size_t kMaxFilters = 16;
inline constexpr std::string_view kTruncationMarker = "[msg truncated]\n";

// The level tag ("DEBUG", "INFO", "WARN", "ERROR") and its colour sequence.
std::string_view levelTag(Level level) noexcept;
std::string_view levelColour(Level level) noexcept;
// Exactly "debug", "info", "warn" or "error"; anything else is nothing.
std::optional<Level> parseLevel(std::string_view name) noexcept;

struct Filter {
  std::string_view scope;  // points into the configuration text
  Level level = Level::error;
};

// What QUILLMARKS_LOG configures: the default threshold and up to 16 filters
// in the order they were given.
struct Config {
  Level defaultLevel = Level::error;
  std::array<Filter, kMaxFilters> filters{};
  std::size_t filterCount = 0;

  // The threshold for a scope: the first filter whose scope matches byte for
  // byte, otherwise the default.
  Level threshold(std::string_view scope) const noexcept;
};

// Parses a QUILLMARKS_LOG value. The filters point into `text`.
Config parseConfig(std::string_view text) noexcept;

// Initialises the logger once per process (environment, log file, process
// tag); every statement calls it first.
void ensureInit();

// True when a statement of this level and scope would be written.
bool enabled(Level level, std::string_view scope);

// The low 32 bits of the monotonic clock at initialisation (0xdeadbeef when
// the clock failed); local request ids start with it.
std::uint32_t processTag();

// Writes the colour, "[", the tag, " ", the scope, "]", the reset sequence and
// one space; returns the prefix length, or nothing when it does not fit.
std::optional<std::size_t> formatPrefix(std::span<char> line, std::string_view colour,
                                        std::string_view tag, std::string_view scope) noexcept;
// The same with " req=<id>" after the scope inside the brackets.
std::optional<std::size_t> formatPrefixWithRequest(std::span<char> line, std::string_view colour,
                                                   std::string_view tag, std::string_view scope,
                                                   std::string_view requestId) noexcept;

// Writes one finished line to standard error under the standard-error lock;
// write errors are ignored.
void writeStderr(std::string_view bytes) noexcept;

// Test hook: forgets the configuration so the next statement reads the
// environment again (for tests that run in a forked child).
void resetForTest();

// A message piece: text as it stands, or an integer in decimal.
class Piece {
 public:
  Piece(std::string_view text) noexcept : text_(text) {}  // NOLINT: implicit by design
  Piece(const char* text) noexcept : text_(text) {}       // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Piece(T value) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      isSigned_ = true;
      signedValue_ = static_cast<std::int64_t>(value);
    } else {
      isInteger_ = true;
      unsignedValue_ = static_cast<std::uint64_t>(value);
    }
  }
  Piece(bool value) noexcept : text_(value ? "true" : "false") {}  // NOLINT

  // Appends the piece at `pos`; false when it does not fit.
  bool appendTo(std::span<char> line, std::size_t& pos) const noexcept;

 private:
  std::string_view text_;
  bool isInteger_ = false;
  bool isSigned_ = false;
  std::uint64_t unsignedValue_ = 0;
  std::int64_t signedValue_ = 0;
};

// A statement: formats and writes one line when enabled.
void emit(Level level, std::string_view scope, std::optional<std::string_view> requestId,
          std::initializer_list<Piece> pieces);

template <typename... Pieces>
void write(Level level, std::string_view scope, const Pieces&... pieces) {
  if (!enabled(level, scope)) return;
  emit(level, scope, std::nullopt, {Piece(pieces)...});
}

template <typename... Pieces>
void writeWithRequest(Level level, std::string_view scope, std::string_view requestId,
                      const Pieces&... pieces) {
  if (!enabled(level, scope)) return;
  emit(level, scope, requestId, {Piece(pieces)...});
}

template <typename... Pieces>
void debug(std::string_view scope, const Pieces&... pieces) {
  write(Level::debug, scope, pieces...);
}
template <typename... Pieces>
void info(std::string_view scope, const Pieces&... pieces) {
  write(Level::info, scope, pieces...);
}
template <typename... Pieces>
void warn(std::string_view scope, const Pieces&... pieces) {
  write(Level::warn, scope, pieces...);
}
template <typename... Pieces>
void error(std::string_view scope, const Pieces&... pieces) {
  write(Level::error, scope, pieces...);
}

}  // namespace util::log
