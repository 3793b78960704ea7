#include "runtime/root.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>


namespace root {
namespace {

using debug::root::FieldValue;
using debug::root::TraceEvent;

constexpr char kHex[] = "0123456789abcdef";

bool needsEscape(unsigned char byte) noexcept { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The escaped form of one byte that needs it.
std::string_view escapeOf(unsigned char byte, char (&scratch)[6]) noexcept {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      scratch[0] = '\\';
      scratch[1] = 'u';
      scratch[2] = '0';
      scratch[3] = '0';
      scratch[4] = kHex[byte >> 4];
      scratch[5] = kHex[byte & 0xF];
      return {scratch, 6};
  }
}

void writeEscapedBody(FixedWriter& writer, std::string_view bytes) noexcept {
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!needsEscape(byte)) continue;
    writer.write(bytes.substr(run, i - run));
    char scratch[6];
    writer.write(escapeOf(byte, scratch));
    run = i + 1;
  }
  writer.write(bytes.substr(run));
}

void writeDouble(FixedWriter& writer, double value, std::string_view nonFinite) noexcept {
  if (!std::isfinite(value)) {
    writer.write(nonFinite);
    return;
  }
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  writer.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool isBareText(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == '"' || byte == '\\' || byte == '=') return false;
  }
  return true;
}

// A string of the text form: as it is when it holds no space, quotation
// mark, reverse solidus, "=" or control character; otherwise as a JSON string.
void writeTextString(FixedWriter& writer, std::string_view text) noexcept {
  if (isBareText(text)) {
    writer.write(text);
  } else {
    writeJsonString(writer, text);
  }
}

void writeTextValue(FixedWriter& writer, const FieldValue& value) noexcept {
  switch (value.type) {
    case FieldValue::Type::string:
      writeTextString(writer, value.text);
      return;
    case FieldValue::Type::floating:
      writeDouble(writer, value.floatValue,
                  std::isnan(value.floatValue) ? "nan" : value.floatValue > 0 ? "inf" : "-inf");
      return;
    default:
      formatFieldValueJson(writer, value);
      return;
  }
}

int writeStandardOutput(void*, const TraceEvent& event) {
  char buffer[debug::root::kLineBytes];
  std::string_view text = formatTextBounded(event, buffer);
  buffer[text.size()] = '\n';
  std::string_view line(buffer, text.size() + 1);
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void writeJsonString(FixedWriter& writer, std::string_view bytes) noexcept {
  writer.byte('"');
  writeEscapedBody(writer, bytes);
  writer.byte('"');
}

void formatFieldValueJson(FixedWriter& writer, const FieldValue& value) noexcept {
  switch (value.type) {
    case FieldValue::Type::string:
      writeJsonString(writer, value.text);
      return;
    case FieldValue::Type::boolean:
      writer.write(value.flag ? "true" : "false");
      return;
    case FieldValue::Type::signedInteger:
      writer.signedDecimal(value.signedValue);
      return;
    case FieldValue::Type::unsignedInteger:
      writer.unsignedDecimal(value.unsignedValue);
      return;
    case FieldValue::Type::floating:
      writeDouble(writer, value.floatValue, "null");
      return;
  }
}

std::string_view formatTextBounded(const TraceEvent& event,
                                   std::span<char, debug::root::kLineBytes> buffer) noexcept {
  FixedWriter writer(std::span<char>(buffer.data(), kTextFormBytes));
  writer.signedDecimal128(event.timestamp);
  writer.byte(' ');
  writer.write(debug::root::levelName(event.level));
  writer.byte(' ');
  writer.write(debug::root::kindName(event.kind));
  writer.byte(' ');
  writeTextString(writer, event.name);
  if (event.message) {
    writer.write(" message=");
    writeTextString(writer, *event.message);
  }
  auto number = [&](std::string_view key, const std::optional<std::uint64_t>& value) {
    if (!value) return;
    writer.byte(' ');
    writer.write(key);
    writer.byte('=');
    writer.unsignedDecimal(*value);
  };
  number("span_id", event.spanId);
  number("parent_span_id", event.parentSpanId);
  number("duration_ns", event.duration);
  auto field = [&](const debug::root::Field& item) {
    writer.byte(' ');
    writeTextString(writer, item.key);
    writer.byte('=');
    writeTextValue(writer, item.value);
  };
  if (event.inlineField) field(*event.inlineField);
  for (const auto& item : event.fields) field(item);
  return writer.text();
}

debug::root::TraceSink standardOutputSink() noexcept {
  return debug::root::TraceSink{nullptr, &writeStandardOutput};
}

Tracing::~Tracing() { debug::root::panic_state.disable(); }

std::unique_ptr<Tracing> setupTracing(std::optional<std::string_view> logDirSetting,
                                      std::optional<std::string_view> logFormatSetting,
                                      std::optional<std::string_view> optionDirectory) {
  std::optional<std::string_view> directory = logDirSetting ? logDirSetting : optionDirectory;
  debug::root::panic_state.disable();
  if (!directory || directory->empty() || directory->size() > debug::root::kMaxDirectoryBytes) {
    return nullptr;
  }
  std::string tracePath = std::string(*directory) + "/" + std::string(kTraceFileName);
  std::string panicPath = std::string(*directory) + "/" + std::string(kPanicTextFileName);
  if (tracePath.size() > debug::root::kMaxPathBytes ||
      panicPath.size() > debug::root::kMaxPathBytes) {
    return nullptr;
  }
  if (!debug::root::panic_state.enable(*directory, tracePath, panicPath)) return nullptr;
  auto file = std::make_unique<debug::root::FileTraceSink>(
      std::string(*directory), tracePath, debug::root::formatFromSetting(logFormatSetting));
  auto fanout = std::make_unique<debug::root::FanoutTraceSink>(
      std::vector<debug::root::TraceSink>{standardOutputSink(), file->sink()});
  return std::make_unique<Tracing>(std::move(file), std::move(fanout));
}

std::unique_ptr<Tracing> setupTracingFromEnvironment(
    std::optional<std::string_view> optionDirectory) {
  auto setting = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return setupTracing(setting("TAVRIX_LOG_DIR"), setting("TAVRIX_LOG_FORMAT"), optionDirectory);
}

}  // namespace root
