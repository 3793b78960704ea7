// JSON string escaping and unescaping for the engine's byte-exact writers.
//
// Escaping never fails and never produces invalid JSON or invalid UTF-8:
// quote and backslash get a backslash, tab/line feed/carriage return become
// \t \n \r, every other control byte becomes \u00xx (lowercase hex), bytes
// 0x20-0x7F are copied (including "/" and DEL), well-formed multi-byte UTF-8
// sequences are copied whole and any other byte of 0x80 or more becomes
// U+FFFD (EF BF BD).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/base/text.hpp"

namespace varnell::json {

namespace detail {
using EmitFn = void (*)(void* sink, std::string_view piece);
// Calls emit(sink, piece) for each piece of the escaped form of text, in
// order; unchanged runs come as one piece.
void escapeTo(std::string_view text, void* sink, EmitFn emit);
}  // namespace detail

// A writer is any callable taking the next std::string_view of output; what
// it throws propagates.
template <class Writer>
concept TextWriter = std::invocable<Writer&, std::string_view>;

// Writes the escaped text (no quotes) to the writer.
template <TextWriter Writer>
void writeEscaped(std::string_view text, Writer&& writer) {
  using W = std::remove_reference_t<Writer>;
  void* sink = const_cast<void*>(static_cast<const void*>(std::addressof(writer)));
  detail::escapeTo(text, sink, [](void* s, std::string_view piece) {
    (*static_cast<W*>(s))(piece);
  });
}

// A double quote, the escaped text, a double quote.
template <TextWriter Writer>
void writeQuoted(Writer&& writer, std::string_view text) {
  writer(std::string_view("\""));
  writeEscaped(text, writer);
  writer(std::string_view("\""));
}

// The same bytes as writeEscaped, appended to a buffer.
void appendEscaped(std::string_view text, text::Buffer& buffer);

// The same bytes as writeQuoted, appended to a buffer.
void appendQuoted(std::string_view text, text::Buffer& buffer);
// The same bytes as writeQuoted, appended to a string.
void appendQuoted(std::string& out, std::string_view text);

// Decodes the escapes of a JSON string body (without its quotes). Nothing is
// refused: a lone surrogate escape gives U+FFFD, a malformed \u escape is
// copied as it stands, a backslash before any other byte is dropped and a
// trailing backslash is kept. Allocation failure throws std::bad_alloc.
std::string unescapeString(std::string_view body);

// The value of the first four bytes when all four are hex digits (either
// case); nothing when fewer than four bytes are given or one is not a digit.
std::optional<std::uint16_t> parseHex4(std::string_view digits) noexcept;

}  // namespace varnell::json
