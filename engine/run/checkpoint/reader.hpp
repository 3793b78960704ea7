// Reading a checkpoint back: the stream taken from the host's source in one
// pass, every length held against the limits before anything is allocated,
// the digest and the end of the stream verified before any of it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/varnell.h"
#include "engine/run/checkpoint/limits.hpp"
#include "engine/run/checkpoint/stream.hpp"

namespace varnell::checkpoint {

// The host's source, copied at entry.
class HostSource {
 public:
  explicit HostSource(const CheckpointSourceV1& source) noexcept : context_(source.context), read_(source.read) {}
  // The count delivered (0 when the stream has ended); SourceFailed when the
  // host answers anything but 0 or claims more than it was given room for.
  std::expected<std::uint64_t, Error> read(std::uint8_t* buffer, std::uint64_t capacity) const;

 private:
  void* context_;
  VarnellCheckpointReadFn read_;
};

class StreamReader {
 public:
  StreamReader(tools::Sha256 hasher, HostSource source, const Limits& limits) noexcept;

  // n bytes into buffer, hashed when asked. ResourceLimit when the end would
  // overflow or pass the hard bound or the stream limit; Corrupt when the
  // source ends early or delivers more than asked; SourceFailed.
  std::expected<void, Error> readExact(std::uint8_t* buffer, std::uint64_t n, bool hashed = true);
  // n hashed bytes that must end by `end` (else Corrupt).
  std::expected<std::string, Error> readBuffer(std::uint64_t n, std::uint64_t end);
  // A u64 length and its UTF-8 bytes, ending by `end`: a length above the
  // cap is ResourceLimit before any text byte is read.
  std::expected<std::string, Error> readText(std::uint64_t end, std::uint64_t cap);
  std::expected<std::uint8_t, Error> readU8(std::uint64_t end);
  std::expected<std::uint32_t, Error> readU32(std::uint64_t end);

  // The digest of everything hashed so far.
  Digest finishDigest() { return hasher_.finish(); }
  // Asks the source for one more byte: Corrupt when one comes.
  std::expected<void, Error> probeEnd();

  void setHardBound(std::uint64_t bound) noexcept { hardBound_ = bound; }
  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t unsupportedBlocks() const noexcept { return unsupported_; }
  void countUnsupportedBlock() noexcept { ++unsupported_; }

 private:
  std::expected<void, Error> fits(std::uint64_t n, std::uint64_t end) const;

  tools::Sha256 hasher_;
  HostSource source_;
  Limits limits_;
  std::uint64_t hardBound_ = kGiB;
  std::uint64_t position_ = 0;
  std::uint64_t unsupported_ = 0;
};

// What a verified stream holds, owned.
struct DecodedCheckpoint {
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  Terminal terminal;
  std::string logicalSessionId;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::uint64_t streamBytes = 0;
  std::string modelName;
  // The summary, when there was one, is its first message (assistant).
  std::unique_ptr<conversation::Conversation> conversation;
  std::string skillSection;
  std::string permissionSection;
  std::string mcpSection;
  std::string profileSection;
  std::string goalSection;
};

// The message area into a new conversation: the summary first when given,
// then messageCount records ending by `end`. A record of block code 7 is
// read whole and stands as an empty text block, counted in the reader.
std::expected<std::unique_ptr<conversation::Conversation>, Error> restoreConversation(
    StreamReader& reader, const std::optional<std::string>& summary, std::uint64_t messageCount,
    const Limits& limits, std::uint64_t end);

// Reads and verifies a whole stream: the limits (InvalidBudget), the header
// (Corrupt, UnsupportedSchema for another format version, IncompatibleAbi
// for another part count, ResourceLimit for lengths above the limits), the
// parts, the digest (Corrupt), one more read that must find the end
// (SourceFailed, Corrupt), and only then a code-7 block (UnsupportedSchema).
std::expected<DecodedCheckpoint, Error> readCheckpoint(const CheckpointSourceV1& source, const Limits& limits);

}  // namespace varnell::checkpoint
