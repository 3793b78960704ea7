#include "engine/files/syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::files::syntax {
namespace {

const Language& row(std::string_view name) {
  for (const Language& language : languages()) {
    if (language.name == name) return language;
  }
  ADD_FAILURE() << "no row " << name;
  static const Language none;
  return none;
}

// The token texts of one kind.
std::vector<std::string> ofKind(std::string_view text, const Language& language, TokenKind kind) {
  std::vector<std::string> out;
  for (const Token& token : tokenize(text, language)) {
    if (token.kind == kind) out.emplace_back(text.substr(token.start, token.length));
  }
  return out;
}

TEST(SyntaxTable, DecodesEveryRowInStoredOrder) {
  const std::span<const Language> rows = languages();
  ASSERT_EQ(rows.size(), 223u);
  EXPECT_EQ(rows.front().name, "abap");
  EXPECT_EQ(rows.back().name, "zig");
  const Language& python = row("python");
  EXPECT_EQ(python.extensions, (std::vector<std::string_view>{".py", ".pyw"}));
  EXPECT_EQ(python.aliases, (std::vector<std::string_view>{"py"}));
  ASSERT_EQ(python.stringDelimiters.size(), 4u);
  EXPECT_EQ(python.stringDelimiters[0].open, "\"\"\"");
  EXPECT_TRUE(python.stringDelimiters[0].multiline);
  EXPECT_FALSE(python.stringDelimiters[2].multiline);
  EXPECT_EQ(row("sql").stringDelimiters[1].escape, Escape::doubledQuote);
  ASSERT_EQ(row("ruby").blockComments.size(), 1u);
  EXPECT_EQ(row("ruby").blockComments[0].close, "=end");
  EXPECT_EQ(row("php").lineComments, (std::vector<std::string_view>{"//", "#"}));
  EXPECT_EQ(row("makefile").extensions.front(), "Makefile");
}

TEST(SyntaxTable, BrokenTablesAreRefused) {
  std::vector<char> storage;
  const unsigned char garbage[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(decodeLanguageTable(garbage, storage).error(), Error::DecompressFailed);
  // zlib streams of "HLZ2", "HLZ1\x02" and "HLZ1\x01\x01\x00" (one row promised, none given).
  const unsigned char badMagic[] = {0x78, 0x9c, 0xf3, 0xf0, 0x89, 0x32, 0x02, 0x00, 0x02, 0xee, 0x01, 0x21};
  EXPECT_EQ(decodeLanguageTable(badMagic, storage).error(), Error::BadMagic);
  const unsigned char badVersion[] = {0x78, 0x9c, 0xf3, 0xf0, 0x89, 0x32, 0x64, 0x02, 0x00, 0x04, 0x0f, 0x01, 0x22};
  EXPECT_EQ(decodeLanguageTable(badVersion, storage).error(), Error::BadVersion);
  const unsigned char truncated[] = {0x78, 0x9c, 0xf3, 0xf0, 0x89, 0x32, 0x64, 0x64, 0x64, 0x00, 0x00, 0x06, 0x52, 0x01, 0x22};
  EXPECT_EQ(decodeLanguageTable(truncated, storage).error(), Error::Truncated);
}

TEST(SyntaxTable, SplitsNulListsSkippingEmptyPieces) {
  using namespace std::string_view_literals;
  EXPECT_EQ(splitNulList("a\0\0bc\0"sv), (std::vector<std::string_view>{"a", "bc"}));
  EXPECT_TRUE(splitNulList("").empty());
}

TEST(Tokenizer, Cases) {
  struct Case {
    const char* language;
    std::string text;
    std::vector<std::string> comments;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      // A doubled quote followed by the closing quote ends the literal.
      {"sql", "x = 'it''s''' /* c */", {"/* c */"}, {"'it''s'''"}},
      {"python", "s = \"a # b\"  # real\n", {"# real"}, {"\"a # b\""}},
      // An unterminated single-line string stops at the line end.
      {"python", "s = \"open\n# next\n", {"# next"}, {"\"open"}},
      {"c", "int a; /* never closed\nmore", {"/* never closed\nmore"}, {}},
      // "!" after white space is swallowed by punctuation; after a number it starts a comment.
      {"fortran", "x = 1 ! no\ny = 2! yes", {"! yes"}, {}},
      // The longer of string opener and line marker wins.
      {"python", "'''# doc'''", {}, {"'''# doc'''"}},
      // A backslash before the line end continues a single-line literal.
      {"c", "\"a\\\nb\" // c", {"// c"}, {"\"a\\\nb\""}},
      {"c", "x // c\r\ny", {"// c\r"}, {}},
      {"ruby", "a\n=begin\nx\n=end\n", {}, {}},
      {"ruby", "a=begin\nx\n=end", {"=begin\nx\n=end"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Language& language = row(c.language);
    EXPECT_EQ(ofKind(c.text, language, TokenKind::comment), c.comments);
    EXPECT_EQ(ofKind(c.text, language, TokenKind::string), c.strings);
  }
}

TEST(Tokenizer, CoversTheTextWithKeywordsAndNumbers) {
  const std::string text = "def f(x):\n    return 0x1F + 3.25 + x2 # é\n";
  const std::vector<Token> tokens = tokenize(text, row("python"));
  std::size_t pos = 0;
  for (const Token& token : tokens) {
    EXPECT_EQ(token.start, pos);
    EXPECT_GT(token.length, 0u);
    pos += token.length;
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(ofKind(text, row("python"), TokenKind::keyword), (std::vector<std::string>{"def", "return"}));
  EXPECT_EQ(ofKind(text, row("python"), TokenKind::number), (std::vector<std::string>{"0x1F", "3.25"}));
}

TEST(Tokenizer, ScanStringReportsWhereItStopped) {
  const StringDelimiter dq{"\"", "\"", false, Escape::backslash};
  const StringDelimiter multi{"`", "`", true, Escape::none};
  EXPECT_EQ(scanString("ab\"cd", 0, dq).end, 3u);
  EXPECT_TRUE(scanString("ab\"cd", 0, dq).closed);
  EXPECT_FALSE(scanString("ab\ncd\"", 0, dq).closed);
  EXPECT_EQ(scanString("ab\ncd\"", 0, dq).end, 2u);
  EXPECT_EQ(scanString("a\\\"b\"", 0, dq).end, 5u);
  EXPECT_EQ(scanString("a\nb`", 0, multi).end, 4u);
  EXPECT_EQ(scanString("abc\\", 0, dq).end, 4u);
}

}  // namespace
}  // namespace varnell::files::syntax
