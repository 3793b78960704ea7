#include "engine/prompt/microcompact.hpp"

#include <charconv>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "engine/base/content.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::compaction {

namespace {

constexpr std::string_view kDigestSeparator = " sha256=";
constexpr std::size_t kDigestHexDigits = 64;
// " sha256=", the digest and "]".
constexpr std::size_t kCommitmentTailBytes = kDigestSeparator.size() + kDigestHexDigits + 1;

constexpr std::string_view kShellResultSchema = "quillmarks.bash-result.v2";
constexpr std::string_view kArtifactIdPrefix = "sha256:";


constexpr std::size_t decimalDigits(std::uint64_t value) noexcept {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

content::Block& toolResultAt(std::vector<conversation::Message>& messages, std::size_t m,
                             std::size_t b) {
  if (m >= messages.size()) panic("microcompact: message index out of range");
  std::vector<content::Block>& blocks = messages[m].blocks;
  if (b >= blocks.size()) panic("microcompact: block index out of range");
  if (blocks[b].kind() != content::BlockKind::tool_result) {
    panic("microcompact: block is not a tool result");
  }
  return blocks[b];
}

// The marker alone, or the marker, "\n" and a commitment line that ends the
// content.
bool isCleared(std::string_view content) noexcept {
  if (content == kClearedMarker) return true;
  std::size_t bodyStart = kClearedMarker.size() + 1;
  if (content.size() < bodyStart || !content.starts_with(kClearedMarker) ||
      content[kClearedMarker.size()] != '\n') {
    return false;
  }
  std::optional<std::string_view> line = parseCommitmentLine(content, bodyStart);
  return line && bodyStart + line->size() == content.size();
}

// The commitment line of a truncated result: the full output's commitment at
// the start, followed by the truncation notice.
std::optional<std::string_view> truncatedCommitment(std::string_view content) noexcept {
  std::optional<std::string_view> line = parseCommitmentLine(content, 0);
  if (!line || !content.substr(line->size()).starts_with(kTruncationNoticeStart)) {
    return std::nullopt;
  }
  return line;
}

// A new commitment line for the content: its length and digest. Nothing when
// the digest context cannot be set up.
std::optional<std::string> newCommitmentLine(std::string_view content) {
  auto hasher = tools::Sha256::create();
  if (!hasher) return std::nullopt;
  hasher->update(content);
  tools::Digest digest = hasher->finish();

  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(kCommitmentPrefix.size() + decimalDigits(content.size()) + kCommitmentTailBytes);
  line += kCommitmentPrefix;
  line += std::to_string(static_cast<std::uint64_t>(content.size()));
  line += kDigestSeparator;
  for (std::uint8_t byte : digest) {
    line.push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0x0Fu]);
  }
  line.push_back(']');
  return line;
}

// One output stream of a shell result: <stream>_recoverable is true and
// <stream>_artifact_id is "sha256:" and 64 lowercase hexadecimal digits.
bool isStreamRecoverable(const tools::CanonicalValue& object, std::string_view stream) {
  using Kind = tools::CanonicalValue::Kind;
  std::string name(stream);
  const tools::CanonicalValue* recoverable = tools::findMember(object, name + "_recoverable");
  if (recoverable == nullptr || recoverable->kind != Kind::boolean || !recoverable->boolean) {
    return false;
  }
  const tools::CanonicalValue* artifact = tools::findMember(object, name + "_artifact_id");
  if (artifact == nullptr || artifact->kind != Kind::string) return false;
  std::string_view id = artifact->text;
  return id.size() == kArtifactIdPrefix.size() + kDigestHexDigits &&
         id.starts_with(kArtifactIdPrefix) && text::isLowerHex(id.substr(kArtifactIdPrefix.size()));
}

}  // namespace

