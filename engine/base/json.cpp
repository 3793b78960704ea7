#include "engine/base/json.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace varnell::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What escaping does with each byte value.
enum class Kind : std::uint8_t {
  Copy,       // 0x20-0x7F except quote and backslash
  Short,      // \" \\ \t \n \r
  Unicode,    // other control bytes: \u00xx
  HighByte,   // 0x80-0xFF: copied when it starts a well-formed sequence
};

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      kinds[b] = Kind::Unicode;
    } else if (b < 0x80) {
      kinds[b] = Kind::Copy;
    } else {
      kinds[b] = Kind::HighByte;
    }
  }
  kinds['"'] = kinds['\\'] = kinds['\t'] = kinds['\n'] = kinds['\r'] = Kind::Short;
  return kinds;
}();

// Length of the well-formed multi-byte sequence at p (lead byte >= 0x80),
// or 0 when there is none wholly before end.
inline std::size_t multiByteLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Nonzero when one of the eight bytes needs a closer look: below 0x20,
// a quote, a backslash, or 0x80 and above. The lowest flagged byte is always
// a real hit; flags above it may be false alarms, which only cost speed.
inline std::uint64_t attentionMask(std::uint64_t v) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t below20 = (v - kOnes * 0x20) & ~v;
  const std::uint64_t q = v ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t s = v ^ (kOnes * '\\');
  const std::uint64_t slash = (s - kOnes) & ~s;
  return (v | below20 | quote | slash) & kHigh;
}

inline std::size_t firstFlaggedByte(std::uint64_t mask) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// The escaping loop, shared by both forms. emit(piece) receives the output
// in order.
template <class Emit>
inline void escapeLoop(std::string_view text, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* run = begin;  // start of the unchanged run not yet emitted
  const auto* p = begin;
  auto flush = [&](const unsigned char* upTo) {
    if (upTo != run) {
      emit(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run)));
    }
  };
  while (p < end) {
    // Skip plain ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t mask = attentionMask(word);
      if (mask == 0) {
        p += 8;
        continue;
      }
      p += firstFlaggedByte(mask);
      break;
    }
    if (p == end) break;
    const unsigned char b = *p;
    switch (kKinds[b]) {
      case Kind::Copy:
        ++p;
        break;
      case Kind::HighByte: {
        const std::size_t n = multiByteLength(p, end);
        if (n != 0) {
          p += n;
        } else {
          flush(p);
          emit(kReplacement);
          run = ++p;
        }
        break;
      }
      case Kind::Short: {
        flush(p);
        char esc[2] = {'\\', static_cast<char>(b)};
        if (b == '\t') esc[1] = 't';
        if (b == '\n') esc[1] = 'n';
        if (b == '\r') esc[1] = 'r';
        emit(std::string_view(esc, 2));
        run = ++p;
        break;
      }
      case Kind::Unicode: {
        flush(p);
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        emit(std::string_view(esc, 6));
        run = ++p;
        break;
      }
    }
  }
  flush(end);
}

int hexValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  char bytes[4];
  std::size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(bytes, n);
}

bool isHighSurrogate(std::uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

namespace detail {
void escapeTo(std::string_view text, void* sink, EmitFn emit) {
  escapeLoop(text, [&](std::string_view piece) { emit(sink, piece); });
}
}  // namespace detail

void appendEscaped(std::string_view text, text::Buffer& buffer) {
  // The output is at least as long as the input.
  buffer.ensureUnusedCapacity(text.size());
  escapeLoop(text, [&](std::string_view piece) { buffer.appendSlice(piece); });
}

void appendQuoted(std::string& out, std::string_view text) {
  writeQuoted([&out](std::string_view piece) { out.append(piece); }, text);
}

void appendQuoted(std::string_view text, text::Buffer& buffer) {
  buffer.ensureUnusedCapacity(text.size() + 2);
  buffer.append('"');
  appendEscaped(text, buffer);
  buffer.append('"');
}

std::optional<std::uint16_t> parseHex4(std::string_view digits) noexcept {
  if (digits.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hexValue(static_cast<unsigned char>(digits[i]));
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

std::string unescapeString(std::string_view body) {
  std::string out;
  // Every escape decodes to no more bytes than it takes up.
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos || slash + 1 == body.size()) {
      out.append(body.substr(i));  // includes a trailing lone backslash
      break;
    }
    out.append(body.substr(i, slash - i));
    const char c = body[slash + 1];
    i = slash + 2;
    switch (c) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\x08'); break;
      case 'f': out.push_back('\x0C'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto unit = parseHex4(body.substr(i));
        if (!unit) {
          // Not an escape after all: keep "\u" and go on after the "u".
          out.append("\\u");
          break;
        }
        i += 4;
        if (isHighSurrogate(*unit)) {
          const std::string_view rest = body.substr(i);
          if (rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u') {
            const auto low = parseHex4(rest.substr(2));
            if (low && isLowSurrogate(*low)) {
              const std::uint32_t high = *unit - 0xD800u;
              appendCodePoint(out, 0x10000 + (high << 10) + (*low - 0xDC00u));
              i += 6;
              break;
            }
          }
          out.append(kReplacement);
        } else if (isLowSurrogate(*unit)) {
          out.append(kReplacement);
        } else {
          appendCodePoint(out, *unit);
        }
        break;
      }
      default:
        out.push_back(c);  // an unknown escape gives the byte itself
        break;
    }
  }
  return out;
}

}  // namespace varnell::json
