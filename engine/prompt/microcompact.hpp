// Microcompaction: shrinking a conversation without a model call by replacing
// the content of one old tool result with a short marker. The marker is
// followed by a commitment line that records the byte size and the SHA-256
// digest of the full output, so an output fetched again later can be checked
// against it:
//
//   [tool result cleared to save context]
//   [tool-result-commitment original_bytes=N sha256=H]
//
// N is the byte count in decimal, H 64 lowercase hexadecimal digits. A result
// that would not get shorter is left as it is, and a cleared result is
// recognised and left alone by every later call.
//
// The passes that decide which results to change call these one tool_result
// block at a time, from inside Conversation::edit (under the conversation
// mutex); they take the message list, not the conversation. The editor
// answers true whenever a block was changed (a cleared result, a call of
// replaceToolResultContent) so the conversation's revision moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"

namespace varnell::compaction {

inline constexpr std::string_view kClearedMarker = "[tool result cleared to save context]";
inline constexpr std::string_view kCommitmentPrefix = "[tool-result-commitment original_bytes=";
// The notice the trimming pass writes right after the commitment line at the
// start of a truncated result.
inline constexpr std::string_view kTruncationNoticeStart = "\n[tool output truncated to fit context";
// The start of an artifact projection: its full output is in the artifact
// store.
inline constexpr std::string_view kArtifactProjectionPrefix =
    R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":"artifact")";

struct MicrocompactResult {
  std::uint64_t newLength = 0;  // the cleared content's length
  bool cleared = false;         // false (and newLength 0) when nothing changed
};

// Clears tool_result block b of message m: its content becomes the cleared
// marker, "\n" and a commitment line. A truncated result (a commitment line
// followed by the truncation notice) keeps its commitment, which describes the
// full output; any other content gets a new one (its length and digest).
// Nothing changes when the content is already cleared or the cleared form
// would not be shorter. m and b must name an existing tool_result block.
// An allocation failure throws std::bad_alloc with the block unchanged.
MicrocompactResult microcompact(std::vector<conversation::Message>& messages, std::size_t m,
                                std::size_t b);

// True when the text is a recoverable projection (its full output can be
// fetched again), which the passes do not clear: an artifact projection
// (recognised by its prefix, without parsing), or a JSON object with
// "schema_version" "quillmarks.bash-result.v2" whose "stdout" or "stderr"
// stream is recoverable: <stream>_recoverable is true and <stream>_artifact_id
// is "sha256:" followed by 64 lowercase hexadecimal digits.
bool isRecoverableProjection(std::string_view text);

// The commitment line starting at offset (up to the next "\n" or the end of
// the text), as a slice of the text; nothing when the line is not exactly a
// commitment line: the prefix, 1 or more decimal digits that fit 64 bits,
// " sha256=", 64 lowercase hexadecimal digits and "]" as its last byte.
std::optional<std::string_view> parseCommitmentLine(std::string_view text,
                                                    std::size_t offset) noexcept;

// Installs new content into tool_result block b of message m: the block keeps
// its tool-use id and error flag and loses its context-management flag.
// m and b must name an existing tool_result block. An allocation failure
// throws std::bad_alloc with the block unchanged.
void replaceToolResultContent(std::vector<conversation::Message>& messages, std::size_t m,
                              std::size_t b, std::string content);

// What a pass over the tool results changed: results cleared and trimmed,
// and their content bytes before and after.
struct ToolResultReduction {
  std::uint64_t cleared = 0;
  std::uint64_t trimmed = 0;
  std::uint64_t bytesBefore = 0;
  std::uint64_t bytesAfter = 0;
};

// Clears every tool result but the `keep` newest, under the conversation's
// mutex: results holding an image (unless their context-management flag is
// set) and recoverable projections stay as they are. A result that cannot be
// cleared for lack of memory stays too.
ToolResultReduction clearOldToolResults(conversation::Conversation& conversation, std::size_t keep);

}  // namespace varnell::compaction
