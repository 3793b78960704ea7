// The built-in language syntax table and its tokenizer. Each row gives a
// language's name, file extensions, aliases, keywords, string literal forms,
// comment markers and number prefixes; the table is carried compressed and
// decoded once per process on first use. The tokenizer cuts a whole text
// into plain, keyword, string, comment and number tokens by one row's syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::files::syntax {

enum class Escape : std::uint8_t { none = 0, backslash = 1, doubledQuote = 2 };

struct StringDelimiter {
  std::string_view open;
  std::string_view close;
  bool multiline = false;  // the literal may run across line ends
  Escape escape = Escape::backslash;
};

struct BlockComment {
  std::string_view open;
  std::string_view close;
};

// One row; every text points into the decoded table, which lives for the
// rest of the process.
struct Language {
  std::string_view name;
  std::vector<std::string_view> extensions;  // with their leading dot (a few whole names have none)
  std::vector<std::string_view> aliases;
  std::string_view keywords;  // NUL-separated
  std::vector<StringDelimiter> stringDelimiters;
  std::vector<std::string_view> lineComments;
  std::vector<BlockComment> blockComments;
  std::vector<std::string_view> numberPrefixes;
};

enum class TokenKind : std::uint8_t { plain = 0, keyword = 1, string = 2, comment = 3, number = 4 };

struct Token {
  std::size_t start = 0;
  std::size_t length = 0;
  TokenKind kind = TokenKind::plain;
};

// The rows in stored order (lookups take the first match), decoded on the
// first call; empty while the table cannot be decoded (a later call tries
// again). Safe to call from several threads.
std::span<const Language> languages() noexcept;

// Inflates and decodes a stored table: the rows (pointing into `storage`,
// which receives the inflated bytes and must outlive them) or
// DecompressFailed, BadMagic, BadVersion, Truncated, OutOfMemory.
std::expected<std::vector<Language>, Error> decodeLanguageTable(std::span<const unsigned char> packed,
                                                                std::vector<char>& storage);

// The non-empty pieces of a NUL-separated text.
std::vector<std::string_view> splitNulList(std::string_view text);

// Tokens covering the whole text in order. Allocation failure throws
// std::bad_alloc.
std::vector<Token> tokenize(std::string_view text, const Language& language);

struct StringScan {
  bool closed = false;
  std::size_t end = 0;  // just after the closing text, or where the scan stopped
};

// Scans a literal from `start` (just after its opening text): escapes are
// skipped, a single-line literal stops before a line end.
StringScan scanString(std::string_view text, std::size_t start, const StringDelimiter& delimiter) noexcept;

}  // namespace varnell::files::syntax
