// Text written into a caller's fixed buffer, for code that must not allocate
// (log lines, trace lines, fault reports). A piece that does not fit is not
// written at all and marks the writer as overflowed; later pieces are refused
// too, so a caller checks once at the end.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "engine/base/int128.hpp"

namespace varnell::text {

class FixedWriter {
 public:
  explicit FixedWriter(std::span<char> buffer) noexcept : buffer_(buffer) {}

  void write(std::string_view bytes) noexcept {
    if (overflowed_ || bytes.size() > buffer_.size() - size_) {
      overflowed_ = true;
      return;
    }
    if (!bytes.empty()) std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void byte(char value) noexcept { write(std::string_view(&value, 1)); }

  void unsignedDecimal(std::uint64_t value) noexcept {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void signedDecimal(std::int64_t value) noexcept {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void signedDecimal128(i128 value) noexcept {
    char digits[40];
    std::size_t at = sizeof digits;
    const bool negative = value < 0;
    u128 magnitude = negative ? u128(0) - static_cast<u128>(value) : static_cast<u128>(value);
    do {
      digits[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits[--at] = '-';
    write(std::string_view(digits + at, sizeof digits - at));
  }
  // Lower-case hexadecimal without leading zeros ("0" for 0).
  void lowerHex(std::uint64_t value) noexcept {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  bool overflowed() const noexcept { return overflowed_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view text() const noexcept { return {buffer_.data(), size_}; }
  // Forgets everything written after the first n bytes (n no greater than
  // size()) and clears the overflow mark.
  void rewind(std::size_t n) noexcept {
    size_ = n;
    overflowed_ = false;
  }

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

}  // namespace varnell::text
