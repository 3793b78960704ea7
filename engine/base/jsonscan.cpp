#include "engine/base/jsonscan.hpp"

#include <cstddef>

namespace varnell::jsonscan {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] is an opening quote: the position just past the closing quote, or
// kNone when the string does not end.
std::size_t stringEnd(std::string_view s, std::size_t i) noexcept {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the escaped byte, whatever it is
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// The position just past the value that starts at s[i], or kNone when it is
// empty or does not end.
std::size_t valueEnd(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return kNone;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = stringEnd(s, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  if (isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') return kNone;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> rawField(std::string_view json, std::string_view key) noexcept {
  std::size_t i = skipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  i = skipSpace(json, i + 1);
  if (i < json.size() && json[i] == '}') return std::nullopt;
  while (i < json.size()) {
    if (json[i] != '"') return std::nullopt;
    const std::size_t keyEnd = stringEnd(json, i);
    if (keyEnd == kNone) return std::nullopt;
    const std::string_view name = json.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(json, keyEnd);
    if (i >= json.size() || json[i] != ':') return std::nullopt;
    const std::size_t valueStart = skipSpace(json, i + 1);
    const std::size_t end = valueEnd(json, valueStart);
    if (end == kNone) return std::nullopt;
    if (name == key) return json.substr(valueStart, end - valueStart);
    i = skipSpace(json, end);
    if (i >= json.size() || json[i] != ',') return std::nullopt;
    i = skipSpace(json, i + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> rawStringField(std::string_view json, std::string_view key) noexcept {
  const auto value = rawField(json, key);
  if (!value || value->front() != '"') return std::nullopt;
  return value->substr(1, value->size() - 2);
}

std::optional<std::string_view> rawFieldUnquoted(std::string_view json, std::string_view key) noexcept {
  const auto value = rawField(json, key);
  if (!value || value->front() != '"') return value;
  return value->substr(1, value->size() - 2);
}

std::optional<std::string_view> rawValueAt(std::string_view text, std::size_t pos) noexcept {
  const std::size_t end = valueEnd(text, pos);
  if (end == kNone) return std::nullopt;
  return text.substr(pos, end - pos);
}

}  // namespace varnell::jsonscan
