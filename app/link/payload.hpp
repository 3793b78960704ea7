// The link's binary codec: fixed little-endian fields, no padding, no
// self-description. Integers of 8 to 64 bits; booleans and enumerations as
// one checked byte; byte strings and texts as a u32 length and the bytes;
// optional values behind a presence byte (0 or 1); tagged unions as a tag
// byte and the variant's fields; lists as a u32 count and the elements;
// fixed byte arrays as they are. Every record has a size function, a writer
// and a reader (found by argument-dependent lookup); `encode` and
// `decodeExact` work for all of them. Also here: the owned byte buffer that
// wipes itself, and the control messages with the credit rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harrowby::link::payload {

enum class Error : std::uint8_t {
  Truncated,
  Malformed,
  TrailingBytes,
  UnknownErrorCode,
  OutOfMemory,
  MessageTooLarge,
};

std::string_view errorName(Error error) noexcept;

// Overwrites the bytes with 0 in a way the compiler keeps.
void wipe(void* bytes, std::size_t length) noexcept;

// An owned byte buffer that is wiped before its memory goes back: link
// payloads can carry credentials.
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() { reset(); }

  // A buffer of `size` bytes (0-filled); OutOfMemory when it cannot be had.
  static std::expected<Buffer, Error> allocate(std::size_t size) noexcept;
  // A copy of `bytes`.
  static std::expected<Buffer, Error> copyOf(std::span<const std::uint8_t> bytes) noexcept;

  std::uint8_t* data() noexcept { return bytes_.get(); }
  const std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> view() const noexcept { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> span() noexcept { return {bytes_.get(), size_}; }

  // Wipes and frees the bytes; the buffer becomes empty.
  void reset() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Writes into a buffer of an exact, precomputed size; writing past the end,
// or finishing anywhere but at the end, is a broken invariant.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) noexcept : out_(out) {}

  void u8(std::uint8_t value) noexcept;
  void u16(std::uint16_t value) noexcept;
  void u32(std::uint32_t value) noexcept;
  void u64(std::uint64_t value) noexcept;
  void boolean(bool value) noexcept { u8(value ? 1 : 0); }
  void fixed(std::span<const std::uint8_t> bytes) noexcept;
  // u32 length, then the bytes (a length over 32 bits is a broken invariant).
  void bytes(std::span<const std::uint8_t> bytes) noexcept;
  void text(std::string_view text) noexcept;
  void presence(bool present) noexcept { u8(present ? 1 : 0); }
  // A list's u32 count (a larger count is a broken invariant).
  void count(std::size_t count) noexcept;

  std::size_t position() const noexcept { return at_; }
  void finish() const noexcept;

 private:
  std::uint8_t* claim(std::size_t count) noexcept;
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// Reads fields from the front of a byte range.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  std::expected<std::uint8_t, Error> u8() noexcept;
  std::expected<std::uint16_t, Error> u16() noexcept;
  std::expected<std::uint32_t, Error> u32() noexcept;
  std::expected<std::uint64_t, Error> u64() noexcept;
  // 0 or 1; anything else is Malformed.
  std::expected<bool, Error> boolean() noexcept;
  // A presence byte: 0 or 1, anything else Malformed.
  std::expected<bool, Error> presence() noexcept { return boolean(); }
  // One byte no larger than `max` (an enumeration); above it Malformed.
  std::expected<std::uint8_t, Error> enumeration(std::uint8_t max) noexcept;
  std::expected<void, Error> fixed(std::span<std::uint8_t> out) noexcept;
  // A u32 length and that many bytes, pointing into the input.
  std::expected<std::span<const std::uint8_t>, Error> bytes() noexcept;
  // The same, copied into a string (OutOfMemory when the copy fails).
  std::expected<std::string, Error> text() noexcept;

  std::size_t used() const noexcept { return at_; }
  std::size_t remaining() const noexcept { return in_.size() - at_; }
  bool atEnd() const noexcept { return at_ == in_.size(); }

 private:
  std::expected<std::span<const std::uint8_t>, Error> take(std::size_t count) noexcept;
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// Lists: a u32 count, then the elements. The reader refuses a count that
// the remaining bytes cannot hold (each element takes at least
// `minElementBytes`) as Truncated before it allocates the elements, and
// reports OutOfMemory when the allocation fails.
template <class T, class WriteElement>
void writeList(Writer& writer, const std::vector<T>& elements, WriteElement writeElement) noexcept {
  writer.count(elements.size());
  for (const T& element : elements) writeElement(element);
}

template <class T, class ReadElement>
std::expected<void, Error> readList(Reader& reader, std::vector<T>& out, std::size_t minElementBytes,
                                    ReadElement readElement) {
  auto count = reader.u32();
  if (!count) return std::unexpected(count.error());
  if (minElementBytes != 0 && *count > reader.remaining() / minElementBytes) {
    return std::unexpected(Error::Truncated);
  }
  try {
    out.assign(*count, T{});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (T& element : out) {
    if (auto read_ = readElement(element); !read_) return std::unexpected(read_.error());
  }
  return {};
}

// A record with nothing in it (a request or result that is "none").
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
inline std::size_t encodedSize(const Empty&) noexcept { return 0; }
inline void write(Writer&, const Empty&) noexcept {}
inline std::expected<void, Error> read(Reader&, Empty&) noexcept { return {}; }

// The whole record in a buffer of exactly its size.
template <class Record>
std::expected<Buffer, Error> encode(const Record& record) noexcept {
  auto buffer = Buffer::allocate(encodedSize(record));
  if (!buffer) return buffer;
  Writer writer(buffer->span());
  write(writer, record);
  writer.finish();
  return buffer;
}

// One record that must use every byte (TrailingBytes otherwise).
template <class Record>
std::expected<Record, Error> decodeExact(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Record record{};
  if (auto read_ = read(reader, record); !read_) return std::unexpected(read_.error());
  if (!reader.atEnd()) return std::unexpected(Error::TrailingBytes);
  return record;
}

}  // namespace harrowby::link::payload

namespace harrowby::link::control {

inline constexpr std::uint64_t kCreditEvents = 64;
inline constexpr std::uint64_t kCreditBytes = 4'194'304;

enum class Tag : std::uint8_t { credit = 0, ping = 1, pong = 2, withdrawal = 3 };

// A control message (the payload of a kind-8 frame). Credit carries two
// running totals (events and bytes consumed since the link started); ping,
// pong and withdrawal carry one number (sequence, answered sequence, call id)
// in `first`.
struct Message {
  Tag tag = Tag::credit;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

std::size_t encodedSize(const Message& message) noexcept;
void write(payload::Writer& writer, const Message& message) noexcept;
// No bytes: Truncated; a tag above 3: Malformed; too few bytes for the tag:
// Truncated (decodeExact adds TrailingBytes for too many).
std::expected<void, payload::Error> read(payload::Reader& reader, Message& message) noexcept;

// The consuming side's credit rule. Every event taken from the queue is
// counted with its accounted bytes; a credit is due once 64 events or
// 4,194,304 bytes were consumed since the last credit that was sent, or when
// the queue has just become empty and anything was consumed since then. The
// totals count as sent only when the caller reports the message queued, so a
// credit that did not fit goes out again with the next one.
class CreditRule {
 public:
  void consumed(std::uint64_t accountedBytes) noexcept;
  // The credit message to send now, if one is due.
  std::optional<Message> due(bool queueJustEmptied) const noexcept;
  // The message returned by `due` was queued.
  void sent(const Message& credit) noexcept;

  std::uint64_t events() const noexcept { return events_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t events_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t sentEvents_ = 0;
  std::uint64_t sentBytes_ = 0;
};

// The producing side's view of the credit received: each total only grows,
// so a repeated or late credit changes nothing.
struct Granted {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  // Raises the totals to the credit's; true when either grew.
  bool raise(const Message& credit) noexcept;
};

}  // namespace harrowby::link::control
