#include "engine/prompt/microcompact.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace varnell::compaction {
namespace {

using content::Block;
using conversation::Message;
using conversation::Role;

// SHA-256 of 1000 and of 154 bytes "x".
constexpr std::string_view kDigestOf1000X =
    "44f8354494a5ba03ba1792a8d3e9c534c47a9181980fde7a3f44b06ef2ae7c7f";
constexpr std::string_view kDigestOf154X =
    "38fbe3ccd676f27d2cb67873e08674c92343c6bd44a93044e0c6bd8f77e2012a";

std::string commitment(std::string_view bytes, std::string_view digest) {
  return std::string(kCommitmentPrefix) + std::string(bytes) + " sha256=" + std::string(digest) +
         "]";
}

std::string clearedWith(const std::string& commitmentLine) {
  return std::string(kClearedMarker) + "\n" + commitmentLine;
}

// A text message, then a user message of a text block and the tool result.
std::vector<Message> withToolResult(std::string content, bool isError = false,
                                    bool contextManagement = false) {
  std::vector<Message> messages;
  messages.push_back(Message::text(Role::assistant, "calling"));
  Message result;
  result.role = Role::user;
  result.blocks.push_back(Block::text("note"));
  result.blocks.push_back(
      Block::toolResult("toolu_01", std::move(content), isError, contextManagement));
  messages.push_back(std::move(result));
  return messages;
}

const Block& resultBlock(const std::vector<Message>& messages) { return messages[1].blocks[1]; }

TEST(MicrocompactClear, ReplacesContentWithMarkerAndCommitmentOnce) {
  auto messages = withToolResult(std::string(1000, 'x'), true, true);
  std::string expected = clearedWith(commitment("1000", kDigestOf1000X));

  MicrocompactResult first = microcompact(messages, 1, 1);
  EXPECT_TRUE(first.cleared);
  EXPECT_EQ(first.newLength, expected.size());
  EXPECT_EQ(expected.size(), 154u);
  const Block& block = resultBlock(messages);
  EXPECT_EQ(block.resultContent(), expected);
  EXPECT_EQ(block.resultToolUseId(), "toolu_01");
  EXPECT_TRUE(block.resultIsError());
  EXPECT_FALSE(block.resultContextManagement());
  EXPECT_EQ(messages[1].blocks[0].text(), "note");

  // The cleared form is recognised: nothing changes the second time.
  MicrocompactResult second = microcompact(messages, 1, 1);
  EXPECT_FALSE(second.cleared);
  EXPECT_EQ(second.newLength, 0u);
  EXPECT_EQ(resultBlock(messages).resultContent(), expected);
}

TEST(MicrocompactClear, ChangesOnlyWhatGetsShorter) {
  const std::string fullCommitment = commitment("123456", kDigestOf1000X);
  const std::string notice =
      std::string(kTruncationNoticeStart) + ": kept head and tail]\n" + std::string(400, 'h');
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> after;  // nothing: left as it is
  };
  const Case cases[] = {
      {"100 bytes", std::string(100, 'x'), std::nullopt},
      {"as long as its cleared form", std::string(153, 'x'), std::nullopt},
      {"one byte longer than its cleared form", std::string(154, 'x'),
       clearedWith(commitment("154", kDigestOf154X))},
      {"marker alone", std::string(kClearedMarker), std::nullopt},
      {"truncated result keeps the full output's commitment", fullCommitment + notice,
       clearedWith(fullCommitment)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = withToolResult(c.content);
    MicrocompactResult result = microcompact(messages, 1, 1);
    std::string_view now = resultBlock(messages).resultContent();
    if (c.after) {
      EXPECT_TRUE(result.cleared);
      EXPECT_EQ(result.newLength, c.after->size());
      EXPECT_EQ(now, *c.after);
    } else {
      EXPECT_FALSE(result.cleared);
      EXPECT_EQ(result.newLength, 0u);
      EXPECT_EQ(now, c.content);
    }
  }
}

TEST(MicrocompactClear, CommitmentWithoutTruncationNoticeIsNotReused) {
  // A result that merely starts with a commitment line describes itself.
  const std::string foreign = commitment("5", kDigestOf1000X);
  std::string content = foreign + "\n" + std::string(300, 'y');
  auto messages = withToolResult(content);
  ASSERT_TRUE(microcompact(messages, 1, 1).cleared);
  std::string_view now = resultBlock(messages).resultContent();
  EXPECT_NE(now, clearedWith(foreign));
  EXPECT_TRUE(now.starts_with(clearedWith(std::string(kCommitmentPrefix) +
                                          std::to_string(content.size()) + " sha256=")));
}

TEST(MicrocompactCommitmentLine, RecognisesExactLinesOnly) {
  const std::string valid = commitment("1000", kDigestOf1000X);
  std::string upper(kDigestOf1000X);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
    std::optional<std::size_t> length;  // the line found at offset
  };
  const Case cases[] = {
      {"whole text", valid, 0, valid.size()},
      {"line ends at newline", valid + "\n[tool output", 0, valid.size()},
      {"line at an offset", "head\n" + valid, 5, valid.size()},
      {"offset at the end", valid, valid.size(), std::nullopt},
      {"offset past the end", valid, valid.size() + 1, std::nullopt},
      {"prefix alone (39 bytes)", std::string(kCommitmentPrefix), 0, std::nullopt},
      {"no digits", commitment("", kDigestOf1000X), 0, std::nullopt},
      {"largest 64-bit count", commitment("18446744073709551615", kDigestOf1000X), 0,
       valid.size() + 16},
      {"count overflows 64 bits", commitment("18446744073709551616", kDigestOf1000X), 0,
       std::nullopt},
      {"upper-case digest", commitment("1000", upper), 0, std::nullopt},
      {"63 digest digits", commitment("1000", kDigestOf1000X.substr(1)), 0, std::nullopt},
      {"65 digest digits", commitment("1000", std::string(kDigestOf1000X) + "0"), 0,
       std::nullopt},
      {"missing ]", valid.substr(0, valid.size() - 1), 0, std::nullopt},
      {"text after ]", valid + " ", 0, std::nullopt},
      {"sign before the count", commitment("+1000", kDigestOf1000X), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> line = parseCommitmentLine(c.text, c.offset);
    ASSERT_EQ(line.has_value(), c.length.has_value());
    if (line) {
      EXPECT_EQ(line->data(), c.text.data() + c.offset);  // a slice of the text
      EXPECT_EQ(line->size(), *c.length);
    }
  }
}

TEST(MicrocompactProjection, RecognisesRecoverableProjections) {
  const std::string id = "sha256:" + std::string(kDigestOf1000X);
  std::string upperId = id;
  for (std::size_t i = 7; i < upperId.size(); ++i) {
    upperId[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperId[i])));
  }
  auto shell = [](const std::string& schema, const std::string& members) {
    return R"({"schema_version":")" + schema + R"(","exit_code":0)" + members + "}";
  };
  const std::string v2 = "quillmarks.bash-result.v2";
  struct Case {
    const char* name;
    std::string text;
    bool recoverable;
  };
  const Case cases[] = {
      {"artifact projection, not parsed",
       std::string(kArtifactProjectionPrefix) + R"(,"artifact_id":)", true},
      {"other projection kind",
       R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":"inline"})",
       false},
      {"stdout recoverable",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + id + "\""), true},
      {"stderr recoverable",
       shell(v2, R"(,"stderr_recoverable":true,"stderr_artifact_id":")" + id + "\""), true},
      {"upper-case artifact id",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + upperId + "\""), false},
      {"upper-case stdout id, recoverable stderr",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + upperId +
                     R"(","stderr_recoverable":true,"stderr_artifact_id":")" + id + "\""),
       true},
      {"recoverable false",
       shell(v2, R"(,"stdout_recoverable":false,"stdout_artifact_id":")" + id + "\""), false},
      {"recoverable as a string",
       shell(v2, R"(,"stdout_recoverable":"true","stdout_artifact_id":")" + id + "\""), false},
      {"artifact id one digit short",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + id.substr(0, 70) + "\""),
       false},
      {"artifact id missing", shell(v2, R"(,"stdout_recoverable":true)"), false},
      {"older schema",
       shell("quillmarks.bash-result.v1",
             R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + id + "\""),
       false},
      {"no schema", R"({"stdout_recoverable":true,"stdout_artifact_id":")" + id + "\"}", false},
      {"text after the object",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + id + "\"") + "x", false},
      {"text after a NUL byte",
       shell(v2, R"(,"stdout_recoverable":true,"stdout_artifact_id":")" + id + "\"") +
           std::string("\0", 1) + "trailing",
       false},
      {"array root", "[1,2]", false},
      {"not JSON", "total 12\ndrwxr-xr-x 2 user user 4096 .", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRecoverableProjection(c.text), c.recoverable);
  }
}

