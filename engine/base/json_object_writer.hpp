// Writes one compact JSON object member by member, in the order given.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"

namespace varnell::json {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  void boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  void number(std::string_view key, std::uint64_t value) {
    name(key);
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
  }
  void text(std::string_view key, std::string_view value) {
    name(key);
    writeQuoted([this](std::string_view piece) { out_ += piece; }, value);
  }
  void null(std::string_view key) {
    name(key);
    out_ += "null";
  }
  // Opens an object as the member's value; close it with close().
  ObjectWriter object(std::string_view key) {
    name(key);
    return ObjectWriter(out_);
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    writeQuoted([this](std::string_view piece) { out_ += piece; }, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace varnell::json
