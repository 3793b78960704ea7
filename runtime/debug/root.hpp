// Trace sinks of the UI framework: the trace event, the line formats, the
// file sink that appends lines to a trace file, the fan-out sink, and the
// panic output (a short panic text file and a "panic" trace line written just
// before the process aborts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/int128.hpp"

namespace debug::root {

using varnell::i128;

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, err = 4, fatal = 5 };
enum class Kind : std::uint8_t {
  event = 0,
  span_begin = 1,
  span_end = 2,
  counter = 3,
  gauge = 4,
  frame = 5,
};

// "trace", "debug", "info", "warn", "err", "fatal".
std::string_view levelName(Level level) noexcept;
// "event", "span_begin", "span_end", "counter", "gauge", "frame".
std::string_view kindName(Kind kind) noexcept;

// One field value: a string, a bool, a signed or unsigned 64-bit integer or a
// 64-bit float.
struct FieldValue {
  enum class Type : std::uint8_t { string, boolean, signedInteger, unsignedInteger, floating };
  Type type = Type::string;
  std::string_view text;
  bool flag = false;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double floatValue = 0;

  static FieldValue string(std::string_view value) noexcept {
    FieldValue v;
    v.text = value;
    return v;
  }
  static FieldValue boolean(bool value) noexcept {
    FieldValue v;
    v.type = Type::boolean;
    v.flag = value;
    return v;
  }
  static FieldValue signedInteger(std::int64_t value) noexcept {
    FieldValue v;
    v.type = Type::signedInteger;
    v.signedValue = value;
    return v;
  }
  static FieldValue unsignedInteger(std::uint64_t value) noexcept {
    FieldValue v;
    v.type = Type::unsignedInteger;
    v.unsignedValue = value;
    return v;
  }
  static FieldValue floating(double value) noexcept {
    FieldValue v;
    v.type = Type::floating;
    v.floatValue = value;
    return v;
  }
};

struct Field {
  std::string_view key;
  FieldValue value;
};

struct TraceEvent {
  i128 timestamp = 0;  // nanoseconds
  std::string_view name;
  std::optional<std::string_view> message;
  std::span<const Field> fields;
  std::optional<std::uint64_t> spanId;
  std::optional<std::uint64_t> parentSpanId;
  std::optional<std::uint64_t> duration;  // nanoseconds
  std::optional<Field> inlineField;       // written before the list
  Level level = Level::info;
  Kind kind = Kind::event;
};

// A sink: a context and a write function that answers 0 for success or an
// error code.
struct TraceSink {
  void* context = nullptr;
  int (*writeFn)(void* context, const TraceEvent& event) = nullptr;

  int write(const TraceEvent& event) const { return writeFn(context, event); }
};

enum class Format : std::uint8_t { text = 0, jsonLines = 1 };

// TAVRIX_LOG_FORMAT: "text" selects the text form; any other value, and no
// value, JSON lines.
Format formatFromSetting(std::optional<std::string_view> setting) noexcept;

inline constexpr std::size_t kLineBytes = 4096;
inline constexpr std::size_t kTruncatedNameBytes = 128;

// The event as one line in the given format, ending in a line feed; empty
// when not even the shortened JSON form fits.
std::string_view formatTraceLine(Format format, const TraceEvent& event,
                                 std::span<char, kLineBytes> buffer) noexcept;

// Appends lines to the trace file. Shared by every thread that traces; a lock
// serialises the appends. When the file cannot be created, the next 64 lines
// are dropped without touching the disk before it is tried again.
class FileTraceSink {
 public:
  static constexpr std::uint32_t kReopenWait = 64;

  FileTraceSink(std::string directory, std::string path, Format format);
  ~FileTraceSink();
  FileTraceSink(const FileTraceSink&) = delete;
  FileTraceSink& operator=(const FileTraceSink&) = delete;

  // Always 0: failures drop the line.
  int write(const TraceEvent& event);
  TraceSink sink() noexcept;

 private:
  bool openLocked();
  void closeLocked();

  std::string directory_;
  std::string path_;
  std::mutex lock_;
  int fd_ = -1;
  bool open_ = false;
  std::uint32_t reopenWait_ = 0;
  Format format_;
};

// Feeds every sink of the list in order; answers the first error any of them
// gave, after all have been called.
class FanoutTraceSink {
 public:
  explicit FanoutTraceSink(std::vector<TraceSink> sinks) : sinks_(std::move(sinks)) {}
  int write(const TraceEvent& event) const;
  TraceSink sink() noexcept;

 private:
  std::vector<TraceSink> sinks_;
};

inline constexpr std::size_t kMaxDirectoryBytes = 1024;
inline constexpr std::size_t kMaxPathBytes = 1200;
inline constexpr std::size_t kPanicTextBytes = 1024;

// Where the panic output goes; filled by the runner when a trace directory is
// configured, disabled otherwise. Paths live in fixed buffers so the panic
// path allocates nothing.
class PanicState {
 public:
  // Copies the paths and enables the output; false (and disabled) when one
  // does not fit its buffer.
  bool enable(std::string_view directory, std::string_view tracePath,
              std::string_view panicTextPath) noexcept;
  void disable() noexcept { enabled_ = false; }
  bool enabled() const noexcept { return enabled_; }

  // Rewrites the panic text file ("panic: <message>\n" and, when the return
  // address is known, "return_address: 0x<hex>\n"), then appends a "panic"
  // line to the trace file. Takes no lock and ignores every failure.
  void write(std::string_view message, std::optional<std::uintptr_t> returnAddress) const noexcept;

 private:
  char directory_[kMaxDirectoryBytes + 1] = {};
  char tracePath_[kMaxPathBytes + 1] = {};
  char panicTextPath_[kMaxPathBytes + 1] = {};
  bool enabled_ = false;
};

extern PanicState panic_state;

// The panic output, then the default panic (message and stack trace on
// standard error, abort).
[[noreturn]] void capturePanic(std::string_view message,
                               std::optional<std::uintptr_t> returnAddress) noexcept;

}  // namespace debug::root
