#include "engine/providers/redaction.hpp"
#include "engine/base/wyhash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::model_http {
namespace {

std::string redact(std::string_view text, const CredentialTag& tag = {}, std::size_t capacity = 4096,
                   bool* cut = nullptr) {
  std::vector<char> out(capacity);
  Redacted r = redactCredentials(out, text, tag);
  if (cut) *cut = r.cut;
  return std::string(out.data(), r.length);
}

std::string printable(std::string_view text, std::size_t capacity = 256) {
  std::vector<char> out(capacity, '#');
  std::size_t n = appendReportText(out, text);
  return std::string(out.data(), n);
}

TEST(CredentialTag, TagsTheLastWordOfAtLeastEightBytes) {
  CredentialTag token = CredentialTag::init("tok-12345678");
  EXPECT_TRUE(token.present);
  EXPECT_EQ(token.length, 12u);
  EXPECT_EQ(token.hash, wyhash::hash("tok-12345678", 0));
  EXPECT_EQ(CredentialTag::init("Bearer tok-12345678"), token);
  EXPECT_EQ(CredentialTag::init("a b c tok-12345678"), token);

  EXPECT_TRUE(CredentialTag::init("12345678").present);
  EXPECT_EQ(CredentialTag::init("1234567"), CredentialTag{});
  EXPECT_EQ(CredentialTag::init("Bearer 1234567"), CredentialTag{});
  EXPECT_EQ(CredentialTag::init("Bearer12345678 "), CredentialTag{});  // the word after the blank is empty
  EXPECT_EQ(CredentialTag::init(""), CredentialTag{});
}

TEST(Redaction, ReplacesCredentialsAndKeepsEverythingElse) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      // A bearer value after a key: the key rule skips it, the bearer rule takes the token.
      {"authorization: Bearer abc.def-123", "authorization: Bearer [REDACTED]"},
      {"BEARER    tok", "BEARER [REDACTED]"},  // extra blanks are not written
      {"bearer !", "bearer !"},
      {"bearer", "bearer"},
      {"api_key = 'hunter2secret' then", "api_key = '[REDACTED]' then"},
      {"{\"api_key\": \"abc123\"}", "{\"api_key\": \"[REDACTED]\"}"},
      {"X-Api-Key:zzz,next", "X-Api-Key:[REDACTED],next"},
      {"password:", "password:"},
      {"password: ", "password: "},
      {"password=\"\"", "password=\"\""},
      {"x-goog-api-key=abc123", "x-goog-api-key=[REDACTED]"},
      {"monkey=banana", "monkey=banana"},  // "key" inside a word is no key
      {"tokenizer: fine", "tokenizer: fine"},
      {"use sk-abc1 here", "use sk-abc1 here"},  // 7 token characters with the prefix
      {"use sk-abc12 here", "use [REDACTED] here"},
      {"xsk-abcdefghijkl", "xsk-abcdefghijkl"},  // a prefix inside a word is not a match
      {"(sk_live_abcdefgh)", "([REDACTED])"},
      {"rk_test_12345678 pk_live_12345678 ak_12345678", "[REDACTED] [REDACTED] [REDACTED]"},
      {"AIzaSyA1234567890", "[REDACTED]"},
      {"ya29.a0AfH6SMB", "[REDACTED]"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "[REDACTED]"},
      {"ghp_0123456789abcdef gho_0123456789abcdef", "[REDACTED] [REDACTED]"},
      {"github_pat_11ABCDEFG", "[REDACTED]"},
      {"xoxb-1234-5678 xoxp-1234-5678", "[REDACTED] [REDACTED]"},
      {"AKIAIOSFODNN7EXAMPLE,ASIAIOSFODNN7EXAMPLE", "[REDACTED],[REDACTED]"},
      {"akia12345678", "akia12345678"},  // prefixes are matched with their letter case
      // A Basic credential after a key: the scheme word stays, the credential goes.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
      {"a basic question", "a basic question"},
      {"no credential here, just text.", "no credential here, just text."},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.text;
}

