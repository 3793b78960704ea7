// The checkpoint stream: a session's restorable state as one self-checking
// byte stream. A fixed 192-byte header gives every part's length; the parts
// follow with no framing of their own (model name, summary, the Skill,
// permission, MCP selection, prompt profile and goal sections, the message
// records), and the SHA-256 of everything before it closes the stream. All
// integers are little-endian.
//
// Message record: u8 role (1 user, 2 assistant), u32 block count, then per
// block a u8 kind code and the kind's texts (each a u64 length and its
// UTF-8 bytes): 1 text (text); 2 tool_use (id, name, input JSON);
// 3 tool_result (tool use id, content, then u8 is_error); 4 thinking (text);
// 5 image (media type, base64 data); 6 reasoning_item (its two texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/run/checkpoint/limits.hpp"

namespace varnell::checkpoint {

inline constexpr std::string_view kMagic = "VELNOR-R6-CKPT";  // followed by two NUL bytes
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderBytes = 192;
inline constexpr std::size_t kDigestBytes = 32;
inline constexpr std::size_t kLogicalSessionIdBytes = 24;
inline constexpr std::uint64_t kMessageRecordBaseBytes = 5;  // role byte and block count

using Digest = std::array<std::uint8_t, 32>;

// Which operation a checkpoint follows: 0 none, 1 run, 2 compaction, 3 a run
// after which the budget-exhausted marker was recorded, 4 a run after which
// the payload-limit marker was recorded.
struct TerminalKind {
  static constexpr std::uint32_t none = 0;
  static constexpr std::uint32_t run = 1;
  static constexpr std::uint32_t compaction = 2;
  static constexpr std::uint32_t budgetExhausted = 3;
  static constexpr std::uint32_t payloadLimit = 4;

  // Kind 0 needs every id 0; kind 2 a terminal id that is not 0 and equals
  // the last compact id; kinds 1, 3 and 4 one that is not 0 and equals the
  // last run id. Anything else is Corrupt.
  static std::expected<void, Error> check(std::uint32_t kind, std::uint64_t terminalId, std::uint64_t lastRunId,
                                          std::uint64_t lastCompactId);
};

struct Terminal {
  std::uint32_t kind = TerminalKind::none;
  std::uint64_t id = 0;
};

// The terminal a checkpoint records, from the session's last operation (kind
// K, id T) and its last run and compact ids R and C: K 3 or 4 with T = R;
// else K 2 with T = C; else a run when R is not 0; else a compaction when C
// is not 0; else none.
Terminal selectTerminal(std::uint32_t lastOperationKind, std::uint64_t lastOperationId, std::uint64_t lastRunId,
                        std::uint64_t lastCompactId) noexcept;

// The conversation as a checkpoint reads it. The messages stay put while
// the session is held for inspection.
struct ConversationView {
  std::span<const conversation::Message> messages;
  std::size_t compactBoundary = 0;  // index of the first live message; may pass the count
  std::string_view summary;
  bool summaryPresent = false;  // a present summary may be empty