TEST(ClearOldToolResults, KeepsTheNewestImagesAndRecoverableProjections) {
  const std::string image =
      R"({"type":"image","media_type":"image/png","data":")" + std::string(400, 'A') + R"("})";
  const std::string long1(1000, 'x');
  conversation::Conversation c;
  auto addResult = [&c](std::string id, std::string content, bool flag = false) {
    Message m;
    m.role = Role::user;
    m.blocks.push_back(Block::toolResult(std::move(id), std::move(content), false, flag));
    c.appendMessage(std::move(m));
  };
  addResult("t1", long1);
  addResult("t2", image);
  addResult("t3", image, true);  // flagged: not spared as an image
  addResult("t4", std::string(kArtifactProjectionPrefix) + "}" + std::string(1000, ' '));
  addResult("t5", std::string(1000, 'y'));
  const std::uint64_t revision = c.revision();

  const ToolResultReduction reduction = clearOldToolResults(c, 1);
  EXPECT_EQ(reduction.cleared, 2u);  // t1 and t3
  EXPECT_EQ(reduction.bytesBefore, 1000u + image.size());
  EXPECT_EQ(reduction.bytesAfter, 154u + 153u);
  EXPECT_GT(c.revision(), revision);
  c.read([&](const std::vector<Message>& messages) {
    EXPECT_EQ(messages[0].blocks[0].resultContent(), clearedWith(commitment("1000", kDigestOf1000X)));
    EXPECT_EQ(messages[1].blocks[0].resultContent(), image);
    EXPECT_TRUE(messages[2].blocks[0].resultContent().starts_with(kClearedMarker));
    EXPECT_TRUE(messages[3].blocks[0].resultContent().starts_with(kArtifactProjectionPrefix));
    EXPECT_EQ(messages[4].blocks[0].resultContent(), std::string(1000, 'y'));
  });
  // Nothing left to clear: the revision stays.
  const std::uint64_t after = c.revision();
  EXPECT_EQ(clearOldToolResults(c, 1).cleared, 0u);
  EXPECT_EQ(c.revision(), after);
}

}  // namespace
}  // namespace varnell::compaction
