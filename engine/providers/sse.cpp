#include "engine/providers/sse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::sse {

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(capacity) {
  if (capacity == 0) varnell::panic("sse reader with an empty buffer");
}

void BufferedReader::toss(std::size_t n) {
  if (n > end_ - seek_) varnell::panic("sse reader consumed past its window");
  seek_ += n;
}

std::expected<std::size_t, Error> BufferedReader::fill() {
  if (end_ - seek_ == buffer_.size()) varnell::panic("sse reader filled with a full window");
  if (ended_) return 0;
  if (seek_ == end_) {
    seek_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + seek_, end_ - seek_);
    end_ -= seek_;
    seek_ = 0;
  }
  if (readAhead_) {
    buffer_[end_++] = *readAhead_;
    readAhead_.reset();
    return 1;
  }
  auto got = source_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (!got) return std::unexpected(got.error());
  if (*got > buffer_.size() - end_) varnell::panic("byte source read more than it was asked");
  if (*got == 0) ended_ = true;
  end_ += *got;
  return *got;
}

std::expected<bool, Error> BufferedReader::moreAfterFullWindow() {
  if (end_ - seek_ != buffer_.size()) varnell::panic("sse reader looked ahead of a window with room");
  if (readAhead_) return true;
  if (ended_) return false;
  char byte = 0;
  auto got = source_.read(std::span<char>(&byte, 1));
  if (!got) return std::unexpected(got.error());
  if (*got > 1) varnell::panic("byte source read more than it was asked");
  if (*got == 0) {
    ended_ = true;
    return false;
  }
  readAhead_ = byte;
  return true;
}

LineResult readLine(BufferedReader& reader) {
  // The end of the input: the rest of the window, if any, is the last line.
  const auto lastLine = [&reader]() -> LineResult {
    const std::string_view rest = reader.buffered();
    if (rest.empty()) return std::optional<std::string_view>();
    reader.toss(rest.size());
    return rest;  // the bytes stay in place until the next fill
  };
  std::size_t searched = 0;  // bytes at the window's start known to hold no line feed
  for (;;) {
    const std::string_view window = reader.buffered();
    const std::size_t at = window.find('\n', searched);
    if (at != std::string_view::npos) {
      reader.toss(at + 1);
      return window.substr(0, at);
    }
    searched = window.size();
    if (window.size() == reader.capacity()) {
      // A full buffer without a line feed is too long only when more input
      // follows; otherwise it is the input's last line.
      auto more = reader.moreAfterFullWindow();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(Error::StreamTooLong);
      return lastLine();
    }
    auto got = reader.fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return lastLine();
  }
}

std::expected<std::size_t, Error> takeDelimited(BufferedReader& reader, const Writer& writer,
                                                std::size_t limit) {
  if (limit == 0) return std::unexpected(Error::StreamTooLong);
  std::size_t remaining = limit;
  std::size_t written = 0;
  for (;;) {
    if (reader.buffered().empty()) {
      auto got = reader.fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return written;
    }
    const std::string_view window = reader.buffered();
    const std::string_view part = window.substr(0, std::min(window.size(), remaining));
    const std::size_t at = part.find('\n');
    if (at != std::string_view::npos) {
      if (!writer(part.substr(0, at))) return std::unexpected(Error::WriteFailed);
      reader.toss(at);
      return written + at;
    }
    if (!writer(part)) return std::unexpected(Error::WriteFailed);
    reader.toss(part.size());
    written += part.size();
    remaining -= part.size();
    if (remaining == 0) return std::unexpected(Error::StreamTooLong);
  }
}

void logDelimiterLimitFailed(std::string_view scope, std::optional<std::string_view> requestId,
                             std::string_view errorName) {
  if (requestId) {
    util::log::writeWithRequest(util::log::Level::warn, scope, *requestId,
                                "streamDelimiterLimit failed: ", errorName);
  } else {
    util::log::warn(scope, "streamDelimiterLimit failed: ", errorName);
  }
}

LineResult takeLine(BufferedReader& reader, text::Buffer& longLine, std::string_view scope,
                    std::optional<std::string_view> requestId) {
  LineResult line = readLine(reader);
  if (line) {
    if (*line && (*line)->size() > kMaxLineBytes) return std::unexpected(Error::StreamTooLong);
    return line;
  }
  if (line.error() != Error::StreamTooLong) return line;

  longLine.clear();
  const Writer append = [&longLine](std::string_view bytes) {
    try {
      longLine.appendSlice(bytes);
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // reported as OutOfMemory below
    }
  };
  auto count = takeDelimited(reader, append, kMaxLineBytes + 1);
  if (!count) {
    logDelimiterLimitFailed(scope, requestId, errorName(count.error()));
    if (count.error() == Error::WriteFailed) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(count.error());
  }
  if (!reader.buffered().empty()) reader.toss(1);  // the line feed
  if (*count > kMaxLineBytes || longLine.size() > kMaxLineBytes) {
    return std::unexpected(Error::StreamTooLong);
  }
  return longLine.view();
}

