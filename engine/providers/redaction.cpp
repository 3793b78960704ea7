#include "engine/providers/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/wyhash.hpp"

namespace varnell::model_http {
namespace {

// ---------------------------------------------------------------------------
// Character classes and UTF-8.

constexpr bool isTokenChar(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

constexpr bool isValueTerminator(unsigned char c) noexcept {
  return c == ' ' || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' ||
         c == '}';
}

constexpr unsigned char lowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool startsWithIgnoreCase(std::string_view text, std::size_t at, std::string_view word) noexcept {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lowerAscii(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(word[k])) {
      return false;
    }
  }
  return true;
}

bool equalsIgnoreCase(std::string_view text, std::string_view word) noexcept {
  return text.size() == word.size() && startsWithIgnoreCase(text, 0, word);
}

// One element of a text as the printable step sees it.
struct Element {
  enum class Kind : std::uint8_t {
    ascii,      // one byte below 0x80
    invalid,    // one byte that starts no sequence or a broken one
    truncated,  // a lead byte whose sequence the text does not finish
    sequence,   // a well-formed multi-byte sequence
  };
  Kind kind = Kind::ascii;
  std::size_t length = 1;
  std::uint32_t codePoint = 0;
};

std::size_t sequenceLength(unsigned char lead) noexcept {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 0;
}

Element elementAt(std::string_view text, std::size_t i) noexcept {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {Element::Kind::ascii, 1, b};
  std::size_t need = sequenceLength(b);
  if (need == 0) return {Element::Kind::invalid, 1, 0};
  if (text.size() - i < need) return {Element::Kind::truncated, 1, 0};
  std::uint32_t cp = b & (need == 2 ? 0x1Fu : need == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < need; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {Element::Kind::invalid, 1, 0};
    cp = (cp << 6) | (c & 0x3Fu);
  }
  constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return {Element::Kind::invalid, 1, 0};
  }
  return {Element::Kind::sequence, need, cp};
}

bool isC1(const Element& e) noexcept {
  return e.kind == Element::Kind::sequence && e.codePoint >= 0x80 && e.codePoint <= 0x9F;
}

// The length of `bytes[0..length)` without a UTF-8 sequence left unfinished
// at its end.
std::size_t withoutIncompleteTail(const char* bytes, std::size_t length) noexcept {
  for (std::size_t k = 1; k <= std::min<std::size_t>(4, length); ++k) {
    auto b = static_cast<unsigned char>(bytes[length - k]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (b < 0x80) break;
    std::size_t need = sequenceLength(b);
    if (need > k) return length - k;
    break;
  }
  return length;
}

// ---------------------------------------------------------------------------
// The redaction walk. A sink receives, in order, copies of source ranges and
// replacements of source ranges; it returns false to stop the walk.

constexpr std::array<std::string_view, 15> kPrefixes = {
    "sk-", "sk_", "rk_", "pk_", "ak_",          // secret (two forms), restricted, publishable, access keys
    "AIza",                                     // Google API key
    "ya29.",                                    // Google OAuth access token
    "eyJ",                                      // JSON Web Token
    "ghp_", "gho_",                             // GitHub personal access and OAuth tokens
    "github_pat_",                              // GitHub fine-grained personal access token
    "xoxb-", "xoxp-",                           // Slack bot and user tokens
    "AKIA", "ASIA",                             // AWS long-term and temporary access key ids
};

constexpr std::array<std::string_view, 16> kKeyNames = {
    "x-api-key", "api_key",  "api-key", "apikey",        "access_token", "refresh_token",
    "auth_token", "id_token", "token",   "secret",        "client_secret", "password",
    "passwd",    "authorization", "key", "x-goog-api-key",
};

// The end of the user information of a URL whose "://" starts at `at` (the
// position of its "@"), or 0 when the authority has none.
std::size_t userInfoEnd(std::string_view text, std::size_t at) noexcept {
  std::size_t end = 0;
  for (std::size_t k = at + 3; k < text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' ||
        c == '>') {
      break;
    }
    if (c == '@') end = k;
  }
  return end > at + 3 ? end : 0;
}

// Where the tagged credential occurs in a text: every window of its length
// whose wyhash is the tag's, whatever surrounds it. Found from left to right
// as the walk asks; the answer for the last position asked is kept, so the
// walk hashes each window about once.
class TagMatches {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  TagMatches(std::string_view text, const CredentialTag& tag) noexcept
      : text_(text), hash_(tag.hash) {
    if (tag.present && tag.length > 0 && tag.length <= text.size()) {
      length_ = static_cast<std::size_t>(tag.length);
    }
  }

