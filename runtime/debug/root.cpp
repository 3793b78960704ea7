#include "runtime/debug/root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/fixed_writer.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/panic.hpp"
#include "runtime/root.hpp"

namespace debug::root {
namespace {

using varnell::text::FixedWriter;

void writeHead(FixedWriter& writer, const TraceEvent& event, std::string_view name) noexcept {
  writer.write("{\"timestamp_ns\":");
  writer.signedDecimal128(event.timestamp);
  writer.write(",\"level\":\"");
  writer.write(levelName(event.level));
  writer.write("\",\"kind\":\"");
  writer.write(kindName(event.kind));
  writer.write("\",\"name\":");
  ::root::writeJsonString(writer, name);
}

void writeJsonField(FixedWriter& writer, const Field& field, bool& first) noexcept {
  if (!first) writer.byte(',');
  first = false;
  ::root::writeJsonString(writer, field.key);
  writer.byte(':');
  ::root::formatFieldValueJson(writer, field.value);
}

void writeJsonLine(FixedWriter& writer, const TraceEvent& event) noexcept {
  writeHead(writer, event, event.name);
  if (event.message) {
    writer.write(",\"message\":");
    ::root::writeJsonString(writer, *event.message);
  }
  auto number = [&](std::string_view member, const std::optional<std::uint64_t>& value) {
    if (!value) return;
    writer.write(member);
    writer.unsignedDecimal(*value);
  };
  number(",\"span_id\":", event.spanId);
  number(",\"parent_span_id\":", event.parentSpanId);
  number(",\"duration_ns\":", event.duration);
  writer.write(",\"fields\":{");
  bool first = true;
  if (event.inlineField) writeJsonField(writer, *event.inlineField, first);
  for (const Field& field : event.fields) writeJsonField(writer, field, first);
  writer.write("}}\n");
}

// Positional writes at `offset` until the whole line is written; false on
// the first failing write.
bool appendAt(int fd, std::string_view line, off_t offset) noexcept {
  while (!line.empty()) {
    const ssize_t n = ::pwrite(fd, line.data(), line.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

bool copyPath(std::string_view from, char* to, std::size_t capacity) noexcept {
  if (from.size() > capacity || std::memchr(from.data(), 0, from.size()) != nullptr) return false;
  std::memcpy(to, from.data(), from.size());
  to[from.size()] = '\0';
  return true;
}

}  // namespace

PanicState panic_state;

std::string_view levelName(Level level) noexcept {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "err", "fatal"};
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kNames) ? kNames[index] : "info";
}

std::string_view kindName(Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {"event",   "span_begin", "span_end",
                                                "counter", "gauge",      "frame"};
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "event";
}

Format formatFromSetting(std::optional<std::string_view> setting) noexcept {
  return setting && *setting == "text" ? Format::text : Format::jsonLines;
}

std::string_view formatTraceLine(Format format, const TraceEvent& event,
                                 std::span<char, kLineBytes> buffer) noexcept {
  if (format == Format::text) {
    std::string_view text = ::root::formatTextBounded(event, buffer);
    buffer[text.size()] = '\n';
    return {buffer.data(), text.size() + 1};
  }
  FixedWriter writer(buffer);
  writeJsonLine(writer, event);
  if (!writer.overflowed()) return writer.text();
  writer.rewind(0);
  writeHead(writer, event, event.name.substr(0, kTruncatedNameBytes));
  writer.write(",\"truncated\":true}\n");
  if (writer.overflowed()) return {};
  return writer.text();
}

FileTraceSink::FileTraceSink(std::string directory, std::string path, Format format)
    : directory_(std::move(directory)), path_(std::move(path)), format_(format) {}

FileTraceSink::~FileTraceSink() {
  std::lock_guard guard(lock_);
  closeLocked();
}

bool FileTraceSink::openLocked() {
  if (open_) return true;
  if (reopenWait_ > 0) {
    --reopenWait_;
    return false;
  }
  (void)varnell::fs::mkdirParents(directory_, 0777, true);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    reopenWait_ = kReopenWait;
    return false;
  }
  open_ = true;
  return true;
}

void FileTraceSink::closeLocked() {
  if (open_) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

int FileTraceSink::write(const TraceEvent& event) {
  char buffer[kLineBytes];
  std::string_view line = formatTraceLine(format_, event, buffer);
  if (line.empty()) return 0;
  std::lock_guard guard(lock_);
  // A second pass only when the open file turned out to be deleted.
  for (int pass = 0; pass < 2; ++pass) {
    if (!openLocked()) return 0;
    struct stat status{};
    if (::fstat(fd_, &status) != 0) {
      closeLocked();
      return 0;
    }
    if (status.st_nlink == 0) {
      closeLocked();
      continue;
    }
    if (!appendAt(fd_, line, status.st_size)) closeLocked();
    return 0;
  }
  return 0;
}

TraceSink FileTraceSink::sink() noexcept {
  return TraceSink{this, [](void* context, const TraceEvent& event) {
                     return static_cast<FileTraceSink*>(context)->write(event);
                   }};
}

int FanoutTraceSink::write(const TraceEvent& event) const {
  int first = 0;
  for (const TraceSink& sink : sinks_) {
    const int result = sink.write(event);
    if (first == 0) first = result;
  }
  return first;
}

TraceSink FanoutTraceSink::sink() noexcept {
  return TraceSink{this, [](void* context, const TraceEvent& event) {
                     return static_cast<const FanoutTraceSink*>(context)->write(event);
                   }};
}

bool PanicState::enable(std::string_view directory, std::string_view tracePath,
                        std::string_view panicTextPath) noexcept {
  enabled_ = false;
  if (!copyPath(directory, directory_, kMaxDirectoryBytes) ||
      !copyPath(tracePath, tracePath_, kMaxPathBytes) ||
      !copyPath(panicTextPath, panicTextPath_, kMaxPathBytes)) {
    return false;
  }
  enabled_ = true;
  return true;
}

void PanicState::write(std::string_view message,
                       std::optional<std::uintptr_t> returnAddress) const noexcept {
  if (!enabled_) return;
  char text[kPanicTextBytes];
  FixedWriter composed(text);
  composed.write("panic: ");
  composed.write(message);
  composed.byte('\n');
  if (returnAddress) {
    composed.write("return_address: 0x");
    composed.lowerHex(*returnAddress);
    composed.byte('\n');
  }
  if (composed.overflowed()) return;

  (void)varnell::fs::mkdirParents(directory_, 0777, true);
  int fd = ::open(panicTextPath_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = appendAt(fd, composed.text(), 0);
  ::close(fd);
  if (!written) return;

  Field address{"return_address", FieldValue::unsignedInteger(returnAddress.value_or(0))};
  TraceEvent event;
  event.timestamp = 0;
  event.level = Level::fatal;
  event.kind = Kind::event;
  event.name = "panic";
  event.message = message;
  if (returnAddress) event.fields = std::span<const Field>(&address, 1);
  char line[kLineBytes];
  std::string_view formatted = formatTraceLine(Format::jsonLines, event, line);
  if (formatted.empty()) return;

  (void)varnell::fs::mkdirParents(directory_, 0777, true);
  fd = ::open(tracePath_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat status{};
  if (::fstat(fd, &status) == 0) (void)appendAt(fd, formatted, status.st_size);
  ::close(fd);
}

void capturePanic(std::string_view message, std::optional<std::uintptr_t> returnAddress) noexcept {
  panic_state.write(message, returnAddress);
  varnell::defaultPanic(message);
}

}  // namespace debug::root