MicrocompactResult microcompact(std::vector<conversation::Message>& messages, std::size_t m,
                                std::size_t b) {
  std::string_view current = toolResultAt(messages, m, b).resultContent();
  if (isCleared(current)) return {};

  // The cleared form's length is known before any digest is taken: a content
  // that would not get shorter is not hashed at all.
  std::optional<std::string_view> kept = truncatedCommitment(current);
  std::size_t commitmentBytes =
      kept ? kept->size()
           : kCommitmentPrefix.size() + decimalDigits(current.size()) + kCommitmentTailBytes;
  std::size_t clearedBytes = kClearedMarker.size() + 1 + commitmentBytes;
  if (clearedBytes >= current.size()) return {};

  std::string cleared;
  cleared.reserve(clearedBytes);
  cleared += kClearedMarker;
  cleared.push_back('\n');
  if (kept) {
    cleared += *kept;
  } else {
    std::optional<std::string> line = newCommitmentLine(current);
    if (!line) return {};
    cleared += *line;
  }
  if (cleared.size() != clearedBytes) panic("microcompact: cleared content length mismatch");

  replaceToolResultContent(messages, m, b, std::move(cleared));
  return {clearedBytes, true};
}

bool isRecoverableProjection(std::string_view text) {
  if (text.starts_with(kArtifactProjectionPrefix)) return true;
  const auto parsed = tools::parseCanonicalJson(text);
  if (!parsed || parsed->root.kind != tools::CanonicalValue::Kind::object) return false;
  const tools::CanonicalValue& root = parsed->root;
  const tools::CanonicalValue* schema = tools::findMember(root, "schema_version");
  if (schema == nullptr || schema->kind != tools::CanonicalValue::Kind::string ||
      schema->text != kShellResultSchema) {
    return false;
  }
  return isStreamRecoverable(root, "stdout") || isStreamRecoverable(root, "stderr");
}

std::optional<std::string_view> parseCommitmentLine(std::string_view text,
                                                    std::size_t offset) noexcept {
  if (offset > text.size()) return std::nullopt;
  std::string_view rest = text.substr(offset);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.size() <= kCommitmentPrefix.size() || !line.starts_with(kCommitmentPrefix)) {
    return std::nullopt;
  }

  std::size_t digitsStart = kCommitmentPrefix.size();
  std::size_t digitsEnd = digitsStart;
  while (digitsEnd < line.size() && line[digitsEnd] >= '0' && line[digitsEnd] <= '9') ++digitsEnd;
  if (digitsEnd == digitsStart) return std::nullopt;
  std::uint64_t bytes = 0;
  auto [end, error] = std::from_chars(line.data() + digitsStart, line.data() + digitsEnd, bytes);
  if (error != std::errc() || end != line.data() + digitsEnd) return std::nullopt;

  std::string_view tail = line.substr(digitsEnd);
  if (tail.size() != kCommitmentTailBytes || !tail.starts_with(kDigestSeparator) ||
      tail.back() != ']' || !text::isLowerHex(tail.substr(kDigestSeparator.size(), kDigestHexDigits))) {
    return std::nullopt;
  }
  return line;
}

void replaceToolResultContent(std::vector<conversation::Message>& messages, std::size_t m,
                              std::size_t b, std::string content) {
  content::Block& block = toolResultAt(messages, m, b);
  // Built aside first, so a failed allocation leaves the block as it was.
  content::Block replacement = content::Block::toolResult(
      std::string(block.resultToolUseId()), std::move(content), block.resultIsError(), false);
  block = std::move(replacement);
}

ToolResultReduction clearOldToolResults(conversation::Conversation& conversation, std::size_t keep) {
  ToolResultReduction reduction;
  conversation.edit([&](std::vector<conversation::Message>& messages) {
    std::size_t seen = 0;
    bool changed = false;
    for (std::size_t m = messages.size(); m-- > 0;) {
      for (std::size_t b = messages[m].blocks.size(); b-- > 0;) {
        const content::Block& block = messages[m].blocks[b];
        if (block.kind() != content::BlockKind::tool_result) continue;
        if (seen++ < keep) continue;
        const std::string_view text = block.resultContent();
        if (!block.resultContextManagement() && content::parseImageBlock(text)) continue;
        if (isRecoverableProjection(text)) continue;
        const std::size_t before = text.size();
        try {
          const MicrocompactResult result = microcompact(messages, m, b);
          if (!result.cleared) continue;
          ++reduction.cleared;
          reduction.bytesBefore += before;
          reduction.bytesAfter += result.newLength;
          changed = true;
        } catch (const std::bad_alloc&) {
          // This result stays as it was; the others are still cleared.
        }
      }
    }
    return changed;
  });
  return reduction;
}

}  // namespace varnell::compaction