namespace {

bool isSpaceOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimSpaceTab(std::string_view s) noexcept {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool isLineBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

LineClass parseLine(std::string_view line) noexcept {
  while (!line.empty() && isLineBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isLineBlank(line.back())) line.remove_suffix(1);
  if (line.empty()) return LineClass::blank;
  if (line.front() == ':') return LineClass::keep_alive;
  if (line.starts_with("event:")) {
    return trimSpaceTab(line.substr(6)) == "ping" ? LineClass::keep_alive
                                                  : LineClass::model_output;
  }
  if (line.starts_with("data:")) {
    const std::string_view data = trimSpaceTab(line.substr(5));
    if (!data.empty() && data.front() == '{' &&
        anthropic::eventType(data) == anthropic::EventType::ping) {
      return LineClass::keep_alive;
    }
    return LineClass::model_output;
  }
  return LineClass::model_output;
}

}  // namespace varnell::sse

namespace varnell::anthropic {

EventType eventType(std::string_view data) noexcept {
  const auto type = jsonscan::findKeyLoose(data, "type");
  if (!type) return EventType::unknown;
  static constexpr std::array<std::string_view, 8> kNames = {
      "message_start", "content_block_start", "content_block_delta", "content_block_stop",
      "message_delta", "message_stop",        "ping",                "error",
  };
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (*type == kNames[i]) return static_cast<EventType>(i);
  }
  return EventType::unknown;
}

}  // namespace varnell::anthropic

namespace varnell::jsonscan {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// s[i] is an opening quote: the position of the closing quote (a backslash
// escapes the byte after it), or kNone when there is none.
std::size_t closingQuote(std::string_view s, std::size_t i) noexcept {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return kNone;
}

// s[i] is "{" or "[": the position of its matching closer, counting only
// brackets of its own kind outside strings, or kNone when it is not closed.
std::size_t matchingCloser(std::string_view s, std::size_t i) noexcept {
  const char open = s[i];
  const char close = open == '{' ? '}' : ']';
  std::size_t depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i;
    }
  }
  return kNone;
}

std::string_view trimScalar(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Want : std::uint8_t { scalarOrString, object };

std::optional<std::string_view> findMember(std::string_view s, std::string_view key,
                                           Want want) noexcept {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  if (i + 1 >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t keyEnd = closingQuote(s, i);
    if (keyEnd == kNone) return std::nullopt;
    const bool matches = s.substr(i + 1, keyEnd - i - 1) == key;
    i = keyEnd + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ':')) ++i;
    if (i >= s.size()) return std::nullopt;

    const char first = s[i];
    if (first == '"') {
      const std::size_t valueEnd = closingQuote(s, i);
      if (valueEnd == kNone) return std::nullopt;
      if (matches && want == Want::scalarOrString) return s.substr(i + 1, valueEnd - i - 1);
      i = valueEnd + 1;
    } else if (first == '{' || first == '[') {
      if (matches && want == Want::scalarOrString) return std::nullopt;
      const std::size_t closer = matchingCloser(s, i);
      if (matches) return s.substr(i, closer == kNone ? kNone : closer - i + 1);
      if (closer == kNone) return std::nullopt;
      i = closer + 1;
    } else {
      std::size_t end = i;
      while (end < s.size() && s[end] != ',' && s[end] != '}') ++end;
      if (matches && want == Want::scalarOrString) return trimScalar(s.substr(i, end - i));
      i = end;  // the end of the text gives nothing on the next round
    }
  }
}

}  // namespace

std::optional<std::string_view> findKeyLoose(std::string_view text, std::string_view key) noexcept {
  return findMember(text, key, Want::scalarOrString);
}

std::optional<std::string_view> findObjectLoose(std::string_view text,
                                                std::string_view key) noexcept {
  return findMember(text, key, Want::object);
}

std::optional<std::string_view> valueAfterKey(std::string_view text, std::string_view key) noexcept {
  if (key.size() > kMaxScanKeyBytes) return std::nullopt;
  std::array<char, kMaxScanKeyBytes + 3> pattern{};
  pattern[0] = '"';
  std::memcpy(pattern.data() + 1, key.data(), key.size());
  pattern[key.size() + 1] = '"';
  pattern[key.size() + 2] = ':';
  const std::size_t at = text.find(std::string_view(pattern.data(), key.size() + 3));
  if (at == kNone) return std::nullopt;
  std::size_t i = at + key.size() + 3;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t end = closingQuote(text, i);
  if (end == kNone) return std::nullopt;
  return text.substr(i + 1, end - i - 1);
}

}  // namespace varnell::jsonscan
