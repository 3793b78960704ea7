// Byte-text helpers: UTF-8 sequence rules and cuts that never split a sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace varnell::text {

// 0 for empty text; otherwise the length of the well-formed sequence at the
// start, or 1 when the first bytes do not form one.
std::size_t utf8SequenceLength(std::string_view text) noexcept;

// A cut position no greater than min(limit, text length) that does not fall
// inside a multi-byte sequence.
std::size_t utf8ValidPrefixLength(std::string_view text, std::size_t limit) noexcept;

// The position where an incomplete multi-byte sequence at the end begins, or
// nothing when the text ends cleanly.
std::optional<std::size_t> trimPartialUtf8Tail(std::string_view text) noexcept;

// A prefix cut without splitting a sequence; a non-empty text never becomes
// empty because its first character is longer than the limit.
std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept;

}  // namespace varnell::text
