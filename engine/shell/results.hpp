// The output channels of a shell command's result and the ReadArtifact tool.
//
// Each channel (stdout, stderr) is written into the result object as a
// bounded inline preview (UTF-8 text, or base64 when the bytes are not plain
// text) with exact byte counts, the SHA-256 of the whole channel and, when
// the preview does not hold all of it, the id of a content-addressed
// artifact staged in the call's output spools for publication at the commit
// boundary. The preview of a channel that does not fit its share keeps a
// head and a tail around the omission marker. Storage failures never fail
// the channel: they show as a null hash, an incomplete capture or a storage
// error code.
//
// ReadArtifact reads a verified byte range of a stored artifact, fitted to
// the call's per-result budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
struct OutputCounters;
namespace artifacts {
struct OutputSpools;
}
}  // namespace varnell::tools

namespace varnell::shell::results {

inline constexpr std::string_view kOmissionMarker = "\n...[middle omitted]...\n";
inline constexpr std::uint64_t kMarkerTextCost = 26;
inline constexpr std::uint64_t kMarkerBase64Cost = 32;
// The largest spool file that is hashed and staged.
inline constexpr std::uint64_t kMaxArtifactBytes = 134217728;
// The read hint's largest read, and ReadArtifact's largest limit.
inline constexpr std::uint64_t kReadLimitMax = 32768;
// What a ReadArtifact answer costs beyond its data.
inline constexpr std::uint64_t kReadAnswerOverhead = 256;
inline constexpr std::size_t kFileReadPieceBytes = 4096;
inline constexpr std::size_t kStageCopyBytes = 65536;

// The bytes a channel shows: head, and when split the marker and a tail;
// `covered` counts the channel bytes shown (the marker not included).
struct Preview {
  std::string bytes;
  std::uint64_t covered = 0;
  bool base64 = false;
};

// The escape cost of one byte: its length inside a JSON string.
std::uint64_t escapeCost(unsigned char byte) noexcept;
// Valid UTF-8 without control bytes other than tab, line feed and carriage
// return.
bool isPlain(std::string_view bytes) noexcept;
// The summed escape costs when the bytes are plain, else 4 x ceil(n / 3).
std::uint64_t encodedLength(std::string_view bytes) noexcept;

struct Split {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  bool split = false;
};
// The text split of a channel under a share.
Split splitPreview(std::string_view bytes, std::uint64_t share) noexcept;
// The text split of a file's head and tail windows under a budget.
Split splitWindow(std::string_view headWindow, std::string_view tailWindow,
                  std::uint64_t budget) noexcept;

// The preview of collected bytes under a share. Fails only with OutOfMemory.
std::expected<Preview, Error> previewBytes(std::string_view bytes, std::uint64_t share);
// The preview of a file of `size` bytes: reads only a head and a tail window
// of `share` bytes together. PathTooLong, OpenFailed, SeekFailed, ReadFailed,
// OutOfMemory.
std::expected<Preview, Error> previewFile(std::string_view path, std::uint64_t size,
                                          std::uint64_t share);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
};
// Size and SHA-256 of a private spool file, opened without following a link
// and checked again after hashing. ArtifactSourceOpenFailed,
// ArtifactStatFailed, ArtifactUnsafeFile, ArtifactTooLarge (over 128 MiB),
// the hashing errors, ArtifactSourceChanged.
std::expected<FileDigest, Error> openArtifactNoFollow(std::string_view path);
// The size of a private spool file, with the same checks, no size limit.
std::expected<std::uint64_t, Error> privateFileSize(std::string_view path);
// Up to `limit` bytes from the start of a file, read in 4096-byte pieces; a
// failed read ends the reading without an error. PathTooLong (1025 bytes or
// more), OpenFailed, OutOfMemory.
std::expected<std::string, Error> readFileHead(std::string_view path, std::uint64_t limit);

// "artifact_store_unsafe", "artifact_session_quota_exceeded",
// "artifact_store_unavailable", "artifact_too_large" or
// "artifact_persist_failed".
std::string_view storageErrorCode(Error error) noexcept;

// What a channel's members say.
struct ChannelFacts {
  std::uint64_t captured = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> artifactId;
  bool complete = false;
  std::optional<std::string_view> storageError;
};

// Appends the channel's members (no surrounding commas or braces) and
// updates the counters when given.
void writeChannelMembers(std::string& out, std::string_view name, const Preview& preview,
                         const ChannelFacts& facts, tools::OutputCounters* counters);

// The channel of a spool file under a share. Fails only when the preview
// cannot be built (its read errors, OutOfMemory).
std::expected<void, Error> writeFileChannel(std::string& out, std::string_view name,
                                            std::string_view spoolPath,
                                            std::string_view artifactRoot, std::uint64_t share,
                                            tools::OutputCounters* counters,
                                            tools::artifacts::OutputSpools& spools);
// The channel of collected bytes; `complete` says whether the collection
// ended on its own with all output. Fails only with OutOfMemory.
std::expected<void, Error> writeMemoryChannel(std::string& out, std::string_view name,
                                              std::string_view bytes,
                                              std::string_view artifactRoot,
                                              std::uint64_t share, bool complete,
                                              tools::OutputCounters* counters,
                                              tools::artifacts::OutputSpools& spools);

// The ReadArtifact tool: {"schema_version":"quillmarks.read-artifact.v1",
// "artifact_id","offset","returned_bytes","total_bytes","next_offset",
// "truncated","encoding","data"}. Failures: MissingArtifactId,
// InvalidArtifactArgs, InvalidReadLimit and the artifact store's refusals.
std::expected<std::string, Error> runReadArtifact(tools::ToolOutcome& out,
                                                  tools::ToolContext& context,
                                                  std::string_view arguments);

}  // namespace varnell::shell::results
