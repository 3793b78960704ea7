// The pieces the link's record encoders and decoders are written with:
// optional values, lists of texts, checked enumeration bytes and the TRY
// macros that pass a failed read on. Only the record sources include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/payload.hpp"
#include "app/link/rpc.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/secret.hpp"

// Propagates a failed read: `TRY(x, reader.u64())` sets x or returns the
// error. Each use gets a name of its own, as uses nest inside lambdas.
#define LINK_CONCAT_INNER(a, b) a##b
#define LINK_CONCAT(a, b) LINK_CONCAT_INNER(a, b)
#define TRY_NAMED(name, target, expression)                 \
  auto name = (expression);                                 \
  if (!name) return std::unexpected(name.error());          \
  (target) = *name
#define TRY(target, expression) TRY_NAMED(LINK_CONCAT(tried_, __COUNTER__), target, expression)
#define TRY_VOID_NAMED(name, expression)                    \
  if (auto name = (expression); !name) return std::unexpected(name.error())
#define TRY_VOID(expression) TRY_VOID_NAMED(LINK_CONCAT(tried_, __COUNTER__), expression)

// A record that is one enumeration byte.
#define LINK_BYTE_ENUM_RECORD(Type, max, what)                                  \
  std::size_t encodedSize(const Type&) noexcept { return 1; }                   \
  void write(Writer& writer, const Type& value) noexcept {                      \
    writeEnum(writer, static_cast<std::uint8_t>(value), max, what);             \
  }                                                                             \
  std::expected<void, Error> read(Reader& reader, Type& value) {                \
    return readByteEnum(reader, value, max);                                    \
  }

namespace harrowby::link::rpc::codec {

using payload::Error;
using payload::Reader;
using payload::Writer;

// An enumeration byte that must be at most `max` when written.
inline void writeEnum(Writer& writer, std::uint8_t value, std::uint8_t max, const char* what) noexcept {
  if (value > max) varnell::panic(what);
  writer.u8(value);
}

// A record that is one enumeration byte, at most `max`.
template <class E>
inline std::expected<void, Error> readByteEnum(Reader& reader, E& out, std::uint8_t max) {
  std::uint8_t value = 0;
  TRY(value, reader.enumeration(max));
  out = static_cast<E>(value);
  return {};
}

template <std::size_t N>
inline void writeFixed(Writer& writer, const Bytes<N>& bytes) noexcept {
  writer.fixed(bytes);
}

// Optional values: a presence byte, then the value.
template <class T, class WriteFn>
inline void writeOptional(Writer& writer, const std::optional<T>& value, WriteFn writeValue) noexcept {
  writer.presence(value.has_value());
  if (value) writeValue(*value);
}

template <class T, class ReadFn>
inline std::expected<void, Error> readOptional(Reader& reader, std::optional<T>& out, ReadFn readValue) {
  bool present = false;
  TRY(present, reader.presence());
  if (!present) {
    out.reset();
    return {};
  }
  out.emplace();
  return readValue(*out);
}

template <class T>
inline std::size_t optionalSize(const std::optional<T>& value, std::size_t size) noexcept {
  return value ? 1 + size : 1;
}

inline std::size_t textSize(std::string_view text) noexcept { return 4 + text.size(); }

inline void writeEngineStatus(Writer& writer, const std::optional<std::uint32_t>& status) noexcept {
  writeOptional(writer, status, [&](std::uint32_t v) {
    if (!isEngineStatus(v)) varnell::panic("link run result: engine status out of range");
    writer.u32(v);
  });
}

inline std::expected<void, Error> readEngineStatus(Reader& reader, std::optional<std::uint32_t>& status) {
  return readOptional(reader, status, [&](std::uint32_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u32());
    if (!isEngineStatus(v)) return std::unexpected(Error::Malformed);
    return {};
  });
}

template <class T>
inline void writeOptionalInt(Writer& writer, const std::optional<T>& value) noexcept {
  writeOptional(writer, value, [&](T v) {
    if constexpr (sizeof(T) == 1) writer.u8(static_cast<std::uint8_t>(v));
    if constexpr (sizeof(T) == 2) writer.u16(static_cast<std::uint16_t>(v));
    if constexpr (sizeof(T) == 4) writer.u32(static_cast<std::uint32_t>(v));
    if constexpr (sizeof(T) == 8) writer.u64(static_cast<std::uint64_t>(v));
  });
}

inline std::expected<void, Error> readOptionalU16(Reader& reader, std::optional<std::uint16_t>& out) {
  return readOptional(reader, out, [&](std::uint16_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u16());
    return {};
  });
}

inline std::expected<void, Error> readOptionalU32(Reader& reader, std::optional<std::uint32_t>& out) {
  return readOptional(reader, out, [&](std::uint32_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u32());
    return {};
  });
}

inline std::expected<void, Error> readOptionalU64(Reader& reader, std::optional<std::uint64_t>& out) {
  return readOptional(reader, out, [&](std::uint64_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u64());
    return {};
  });
}

inline std::expected<void, Error> readOptionalBool(Reader& reader, std::optional<bool>& out) {
  return readOptional(reader, out, [&](bool& v) -> std::expected<void, Error> {
    TRY(v, reader.boolean());
    return {};
  });
}

inline void writeOptionalBool(Writer& writer, const std::optional<bool>& value) noexcept {
  writeOptional(writer, value, [&](bool v) { writer.boolean(v); });
}

inline void writeOptionalText(Writer& writer, const std::optional<std::string>& text) noexcept {
  writeOptional(writer, text, [&](const std::string& v) { writer.text(v); });
}

inline std::expected<void, Error> readOptionalText(Reader& reader, std::optional<std::string>& out) {
  return readOptional(reader, out, [&](std::string& v) -> std::expected<void, Error> {
    TRY(v, reader.text());
    return {};
  });
}

template <class T, class SizeFn>
inline std::size_t listSize(const std::vector<T>& elements, SizeFn elementSize) noexcept {
  std::size_t size = 4;
  for (const T& element : elements) size += elementSize(element);
  return size;
}

inline std::size_t textListSize(const std::vector<std::string>& texts) noexcept {
  return listSize(texts, [](const std::string& t) { return textSize(t); });
}
inline void writeTextList(Writer& writer, const std::vector<std::string>& texts) noexcept {
  payload::writeList(writer, texts, [&](const std::string& t) { writer.text(t); });
}
inline std::expected<void, Error> readTextList(Reader& reader, std::vector<std::string>& texts) {
  return payload::readList(reader, texts, 4, [&](std::string& t) -> std::expected<void, Error> {
    TRY(t, reader.text());
    return {};
  });
}

inline std::expected<void, Error> readU64(Reader& reader, std::uint64_t& out) {
  TRY(out, reader.u64());
  return {};
}

// A credential: a byte string kept in a secret that wipes itself.
inline std::expected<void, Error> readSecret(Reader& reader, varnell::Secret& out) {
  auto bytes = reader.bytes();
  if (!bytes) return std::unexpected(bytes.error());
  try {
    out = varnell::Secret(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace harrowby::link::rpc::codec
