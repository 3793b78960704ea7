#include "engine/files/syntax.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

namespace varnell::files::syntax {

namespace packed {
extern const unsigned char kTable[];
extern const std::size_t kTableSize;
}  // namespace packed

namespace {

std::expected<void, Error> inflateAll(std::span<const unsigned char> packedBytes, std::vector<char>& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected(Error::DecompressFailed);
  stream.next_in = const_cast<Bytef*>(packedBytes.data());
  stream.avail_in = static_cast<uInt>(packedBytes.size());
  out.clear();
  int status = Z_OK;
  try {
    out.resize(std::max<std::size_t>(packedBytes.size() * 3, 4096));
    std::size_t produced = 0;
    while (status != Z_STREAM_END) {
      if (produced == out.size()) out.resize(out.size() * 2);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(out.size() - produced);
      status = inflate(&stream, Z_NO_FLUSH);
      produced = out.size() - stream.avail_out;
      if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    }
    out.resize(produced);
  } catch (const std::bad_alloc&) {
    inflateEnd(&stream);
    return std::unexpected(Error::OutOfMemory);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected(Error::DecompressFailed);
  return {};
}

// Reads the row format over the inflated bytes.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool byte(std::uint8_t& value) {
    if (pos_ >= data_.size()) return false;
    value = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool shortValue(std::size_t& value) {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (!byte(low) || !byte(high)) return false;
    value = static_cast<std::size_t>(low) | (static_cast<std::size_t>(high) << 8);
    return true;
  }
  bool bytes(std::size_t length, std::string_view& value) {
    if (length > data_.size() - pos_) return false;
    value = data_.substr(pos_, length);
    pos_ += length;
    return true;
  }
  bool text(std::string_view& value) {
    std::uint8_t length = 0;
    return byte(length) && bytes(length, value);
  }
  bool longText(std::string_view& value) {
    std::size_t length = 0;
    return shortValue(length) && bytes(length, value);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool readRow(Reader& reader, Language& row) {
  std::string_view field;
  if (!reader.text(row.name)) return false;
  if (!reader.longText(field)) return false;
  row.extensions = splitNulList(field);
  if (!reader.longText(field)) return false;
  row.aliases = splitNulList(field);
  if (!reader.longText(row.keywords)) return false;
  std::uint8_t count = 0;
  if (!reader.byte(count)) return false;
  for (std::uint8_t i = 0; i < count; ++i) {
    StringDelimiter delimiter;
    std::uint8_t multiline = 0;
    std::uint8_t escape = 0;
    if (!reader.text(delimiter.open) || !reader.text(delimiter.close) || !reader.byte(multiline) ||
        !reader.byte(escape)) {
      return false;
    }
    delimiter.multiline = multiline == 1;
    delimiter.escape = escape == 0 ? Escape::none : escape == 2 ? Escape::doubledQuote : Escape::backslash;
    row.stringDelimiters.push_back(delimiter);
  }
  if (!reader.byte(count)) return false;
  for (std::uint8_t i = 0; i < count; ++i) {
    if (!reader.text(field)) return false;
    row.lineComments.push_back(field);
  }
  if (!reader.byte(count)) return false;
  for (std::uint8_t i = 0; i < count; ++i) {
    BlockComment pair;
    if (!reader.text(pair.open) || !reader.text(pair.close)) return false;
    row.blockComments.push_back(pair);
  }
  if (!reader.byte(count)) return false;
  for (std::uint8_t i = 0; i < count; ++i) {
    if (!reader.text(field)) return false;
    row.numberPrefixes.push_back(field);
  }
  return true;
}

bool isWordByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isAlnum(char c) noexcept { return isWordByte(c) && c != '_'; }

// Bytes that end a punctuation run: a token may start there.
bool stopsPunctuation(char c) noexcept {
  switch (c) {
    case '"': case '\'': case '`': case '#': case '*': case '-': case '/': case ';': case '_':
      return true;
    default:
      return isAlnum(c);
  }
}

bool isKeyword(std::string_view word, std::string_view keywords) noexcept {
  std::size_t start = 0;
  while (start <= keywords.size()) {
    std::size_t end = keywords.find('\0', start);
    if (end == std::string_view::npos) end = keywords.size();
    if (end > start && keywords.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

struct Loaded {
  std::atomic<bool> ready{false};
  std::atomic<std::uint8_t> spin{0};
  std::vector<char> storage;
  std::vector<Language> rows;
};

Loaded& loaded() {
  static Loaded table;
  return table;
}

}  // namespace

std::vector<std::string_view> splitNulList(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::expected<std::vector<Language>, Error> decodeLanguageTable(std::span<const unsigned char> packedBytes,
                                                                std::vector<char>& storage) {
  if (std::expected<void, Error> inflated = inflateAll(packedBytes, storage); !inflated) {
    return std::unexpected(inflated.error());
  }
  const std::string_view data(storage.data(), storage.size());
  if (data.size() < 4) return std::unexpected(Error::Truncated);
  if (data.substr(0, 4) != "HLZ1") return std::unexpected(Error::BadMagic);
  Reader reader(data.substr(4));
  std::uint8_t version = 0;
  if (!reader.byte(version)) return std::unexpected(Error::Truncated);
  if (version != 1) return std::unexpected(Error::BadVersion);
  std::size_t count = 0;
  if (!reader.shortValue(count)) return std::unexpected(Error::Truncated);
  try {
    std::vector<Language> rows(count);
    for (Language& row : rows) {
      if (!readRow(reader, row)) return std::unexpected(Error::Truncated);
    }
    return rows;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::span<const Language> languages() noexcept {
  Loaded& table = loaded();
  if (table.ready.load(std::memory_order_acquire)) return table.rows;
  std::uint8_t expected = 0;
  while (!table.spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  if (!table.ready.load(std::memory_order_relaxed)) {
    std::vector<char> storage;
    std::expected<std::vector<Language>, Error> rows =
        decodeLanguageTable({packed::kTable, packed::kTableSize}, storage);
    if (rows) {
      // The rows point into the vector's heap block, which moving keeps.
      table.storage = std::move(storage);
      table.rows = std::move(*rows);
      table.ready.store(true, std::memory_order_release);
    }
  }
  table.spin.store(0, std::memory_order_release);
  if (!table.ready.load(std::memory_order_acquire)) return {};
  return table.rows;
}

StringScan scanString(std::string_view text, std::size_t start, const StringDelimiter& delimiter) noexcept {
  std::size_t pos = start;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (delimiter.escape == Escape::backslash && rest.front() == '\\') {
      pos += rest.size() >= 2 ? 2 : 1;
      continue;
    }
    if (delimiter.escape == Escape::doubledQuote && rest.starts_with("''")) {
      pos += 2;
      continue;
    }
    if (!delimiter.close.empty() && rest.starts_with(delimiter.close)) {
      return {true, pos + delimiter.close.size()};
    }
    if (!delimiter.multiline && (rest.front() == '\n' || rest.front() == '\r')) return {false, pos};
    ++pos;
  }
  return {false, text.size()};
}

std::vector<Token> tokenize(std::string_view text, const Language& language) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // The longest marker wins; on a tie the first tried (line comment, block
    // comment, string, each in stored order).
    enum class Marker { none, line, block, string } marker = Marker::none;
    std::size_t markerLength = 0;
    std::size_t markerIndex = 0;
    for (std::size_t i = 0; i < language.lineComments.size(); ++i) {
      const std::string_view open = language.lineComments[i];
      if (!open.empty() && open.size() > markerLength && rest.starts_with(open)) {
        marker = Marker::line, markerLength = open.size(), markerIndex = i;
      }
    }
    for (std::size_t i = 0; i < language.blockComments.size(); ++i) {
      const std::string_view open = language.blockComments[i].open;
      if (!open.empty() && open.size() > markerLength && rest.starts_with(open)) {
        marker = Marker::block, markerLength = open.size(), markerIndex = i;
      }
    }
    for (std::size_t i = 0; i < language.stringDelimiters.size(); ++i) {
      const std::string_view open = language.stringDelimiters[i].open;
      if (!open.empty() && open.size() > markerLength && rest.starts_with(open)) {
        marker = Marker::string, markerLength = open.size(), markerIndex = i;
      }
    }
    std::size_t end = pos;
    TokenKind kind = TokenKind::plain;
    if (marker == Marker::line) {
      const std::size_t newline = text.find('\n', pos + markerLength);
      end = newline == std::string_view::npos ? text.size() : newline;
      kind = TokenKind::comment;
    } else if (marker == Marker::block) {
      const std::string_view close = language.blockComments[markerIndex].close;
      const std::size_t found = close.empty() ? std::string_view::npos : text.find(close, pos + markerLength);
      end = found == std::string_view::npos ? text.size() : found + close.size();
      kind = TokenKind::comment;
    } else if (marker == Marker::string) {
      end = scanString(text, pos + markerLength, language.stringDelimiters[markerIndex]).end;
      kind = TokenKind::string;
    } else if (isDigit(rest.front()) && (pos == 0 || !isWordByte(text[pos - 1]))) {
      kind = TokenKind::number;
      end = pos;
      for (std::string_view prefix : language.numberPrefixes) {
        if (!prefix.empty() && rest.starts_with(prefix)) {
          end = pos + prefix.size();
          while (end < text.size() && isAlnum(text[end])) ++end;
          break;
        }
      }
      if (end == pos) {
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
          ++end;
          while (end < text.size() && isDigit(text[end])) ++end;
        }
      }
    } else if (isWordByte(rest.front())) {
      end = pos + 1;
      while (end < text.size() && isWordByte(text[end])) ++end;
      if (!language.keywords.empty() && isKeyword(text.substr(pos, end - pos), language.keywords)) {
        kind = TokenKind::keyword;
      }
    } else {
      end = pos + 1;
      while (end < text.size() && !stopsPunctuation(text[end])) ++end;
    }
    if (end <= pos) end = pos + 1;  // every token moves on
    tokens.push_back({pos, end - pos, kind});
    pos = end;
  }
  return tokens;
}

}  // namespace varnell::files::syntax