  // The first message recorded: min(message count, compact boundary).
  std::size_t firstRecorded() const noexcept {
    return compactBoundary < messages.size() ? compactBoundary : messages.size();
  }
};

// The captured state a stream is measured (and written) from.
struct StreamState {
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  Terminal terminal;
  std::string_view modelName;
  ConversationView conversation;
  std::uint64_t skillSectionBytes = 0;
  std::uint64_t permissionSectionBytes = 0;
  std::uint64_t mcpSectionBytes = 0;
  std::uint64_t profileSectionBytes = 0;
  std::uint64_t goalSectionBytes = 0;
  std::string_view logicalSessionId;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
};

// Every length of the stream the state would produce: the header's fields.
struct Measurement {
  std::uint64_t streamBytes = 0;
  std::uint64_t messageBytes = 0;
  std::uint64_t messageCount = 0;
  std::uint64_t reserved = 0;
  std::uint64_t modelNameBytes = 0;
  std::uint64_t summaryBytes = 0;
  std::uint64_t skillSectionBytes = 0;
  std::uint64_t permissionSectionBytes = 0;
  std::uint64_t mcpSectionBytes = 0;
  std::uint64_t profileSectionBytes = 0;
  std::uint64_t goalSectionBytes = 0;
  std::uint32_t summaryPresent = 0;
};

// Sizes the stream without writing it, walking the conversation once, in
// this order: generation 0, an empty or non-UTF-8 model name, or a logical
// session id that is not 24 lowercase hexadecimal characters: Corrupt; the
// terminal's check; a model name above the text limit: ResourceLimit; a
// summary not UTF-8 (Corrupt) or above the text limit (ResourceLimit); a
// section above the section limit, or a goal section of 4 GiB or more:
// ResourceLimit; more records (the summary counting as one) than the
// message limit: ResourceLimit; per record, more blocks than allowed, then
// per block every text checked for UTF-8 (Corrupt) before any is held
// against the text limit (ResourceLimit); the message area above the
// section limit, the stream above its limit or 1 GiB, or any overflow:
// ResourceLimit.
std::expected<Measurement, Error> measurePayload(const StreamState& state, const Limits& limits);

// The u8 kind code of a block in the stream (1 to 6).
std::uint8_t blockCode(content::BlockKind kind) noexcept;
// The texts of a block in stream order (one to three).
struct BlockTexts {
  std::array<std::string_view, 3> texts;
  std::size_t count = 0;
};
BlockTexts blockTexts(const content::Block& block);

// The stream's header, written first and hashed like every other byte. The
// fields after the stream length are not in part order: the goal length is
// a u32 between the terminal kind and the policy generation, the profile
// length comes last.
struct StreamHeader {
  std::uint32_t formatVersion = kFormatVersion;  // +16
  std::uint32_t partCount = 0;                   // +20: 8, 9 or 10
  std::uint32_t summaryPresent = 0;              // +24
  std::uint32_t sectionCount = 0;                // +28: part count - 2
  std::uint64_t checkpointGeneration = 0;        // +32: never 0
  std::uint64_t lastRunId = 0;                   // +40
  std::uint64_t lastCompactId = 0;               // +48
  std::uint64_t terminalId = 0;                  // +56
  std::uint64_t streamBytes = 0;                 // +64: header and digest included
  std::uint64_t messageBytes = 0;                // +72
  std::uint64_t messageCount = 0;                // +80
  std::uint64_t reserved = 0;                    // +88
  std::uint64_t modelNameBytes = 0;              // +96
  std::uint64_t summaryBytes = 0;                // +104
  std::uint64_t skillSectionBytes = 0;           // +112
  std::uint64_t permissionSectionBytes = 0;      // +120
  std::uint64_t mcpSectionBytes = 0;             // +128
  std::array<char, kLogicalSessionIdBytes> logicalSessionId{};  // +136
  std::uint32_t terminalKind = TerminalKind::none;              // +160
  std::uint32_t goalSectionBytes = 0;                           // +164
  std::uint64_t policyGeneration = 0;                           // +168
  std::uint64_t catalogGeneration = 0;                          // +176
  std::uint64_t profileSectionBytes = 0;                        // +184

  // The header of a measured state (its session id must be 24 bytes).
  static StreamHeader of(const StreamState& state, const Measurement& measured);
  // The 192 bytes: the magic and two NUL bytes, then the fields above.
  std::array<std::uint8_t, kHeaderBytes> encode() const noexcept;
  // The fields of 192 bytes as they stand, checked by nobody.
  static StreamHeader decode(const std::array<std::uint8_t, kHeaderBytes>& bytes) noexcept;
};

// Whether the first 16 bytes are the magic and its two NUL bytes.
bool hasMagic(const std::array<std::uint8_t, kHeaderBytes>& bytes) noexcept;

// A logical session id as a stream carries it: 24 lowercase hex characters.
bool isLowerHexId(std::string_view id) noexcept;

// Part count: 10 with a goal section, else 9 with a profile section, else 8.
std::uint32_t partCount(const Measurement& measured) noexcept;

}  // namespace varnell::checkpoint
