// Byte-text helpers: a growable byte buffer, concatenation, UTF-8 sequence
// rules and cuts that never split a sequence. All text is bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::text {

// A growable byte buffer. When an append needs n bytes beyond the capacity,
// the new capacity is needed + needed / 2 + 128 (needed = size + n),
// saturating at the largest size. An allocation failure throws
// std::bad_alloc and leaves the buffer as it was.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& other);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(const Buffer& other);
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() = default;

  // The bytes may lie inside this buffer.
  void appendSlice(std::string_view bytes) {
    if (bytes.size() > capacity_ - bytes_.size()) {
      growAndAppend(bytes.size(), bytes);
    } else {
      bytes_.append(bytes);
    }
  }
  void append(char byte) {
    if (bytes_.size() == capacity_) {
      growAndAppend(1, std::string_view(&byte, 1));
    } else {
      bytes_.push_back(byte);
    }
  }
  // Makes room for n more bytes now, with the usual growth rule.
  void ensureUnusedCapacity(std::size_t n) {
    if (n > capacity_ - bytes_.size()) growAndAppend(n, {});
  }

  std::string_view view() const noexcept { return bytes_; }
  const char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // Forgets the contents, keeps the capacity.
  void clear() noexcept { bytes_.clear(); }
  // Cuts the contents back to the first n bytes (n no greater than size()).
  void shrinkTo(std::size_t n);
  // Hands the contents over and leaves the buffer empty with no capacity
  // (as a moved-from buffer is).
  std::string take() noexcept;

 private:
  // Moves the contents to new storage sized for n more bytes, then appends
  // tail (at most n bytes).
  void growAndAppend(std::size_t n, std::string_view tail);

  std::string bytes_;
  std::size_t capacity_ = 0;  // invariant: bytes_.size() <= capacity_ <= bytes_.capacity()
};

// One new string holding the texts in order; an empty result allocates
// nothing.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {},
                   std::string_view d = {}, std::string_view e = {});

// 0 for empty text; otherwise the length of the well-formed sequence at the
// start, or 1 when the first bytes do not form one.
std::size_t utf8SequenceLength(std::string_view text) noexcept;

// True when the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

// What a token estimate reads of a text, gathered in one pass: its length,
// whether it is well-formed UTF-8 and, when it is, its ASCII bytes and its
// other code points. Tallies of texts add up to the tally of their
// concatenation whenever the texts meet at ASCII bytes (as complete JSON
// values and JSON punctuation do).
struct Tally {
  std::uint64_t bytes = 0;
  std::uint64_t ascii = 0;  // meaningful only while valid
  std::uint64_t other = 0;  // multi-byte sequences; meaningful only while valid
  bool valid = true;

  Tally& operator+=(const Tally& more) noexcept {
    bytes += more.bytes;
    ascii += more.ascii;
    other += more.other;
    valid = valid && more.valid;
    return *this;
  }
  // n bytes of ASCII.
  void addAscii(std::uint64_t n) noexcept {
    bytes += n;
    ascii += n;
  }
  bool operator==(const Tally&) const = default;
};

Tally tally(std::string_view text) noexcept;

// A cut position no greater than min(limit, text length) that does not fall
// inside a multi-byte sequence.
std::size_t utf8ValidPrefixLength(std::string_view text, std::size_t limit) noexcept;

// The position where an incomplete multi-byte sequence at the end begins, or
// nothing when the text ends cleanly.
std::optional<std::size_t> trimPartialUtf8Tail(std::string_view text) noexcept;

// A prefix cut without splitting a sequence; a non-empty text never becomes
// empty because its first character is longer than the limit.
std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept;

// A copy that is valid UTF-8: a plain copy when the text is valid; otherwise
// each byte that does not start a well-formed sequence (a stray continuation
// byte, a byte that cannot lead, a cut or invalid sequence) becomes U+FFFD
// and the walk moves on by that one byte. Fails only with OutOfMemory.
std::expected<std::string, Error> dupeUtf8Lossy(std::string_view text);

// Teammate and agent names hold at most this many bytes.
inline constexpr std::size_t kMaxNameBytes = 64;

// The name cut to its first kMaxNameBytes bytes, with every byte other than
// an ASCII letter, digit or "_" replaced by "-" (so "-" stays "-" and each
// byte of a multi-byte UTF-8 sequence becomes one "-"). The result has as
// many bytes as the kept prefix.
std::string sanitizeName(std::string_view name);

// Lowercase hexadecimal, two characters per byte, high nibble first.
std::string lowerHex(std::span<const std::uint8_t> bytes);
// True when every character is 0-9 or a-f (upper-case letters are not hex
// here); an empty text is true.
constexpr bool isLowerHex(std::string_view text) noexcept {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Standard base64 (RFC 4648 alphabet, with "=" padding) of the bytes:
// 4 x ceil(n / 3) characters.
std::string base64Encode(std::string_view bytes);
// Appends the same to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Appends the value in decimal.
void appendDecimal(std::string& out, std::uint64_t value);

// The text without the bytes listed in `set` at its start, its end, or both.
std::string_view trimStart(std::string_view text, std::string_view set) noexcept;
std::string_view trimEnd(std::string_view text, std::string_view set) noexcept;
std::string_view trim(std::string_view text, std::string_view set) noexcept;

// How many bytes of `bytes` equal `value` (16 bytes per vector compare).
std::size_t countByte(std::string_view bytes, char value) noexcept;

}  // namespace varnell::text