  // The first occurrence starting at or after `from`, or npos.
  std::size_t next(std::size_t from) noexcept {
    if (length_ == 0) return npos;
    if (asked_ != npos && from >= asked_ && from <= found_) return found_;
    asked_ = from;
    found_ = npos;
    for (std::size_t at = from; at + length_ <= text_.size(); ++at) {
      if (wyhash::hash(text_.substr(at, length_), 0) == hash_) {
        found_ = at;
        break;
      }
    }
    return found_;
  }

  // The end of [start, end) grown over every occurrence that starts inside
  // it, so that no occurrence is left partly outside.
  std::size_t cover(std::size_t start, std::size_t end) noexcept {
    for (std::size_t at = next(start); at != npos && at < end; at = next(at + 1)) {
      end = std::max(end, at + length_);
    }
    return end;
  }

  // Whether an occurrence starts after `from` and before `end`: a rule that
  // would copy those bytes unchanged must stand aside.
  bool startsWithin(std::size_t from, std::size_t end) noexcept { return next(from + 1) < end; }

 private:
  std::string_view text_;
  std::uint64_t hash_;
  std::size_t length_ = 0;
  std::size_t asked_ = npos;
  std::size_t found_ = npos;
};

// `hideUserInfo` adds one rule for log text: the user information of a URL
// ("scheme://user:password@host") is replaced as a whole.
//
// The tagged credential is redacted wherever its bytes occur: a rule that
// replaces a run also replaces an occurrence that starts inside the run and
// reaches past it, and a rule that would copy part of an occurrence
// unchanged does not apply there.
template <typename Sink>
void walkRedaction(std::string_view text, const CredentialTag& tag, Sink& sink, bool hideUserInfo = false) {
  const std::size_t n = text.size();
  TagMatches tagged(text, tag);
  std::size_t i = 0;
  while (i < n) {
    // 1. The tagged credential, at every position.
    if (tagged.next(i) == i) {
      std::size_t end = tagged.cover(i, i + 1);
      if (!sink.replace(i, end)) return;
      i = end;
      continue;
    }
    if (hideUserInfo && text.substr(i).starts_with("://") && !tagged.startsWithin(i, i + 3)) {
      if (std::size_t at = userInfoEnd(text, i); at != 0) {
        at = tagged.cover(i + 3, at);
        if (!sink.copy(i, i + 3)) return;
        if (!sink.replace(i + 3, at)) return;
        i = at;
        continue;
      }
    }
    // 2. Inside a word nothing else starts.
    if (i > 0 && isTokenChar(static_cast<unsigned char>(text[i - 1]))) {
      if (!sink.copy(i, i + 1)) return;
      ++i;
      continue;
    }
    // 3. A token with a known prefix and at least 8 token characters.
    bool done = false;
    for (std::string_view prefix : kPrefixes) {
      if (!text.substr(i).starts_with(prefix)) continue;
      std::size_t end = i;
      while (end < n && isTokenChar(static_cast<unsigned char>(text[end]))) ++end;
      if (end - i < kMinTaggedCredentialBytes) continue;
      end = tagged.cover(i, end);
      if (!sink.replace(i, end)) return;
      i = end;
      done = true;
      break;
    }
    if (done) continue;
    // 4. "bearer " and a token.
    if (startsWithIgnoreCase(text, i, "bearer ")) {
      std::size_t start = i + 7;
      while (start < n && text[start] == ' ') ++start;
      std::size_t end = start;
      while (end < n && isTokenChar(static_cast<unsigned char>(text[end]))) ++end;
      if (end > start && !tagged.startsWithin(i, start)) {
        end = tagged.cover(start, end);
        if (!sink.copy(i, i + 7)) return;
        if (!sink.replace(start, end)) return;
        i = end;
        continue;
      }
    }
    // 5. A credential key and its value.
    for (std::string_view key : kKeyNames) {
      if (!startsWithIgnoreCase(text, i, key)) continue;
      std::size_t j = i + key.size();
      if (j < n && (text[j] == '\'' || text[j] == '"')) ++j;
      while (j < n && text[j] == ' ') ++j;
      if (j >= n || (text[j] != '=' && text[j] != ':')) continue;
      ++j;
      while (j < n && text[j] == ' ') ++j;
      if (j < n && (text[j] == '\'' || text[j] == '"')) ++j;
      std::size_t end = j;
      while (end < n && !isValueTerminator(static_cast<unsigned char>(text[end]))) ++end;
      std::string_view value = text.substr(j, end - j);
      if (equalsIgnoreCase(value, "basic")) {
        // "Basic" and the encoded user and password after it: the scheme
        // word and one blank stay, the credential goes.
        std::size_t start = end;
        while (start < n && text[start] == ' ') ++start;
        std::size_t runEnd = start;
        while (runEnd < n && isTokenChar(static_cast<unsigned char>(text[runEnd]))) ++runEnd;
        if (start == end || runEnd == start || tagged.startsWithin(i, start)) continue;
        runEnd = tagged.cover(start, runEnd);
        if (!sink.copy(i, end + 1)) return;
        if (!sink.replace(start, runEnd)) return;
        i = runEnd;
        done = true;
        break;
      }
      if (value.empty() || equalsIgnoreCase(value, "bearer") || tagged.startsWithin(i, j)) continue;
      end = tagged.cover(j, end);
      if (!sink.copy(i, j)) return;
      if (!sink.replace(j, end)) return;
      i = end;
      done = true;
      break;
    }
    if (done) continue;
    // 6. Anything else.
    if (!sink.copy(i, i + 1)) return;
    ++i;
  }
}

// Writes into a fixed destination, cutting the write that does not fit.
class BufferSink {
 public:
  BufferSink(std::span<char> destination, std::string_view text) noexcept
      : destination_(destination), text_(text) {}

