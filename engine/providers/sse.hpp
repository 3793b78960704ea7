// The pieces every server-sent-events reader of the engine shares: a
// buffered reader over a pull-style byte source, taking one line at a time
// (in place when it fits the reader's buffer, through a reusable buffer when
// it does not), classifying a line for the liveness watch, naming a
// Messages-API event, and finding members in raw JSON text without building
// a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"

namespace varnell::sse {

// A source of bytes pulled on demand: a response body, or a reader layered
// over one.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buffer.size() bytes (never asked for 0) into the buffer and
  // gives the count; 0 only at the end of the input. A failed read is
  // normally ReadFailed and is passed on unchanged by the readers here.
  virtual std::expected<std::size_t, Error> read(std::span<char> buffer) = 0;
};

// The buffer size of the model-response readers.
inline constexpr std::size_t kReaderCapacity = 8192;
// The longest line a stream may carry.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// A reader with a buffer of fixed capacity holding an unread window.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = kReaderCapacity);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  std::size_t capacity() const noexcept { return buffer_.size(); }
  // The unread bytes; valid until the next fill.
  std::string_view buffered() const noexcept {
    return {buffer_.data() + seek_, end_ - seek_};
  }
  // Consumes the first n unread bytes (n no more than buffered().size()).
  void toss(std::size_t n);
  // Reads more bytes from the source behind the window, moving the window to
  // the start of the buffer when no room is left at its end. Gives the count
  // read, 0 at the end of the input (which is remembered). The window must
  // not fill the whole buffer.
  std::expected<std::size_t, Error> fill();
  // With the window filling the whole buffer: whether the input goes on past
  // it. A byte read ahead for this is kept for the next fill; the window
  // stays as it is.
  std::expected<bool, Error> moreAfterFullWindow();

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t seek_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::optional<char> readAhead_;
};

// A line (without its line feed), or nothing at the end of the input.
using LineResult = std::expected<std::optional<std::string_view>, Error>;

// One line in place, a view into the reader's buffer valid until the next
// read. A line fits when it and its line feed fit the buffer; one that does
// not gives StreamTooLong and leaves the window untouched. Input that ends
// without a line feed gives its rest as a last line. Source failures pass
// through.
LineResult readLine(BufferedReader& reader);

// Takes a chunk of output; false when it cannot take it.
using Writer = std::function<bool(std::string_view)>;

// Streams the bytes up to the next line feed into the writer, leaving the
// line feed unread; the end of the input also ends the line. Gives the count
// written; StreamTooLong once `limit` bytes went without a line feed (or at
// once for a limit of 0), WriteFailed when the writer refuses, and source
// failures unchanged.
std::expected<std::size_t, Error> takeDelimited(BufferedReader& reader, const Writer& writer,
                                                std::size_t limit);

// One line: in place when it fits the reader's buffer, else copied into
// `longLine` (emptied first, its capacity kept), in which case the view
// points there. Valid until the next take. StreamTooLong for a line over
// kMaxLineBytes, OutOfMemory when the long-line buffer cannot grow; a failure
// on the long-line path is logged under `scope`.
LineResult takeLine(BufferedReader& reader, text::Buffer& longLine, std::string_view scope,
                    std::optional<std::string_view> requestId);

// WARN under `scope`: "streamDelimiterLimit failed: <error name>", with the
// request id in the prefix when one is given.
void logDelimiterLimitFailed(std::string_view scope, std::optional<std::string_view> requestId,
                             std::string_view errorName);

enum class LineClass : std::uint8_t { blank = 0, keep_alive = 1, model_output = 2 };

// Blank lines, comments, "event: ping" and data whose JSON type is "ping"
// keep a quiet stream alive; every other line counts as model output.
LineClass parseLine(std::string_view line) noexcept;

}  // namespace varnell::sse

namespace varnell::anthropic {

enum class EventType : std::uint8_t {
  message_start = 0,
  content_block_start = 1,
  content_block_delta = 2,
  content_block_stop = 3,
  message_delta = 4,
  message_stop = 5,
  ping = 6,
  error = 7,
  unknown = 8,
};

// The event named by the top-level "type" member of an event's data; unknown
// when there is none or it names no Messages-API event.
EventType eventType(std::string_view data) noexcept;

}  // namespace varnell::anthropic

namespace varnell::jsonscan {

// Loose scans of the top-level members of one JSON object: blanks (space,
// tab, line feed), commas and colons between members are passed over freely,
// keys are compared as written (escapes not decoded), and anything the scan
// cannot follow gives nothing. They return views into the text, never
// allocate and never fail.

// A string member's contents (escapes kept) or a scalar member's text
// (trimmed of spaces and tabs; null is the text "null"). An object or array
// value of the key ends the search with nothing.
std::optional<std::string_view> findKeyLoose(std::string_view text, std::string_view key) noexcept;

// An object or array member's text from its opening bracket through the
// matching closing one (to the end of the text when unclosed); string and
// scalar members of the key are passed over.
std::optional<std::string_view> findObjectLoose(std::string_view text,
                                                std::string_view key) noexcept;

// The longest key valueAfterKey looks for.
inline constexpr std::size_t kMaxScanKeyBytes = 252;

// The contents (escapes kept) of the string after the first occurrence of
// "key": anywhere in the text, at any depth, written without a blank before
// the colon. Nothing when that first occurrence is not followed (after
// blanks) by a string, or the key is longer than kMaxScanKeyBytes.
std::optional<std::string_view> valueAfterKey(std::string_view text, std::string_view key) noexcept;

}  // namespace varnell::jsonscan