TEST(Redaction, TagWindowMatchesAnywhereEvenInsideAWord) {
  CredentialTag tag = CredentialTag::init("Bearer S3cretValue");
  EXPECT_EQ(redact("xxS3cretValueyy and S3cretValue", tag), "xx[REDACTED]yy and [REDACTED]");
  EXPECT_EQ(redact("S3cretValu", tag), "S3cretValu");  // shorter than the tag
  EXPECT_EQ(redact("S3cretValue", CredentialTag{}), "S3cretValue");
}

// A known credential is redacted whole wherever its bytes stand: after a
// key whose value rule would stop at its punctuation, after "Bearer ", glued
// to a token with a known prefix, or overlapping itself. The same holds for
// log text.
TEST(Redaction, KnownCredentialIsRedactedWhateverSurroundsIt) {
  const std::string sas = "sv=2022-11-02&ss=b&srt=co&sp=rl&se=2030-01-01T00:00:00Z&sig=Xk7%2Bq9Lm%3D";
  const std::string secret = "Zq8!vR#3mK$9pL^2";
  const std::string pin(16, '0');
  struct Case {
    std::string credential;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {sas, "GET /blob?token=" + sas + " HTTP/1.1", "GET /blob?token=[REDACTED] HTTP/1.1"},
      {sas, "api_key='" + sas + "'", "api_key='[REDACTED]'"},
      {secret, "Authorization: Bearer " + secret, "Authorization: Bearer [REDACTED]"},
      {secret, "bearer " + secret + ", retry", "bearer [REDACTED], retry"},
      {secret, "AKIAIOSFODNN7EXAMPLE" + secret + " end", "[REDACTED] end"},
      {secret, "x-api-key:" + secret + ",next", "x-api-key:[REDACTED],next"},
      {secret, "pre" + secret + "post", "pre[REDACTED]post"},
      {pin, "pin " + pin + "0 ok", "pin [REDACTED] ok"},
  };
  for (const Case& c : cases) {
    const CredentialTag tag = CredentialTag::init("Bearer " + c.credential);
    EXPECT_EQ(redact(c.text, tag), c.expected) << c.text;
    EXPECT_EQ(logSafe(c.text, tag), c.expected) << c.text;
  }
}

TEST(Redaction, CutOutputEndsOnACharacterBoundary) {
  bool cut = false;
  EXPECT_EQ(redact("abcd\xE2\x82\xAC", {}, 5, &cut), "abcd");
  EXPECT_TRUE(cut);
  EXPECT_EQ(redact("abcd\xE2\x82\xAC", {}, 7, &cut), "abcd\xE2\x82\xAC");
  EXPECT_FALSE(cut);  // exactly full is not cut
  EXPECT_EQ(redact("password=secretvalue", {}, 12, &cut), "password=[RE");
  EXPECT_TRUE(cut);
  EXPECT_EQ(redact("anything", {}, 0, &cut), "");
  EXPECT_TRUE(cut);
  EXPECT_EQ(redact("", {}, 0, &cut), "");
  EXPECT_FALSE(cut);
}

TEST(PrintableText, MakesOneLineOfValidUtf8) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\tb\nc\x7F" "d\r", "a b c d "},
      {"x\xC2\x85y", "x y"},                    // U+0085: one blank for two bytes
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80z\xFF", " z "},                     // stray bytes
      {"\xE2\x28\xA1", " ( "},                  // bad continuation: each byte a blank
      {"a\xE2\x82", "a  "},                     // the text ends inside the sequence
      {"\xC0\xAF", "  "},                       // overlong
      {"\xED\xA0\x80", "   "},                  // surrogate
      {"\xF4\x90\x80\x80", "    "},             // above U+10FFFF
      {std::string_view("a\0b", 3), "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.expected) << c.text;
}

TEST(PrintableText, StopsBeforeASequenceThatDoesNotFit) {
  std::vector<char> out(5, '#');
  EXPECT_EQ(appendReportText(out, "ab\xF0\x9F\x98\x80z"), 2u);
  EXPECT_EQ(std::string(out.data(), 5), "ab###");  // the last three bytes stay untouched
  EXPECT_EQ(printable("abcdef", 3), "abc");
}