  bool copy(std::size_t from, std::size_t to) noexcept { return put(text_.substr(from, to - from)); }
  bool replace(std::size_t, std::size_t) noexcept { return put(kRedacted); }

  Redacted result() const noexcept { return {length_, cut_}; }

 private:
  bool put(std::string_view bytes) noexcept {
    std::size_t room = destination_.size() - length_;
    if (bytes.size() <= room) {
      if (!bytes.empty()) std::memcpy(destination_.data() + length_, bytes.data(), bytes.size());
      length_ += bytes.size();
      return true;
    }
    if (room > 0) std::memcpy(destination_.data() + length_, bytes.data(), room);
    length_ = withoutIncompleteTail(destination_.data(), length_ + room);
    cut_ = true;
    return false;
  }

  std::span<char> destination_;
  std::string_view text_;
  std::size_t length_ = 0;
  bool cut_ = false;
};

// Renders the source text with control bytes made visible, up to an output
// limit. Elements are rendered whole; bytes of an element that a replacement
// interrupts are shown as "\xHH".
class LogSink {
 public:
  LogSink(std::string_view source, std::string& out, std::size_t limit)
      : source_(source), out_(out), limit_(limit) {}

  bool copy(std::size_t, std::size_t to) {
    while (rendered_ < to) {
      Element e = elementAt(source_, rendered_);
      if (rendered_ + e.length > to) break;  // finished by a later copy
      if (!emit(render(e, rendered_))) return false;
      rendered_ += e.length;
    }
    return true;
  }

  bool replace(std::size_t from, std::size_t to) {
    if (!flushBytes(from)) return false;
    if (!emit(kRedacted)) return false;
    rendered_ = to;
    return true;
  }

  bool finish() { return flushBytes(source_.size()); }

  bool stopped() const noexcept { return stopped_; }
  // Source bytes shown (or redacted) so far.
  std::size_t shown() const noexcept { return rendered_; }

 private:
  static void appendHex(std::string& to, std::string_view prefix, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    to += prefix;
    for (int d = digits - 1; d >= 0; --d) to += kHex[(value >> (4 * d)) & 0xF];
  }

  std::string render(const Element& e, std::size_t at) const {
    std::string piece;
    auto b = static_cast<unsigned char>(source_[at]);
    switch (e.kind) {
      case Element::Kind::ascii:
        if (b == '\n') return "\\n";
        if (b == '\r') return "\\r";
        if (b == '\t') return "\\t";
        if (b < 0x20 || b == 0x7F) {
          appendHex(piece, "\\x", b, 2);
          return piece;
        }
        return std::string(1, static_cast<char>(b));
      case Element::Kind::invalid:
      case Element::Kind::truncated:
        appendHex(piece, "\\x", b, 2);
        return piece;
      case Element::Kind::sequence:
        if (isC1(e)) {
          appendHex(piece, "\\u", e.codePoint, 4);
          return piece;
        }
        return std::string(source_.substr(at, e.length));
    }
    return piece;
  }

  // Shows the bytes up to `to` one by one (an element cut by a replacement).
  bool flushBytes(std::size_t to) {
    while (rendered_ < to) {
      Element e = elementAt(source_, rendered_);
      std::string piece;
      if (rendered_ + e.length <= to) {
        piece = render(e, rendered_);
      } else {
        e.length = 1;
        appendHex(piece, "\\x", static_cast<unsigned char>(source_[rendered_]), 2);
      }
      if (!emit(piece)) return false;
      rendered_ += e.length;
    }
    return true;
  }

