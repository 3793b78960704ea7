#include "engine/interface/text.hpp"

namespace varnell::text {
namespace {

bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Declared length of a lead byte; 0 for a continuation byte or 0xF8-0xFF.
std::size_t declaredLength(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// True when the `n` bytes at the start of `s` form a well-formed sequence.
bool wellFormed(std::string_view s, std::size_t n) noexcept {
  if (s.size() < n || n == 0) return false;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0 < 0x80;
  auto b1 = static_cast<unsigned char>(s[1]);
  unsigned char lo = 0x80, hi = 0xBF;
  switch (n) {
    case 2:
      if (b0 < 0xC2 || b0 > 0xDF) return false;
      break;
    case 3:
      if (b0 == 0xE0) lo = 0xA0;
      else if (b0 == 0xED) hi = 0x9F;
      else if (b0 < 0xE0 || b0 > 0xEF) return false;
      break;
    case 4:
      if (b0 == 0xF0) lo = 0x90;
      else if (b0 == 0xF4) hi = 0x8F;
      else if (b0 < 0xF0 || b0 > 0xF4) return false;
      break;
    default:
      return false;
  }
  if (b1 < lo || b1 > hi) return false;
  for (std::size_t i = 2; i < n; ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::size_t n = declaredLength(static_cast<unsigned char>(text[0]));
  return n != 0 && wellFormed(text, n) ? n : 1;
}

std::size_t utf8ValidPrefixLength(std::string_view text, std::size_t limit) noexcept {
  std::size_t end = limit < text.size() ? limit : text.size();
  std::size_t pos = 0;
  while (pos < end) {
    auto b = static_cast<unsigned char>(text[pos]);
    std::size_t n = declaredLength(b);
    if (n <= 1) {  // ASCII or an invalid lead byte
      ++pos;
      continue;
    }
    bool brokenContinuation = false;
    for (std::size_t i = 1; i < n && pos + i < text.size(); ++i) {
      if (!isContinuation(static_cast<unsigned char>(text[pos + i]))) {
        brokenContinuation = true;
        break;
      }
    }
    if (brokenContinuation) {
      ++pos;
      continue;
    }
    if (pos + n > text.size() || pos + n > end) break;
    pos += wellFormed(text.substr(pos), n) ? n : 1;
  }
  return pos;
}

std::optional<std::size_t> trimPartialUtf8Tail(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::size_t i = text.size();
  while (i > 0 && isContinuation(static_cast<unsigned char>(text[i - 1]))) --i;
  if (i == 0) return std::nullopt;  // only continuation bytes: no lead to blame
  std::size_t lead = i - 1;
  std::size_t n = declaredLength(static_cast<unsigned char>(text[lead]));
  std::size_t after = text.size() - lead;  // lead byte plus what follows it
  if (n == 0 || n <= after) return std::nullopt;
  return lead;
}

std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept {
  if (limit == 0 || text.empty()) return {};
  std::size_t prefix = utf8ValidPrefixLength(text, limit);
  if (prefix == text.size()) return text;
  if (prefix == 0) {
    if (trimPartialUtf8Tail(text) == std::size_t{0}) return {};
    return text.substr(0, utf8SequenceLength(text));
  }
  return text.substr(0, prefix);
}

}  // namespace varnell::text