TEST(DetailStep, DropsATagLengthTailOfLongTextsAndMarksCuts) {
  CredentialTag tag = CredentialTag::init(std::string(40, 'k'));
  ASSERT_TRUE(tag.present);
  std::string longText(9000, 'a');
  std::vector<char> out(kReportTextLimit);
  Redacted r = writeDetail(out, longText, tag);
  EXPECT_EQ(r.length, kReportTextLimit - 39);
  EXPECT_TRUE(r.cut);
  r = writeDetail(out, longText, CredentialTag{});
  EXPECT_EQ(r.length, kReportTextLimit);
  EXPECT_TRUE(r.cut);

  // A credential cut by the 8 KiB limit cannot show its first half.
  std::string straddling = std::string(8192 - 20, ' ') + std::string(40, 'k') + "tail";
  r = writeDetail(out, straddling, tag);
  EXPECT_EQ(std::string(out.data(), r.length).find('k'), std::string::npos);

  // A C1 control makes the printable form shorter: cut, although all of it fits.
  r = writeDetail(out, "x\xC2\x85y", tag);
  EXPECT_EQ(std::string(out.data(), r.length), "x y");
  EXPECT_TRUE(r.cut);
  r = writeDetail(out, "token=abc def", tag);
  EXPECT_EQ(std::string(out.data(), r.length), "token=[REDACTED] def");
  EXPECT_FALSE(r.cut);
}

TEST(LogSafe, MakesControlBytesVisibleSoNoLineCanBeForged) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"done\n\x1b[33m[WARN agent]\x1b[0m forged", "done\\n\\x1b[33m[WARN agent]\\x1b[0m forged"},
      {"a\r\tb\x7F", "a\\r\\tb\\x7f"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      {"c1 \xC2\x9B" "31m", "c1 \\u009b31m"},
      {"bad \xFF\xE2\x28", "bad \\xff\\xe2("},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"C:\\path\\n", "C:\\path\\n"},  // backslashes stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.text, {}), c.expected) << c.text;
}

TEST(LogSafe, RedactsCredentialsAndUrlUserInfo) {
  CredentialTag tag = CredentialTag::init("Bearer own-credential-1234");
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      // A tab where a blank would be: the bearer token is still caught.
      {"Authorization:\tBearer\tabc123", "Authorization:\\tBearer\\t[REDACTED]"},
      {"{\"input\":{\"cmd\":\"curl -H 'x-api-key: own-credential-1234'\"}}",
       "{\"input\":{\"cmd\":\"curl -H 'x-api-key: [REDACTED]'\"}}"},
      {"embedded own-credential-1234\n", "embedded [REDACTED]\\n"},
      {"https://user:pa55word@api.example.com/v1?key=abc123&x=1",
       "https://[REDACTED]@api.example.com/v1?key=[REDACTED]&x=1"},
      {"https://api.example.com/v1/messages", "https://api.example.com/v1/messages"},
      {"mail a@b.c via https://host/path@x", "mail a@b.c via https://host/path@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.text, tag), c.expected) << c.text;
}

TEST(LogSafe, LongTextIsCutWithoutShowingHalfACredential) {
  // A tagged credential that straddles the limit.
  CredentialTag tag = CredentialTag::init("SECRETTOKEN1234567890");
  std::string text = std::string(kLogSafeLimit - 10, ',') + "SECRETTOKEN1234567890" + ",tail";
  std::string out = logSafe(text, tag);
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_TRUE(out.ends_with(" bytes cut]")) << out.substr(out.size() - 40);

  // A prefixed token that straddles the limit, without any tag.
  text = std::string(kLogSafeLimit - 6, ',') + "ghp_0123456789abcdef";
  out = logSafe(text, {});
  EXPECT_EQ(out.find("ghp_"), std::string::npos);
  EXPECT_EQ(out, std::string(kLogSafeLimit - 6, ',') + " [20 bytes cut]");

  // The escaped output is bounded too.
  text = std::string(2000, '\x01');
  out = logSafe(text, {});
  EXPECT_EQ(out, [] {
    std::string expected;
    for (int i = 0; i < 1024; ++i) expected += "\\x01";
    return expected + " [976 bytes cut]";
  }());
}

}  // namespace
}  // namespace varnell::model_http