  bool emit(std::string_view piece) {
    if (out_.size() + piece.size() > limit_) {
      stopped_ = true;
      return false;
    }
    out_ += piece;
    return true;
  }

  std::string_view source_;
  std::string& out_;
  std::size_t limit_;
  std::size_t rendered_ = 0;
  bool stopped_ = false;
};

}  // namespace

CredentialTag CredentialTag::init(std::string_view credentialText) noexcept {
  std::size_t blank = credentialText.rfind(' ');
  std::string_view word = blank == std::string_view::npos ? credentialText : credentialText.substr(blank + 1);
  if (word.size() < kMinTaggedCredentialBytes) return {};
  return {word.size(), wyhash::hash(word, 0), true};
}

std::size_t appendReportText(std::span<char> destination, std::string_view text) noexcept {
  const std::size_t cap = destination.size();
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < text.size() && written < cap) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      destination[written++] = (b <= 0x20 || b == 0x7F) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = sequenceLength(b);
    if (need == 0 || text.size() - i < need) {  // stray byte, or the text ends inside the sequence
      destination[written++] = ' ';
      ++i;
      continue;
    }
    if (cap - written < need) break;  // the sequence would not fit whole
    Element e = elementAt(text, i);
    if (e.kind != Element::Kind::sequence) {
      destination[written++] = ' ';
      ++i;
      continue;
    }
    if (isC1(e)) {
      destination[written++] = ' ';
    } else {
      std::memcpy(destination.data() + written, text.data() + i, need);
      written += need;
    }
    i += need;
  }
  return written;
}

Redacted redactCredentials(std::span<char> destination, std::string_view text,
                           const CredentialTag& tag) noexcept {
  BufferSink sink(destination, text);
  walkRedaction(text, tag, sink);
  return sink.result();
}

Redacted writeDetail(std::span<char> destination, std::string_view text, const CredentialTag& tag) noexcept {
  char printable[kReportTextLimit];
  const std::size_t printableLength = appendReportText(printable, text);
  std::size_t used = printableLength;
  if (text.size() > kReportTextLimit && tag.present) {
    std::uint64_t drop = tag.length > 0 ? tag.length - 1 : 0;
    used = drop >= used ? 0 : used - static_cast<std::size_t>(drop);
  }
  Redacted result = redactCredentials(destination, std::string_view(printable, used), tag);
  result.cut = result.cut || printableLength < text.size();
  return result;
}

std::string logSafe(std::string_view text, const CredentialTag& tag) {
  // A text longer than the limit is cut first, so that a credential cut in
  // two cannot show its first half: the tagged credential loses up to its
  // length - 1 bytes, any other by dropping the trailing partial word.
  std::size_t window = text.size();
  if (window > kLogSafeLimit) {
    window = kLogSafeLimit;
    if (tag.present && tag.length > 0) {
      std::uint64_t drop = tag.length - 1;
      window = drop >= window ? 0 : window - static_cast<std::size_t>(drop);
    }
    window = withoutIncompleteTail(text.data(), window);
    while (window > 0 && isTokenChar(static_cast<unsigned char>(text[window - 1]))) --window;
  }
  std::string_view source = text.substr(0, window);

  // The redaction looks at the text with every control and broken byte as a
  // blank (so "Bearer<TAB>token" is still a bearer token); the output shows
  // the original bytes, escaped.
  std::string blanked(source);
  for (std::size_t i = 0; i < source.size();) {
    Element e = elementAt(source, i);
    auto b = static_cast<unsigned char>(source[i]);
    bool control = e.kind == Element::Kind::ascii ? (b < 0x20 || b == 0x7F)
                                                  : (e.kind != Element::Kind::sequence || isC1(e));
    if (control) std::fill_n(blanked.begin() + static_cast<std::ptrdiff_t>(i), e.length, ' ');
    i += e.length;
  }

  std::string out;
  LogSink sink(source, out, kLogSafeLimit);
  walkRedaction(blanked, tag, sink, /*hideUserInfo=*/true);
  if (!sink.stopped()) sink.finish();
  std::size_t shown = sink.stopped() ? sink.shown() : source.size();
  if (shown < text.size()) {
    out += " [";
    out += std::to_string(text.size() - shown);
    out += " bytes cut]";
  }
  return out;
}

}  // namespace varnell::model_http
