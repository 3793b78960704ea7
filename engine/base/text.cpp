#include "engine/base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/panic.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

Buffer::Buffer(const Buffer& other) : capacity_(other.capacity_) {
  bytes_.reserve(capacity_);
  bytes_.append(other.bytes_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {
  other.bytes_.clear();
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    Buffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    other.bytes_.clear();
  }
  return *this;
}

void Buffer::growAndAppend(std::size_t n, std::string_view tail) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (n > kMax - bytes_.size()) throw std::bad_alloc();
  std::size_t needed = bytes_.size() + n;
  if (needed > bytes_.max_size()) throw std::bad_alloc();
  std::size_t grown = needed;
  grown = grown > kMax - needed / 2 ? kMax : grown + needed / 2;
  grown = grown > kMax - 128 ? kMax : grown + 128;
  if (grown > bytes_.max_size()) grown = bytes_.max_size();
  // Build the new storage aside so a failure leaves this buffer untouched and
  // a tail that points into the old storage stays readable until it is copied.
  std::string next;
  next.reserve(grown);
  next.append(bytes_);
  next.append(tail);
  bytes_.swap(next);
  capacity_ = grown;
}

void Buffer::shrinkTo(std::size_t n) {
  if (n > bytes_.size()) panic("text::Buffer::shrinkTo past the end");
  bytes_.resize(n);
}

std::string Buffer::take() noexcept {
  std::string out = std::move(bytes_);
  bytes_.clear();
  capacity_ = 0;
  return out;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d, std::string_view e) {
  const std::string_view parts[] = {a, b, c, d, e};
  std::size_t total = 0;
  for (std::string_view p : parts) {
    if (p.size() > std::numeric_limits<std::size_t>::max() - total) throw std::bad_alloc();
    total += p.size();
  }
  std::string out;
  if (total == 0) return out;
  if (total > out.max_size()) throw std::bad_alloc();
  out.reserve(total);
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::size_t utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::size_t n = declaredLength(static_cast<unsigned char>(text[0]));
  return n != 0 && wellFormed(text, n) ? n : 1;
}

bool isValidUtf8(std::string_view text) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII go eight bytes at a time.
    std::uint64_t word = 0;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = utf8SequenceLength(text.substr(pos));
    if (n < 2) return false;
    pos += n;
  }
  return true;
}

Tally tally(std::string_view text) noexcept {
  Tally out;
  out.bytes = text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // Eight ASCII bytes at a time while they last.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      out.ascii += 8;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++out.ascii;
      ++p;
      continue;
    }
    const std::size_t n = utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n < 2) {
      out.valid = false;
      out.ascii = 0;
      out.other = 0;
      return out;
    }
    ++out.other;
    p += n;
  }
  return out;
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

std::expected<std::string, Error> dupeUtf8Lossy(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  try {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t run = pos;  // ASCII and well-formed sequences, copied as one piece
      while (run < text.size()) {
        if (static_cast<unsigned char>(text[run]) < 0x80) {
          ++run;
          continue;
        }
        const std::size_t n = utf8SequenceLength(text.substr(run));
        if (n < 2) break;
        run += n;
      }
      out.append(text.substr(pos, run - pos));
      if (run == text.size()) break;
      out.append(kReplacement);
      pos = run + 1;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string sanitizeName(std::string_view name) {
  std::string out(name.substr(0, kMaxNameBytes));
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                b == '_';
    if (!keep) c = '-';
  }
  return out;
}

void appendDecimal(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  // Whole groups of three bytes per call keep the padding at the very end.
  constexpr std::size_t kPiece = 3 * 1024 * 1024;
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  std::size_t written = start;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - pos);
    const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                         reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                         static_cast<int>(n));
    written += static_cast<std::size_t>(produced);
  }
  out.resize(written);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::string_view trimStart(std::string_view text, std::string_view set) noexcept {
  const std::size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trimEnd(std::string_view text, std::string_view set) noexcept {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view set) noexcept {
  return trimEnd(trimStart(text, set), set);
}

std::size_t countByte(std::string_view bytes, char value) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(value);
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
    count += static_cast<std::size_t>(__builtin_popcount(mask));
  }
#endif
  for (; i < bytes.size(); ++i) count += bytes[i] == value ? 1 : 0;
  return count;
}

}  // namespace varnell::text
