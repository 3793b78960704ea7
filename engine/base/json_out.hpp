// A compact JSON writer for documents whose member order is fixed: commas
// and colons are placed as members and elements arrive, integers are plain
// decimal, strings go through the engine's escaping writer and a text that
// is not valid UTF-8 is written as an array of its byte values.
// Allocation failure throws std::bad_alloc.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace varnell::json {

// Writes compact JSON into a string: commas and colons are placed as members
// and elements arrive. Strings go through the engine's escaping writer.
class JsonOut {
  // Where the escaping writer sends its pieces.
  struct Sink {
    std::string* out;
    void operator()(std::string_view piece) const { *out += piece; }
  };

 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  void beginObject() {
    beforeValue();
    out_ += '{';
    fresh_ = true;
  }
  void endObject() {
    out_ += '}';
    fresh_ = false;
  }
  void beginArray() {
    beforeValue();
    out_ += '[';
    fresh_ = true;
  }
  void endArray() {
    out_ += ']';
    fresh_ = false;
  }
  void key(std::string_view name) {
    separate();
    json::writeQuoted(Sink{&out_}, name);
    out_ += ':';
    afterKey_ = true;
  }
  // A text that is not valid UTF-8 goes out as an array of its byte values.
  void text(std::string_view value) {
    beforeValue();
    if (text::isValidUtf8(value)) {
      json::writeQuoted(Sink{&out_}, value);
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out_ += ',';
      digits(static_cast<std::uint8_t>(value[i]));
    }
    out_ += ']';
  }
  void number(std::uint64_t value) {
    beforeValue();
    digits(value);
  }
  void signedNumber(std::int64_t value) {
    beforeValue();
    digits(value);
  }
  void boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
  }
  void null() {
    beforeValue();
    out_ += "null";
  }
  // Lower-case hexadecimal, two characters per byte, high nibble first.
  void hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    beforeValue();
    out_ += '"';
    for (std::uint8_t b : bytes) {
      out_ += kDigits[b >> 4];
      out_ += kDigits[b & 0x0f];
    }
    out_ += '"';
  }
  // Bytes in hexadecimal, or null when all of them are 0.
  void hexOrNull(std::span<const std::uint8_t> bytes) {
    bool zero = true;
    for (std::uint8_t b : bytes) zero = zero && b == 0;
    if (zero) {
      null();
    } else {
      hex(bytes);
    }
  }

 private:
  template <typename Integer>
  void digits(Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }
  // A value right after its key needs no separator; any other value is the
  // next element of an array.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    separate();
  }
  void separate() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  std::string& out_;
  bool fresh_ = true;
  bool afterKey_ = false;
};

}  // namespace varnell::json
