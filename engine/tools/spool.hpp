// Spools: private temporary files below a tool-result store into which a
// producer streams an output while a running SHA-256 and a small preview
// window (the first 1152 and the last 384 bytes) are kept. A finished spool
// becomes a staged artifact: a sealed temporary file with a known digest that
// waits for publication into the store (blob_store.hpp) or is removed.
//
// Producer order: Spool::create, any number of append, finish, then either
// publishBlob at once or park the staged artifact in an OutputSlot of the
// call's result for publication at the batch commit boundary. Dropping a
// spool or an unpublished staged artifact removes its temporary file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::tools::artifacts {

inline constexpr std::size_t kPreviewHeadBytes = 1152;
inline constexpr std::size_t kPreviewTailBytes = 384;
// A spool holds at most 128 MiB.
inline constexpr std::uint64_t kMaxSpoolBytes = 134217728;

// The 64 lowercase hexadecimal digits of a digest.
std::string digestHex(const Digest& digest);

// A regular file with one link and no group or other permission bits: what
// every spool, capture and blob file must stay.
bool isPrivateSingleFile(const fs::FileInfo& info) noexcept;

// The first and last bytes of a stream, without allocation. Head and tail
// hold some of the same bytes while the total is below 1152 + 384; readers
// remove the overlap.
struct PreviewWindow {
  std::uint64_t headLength = 0;  // at most 1152
  std::uint64_t tailLength = 0;  // at most 384
  std::uint64_t total = 0;       // bytes written, saturating
  std::array<char, kPreviewHeadBytes> head{};
  std::array<char, kPreviewTailBytes> tail{};  // oldest first

  // Fills the head up to 1152 bytes, keeps the newest 384 bytes in the tail
  // and returns the new total.
  std::uint64_t write(std::string_view bytes) noexcept;

  std::string_view headView() const noexcept { return {head.data(), headLength}; }
  std::string_view tailView() const noexcept { return {tail.data(), tailLength}; }
};

// A sealed temporary file awaiting publication. The record owns its file
// while it is staged: destroying a staged record removes the file. A
// moved-from record owns nothing.
struct StagedArtifact {
  enum State : std::uint8_t { kStaged = 0, kPublished = 1, kRemoved = 2 };

  fs::FileInfo identity;  // fstat of the file at sealing
  std::string root;
  std::string spoolDirectory;
  std::string temporaryPath;
  std::uint64_t bytesWritten = 0;  // equals identity.size
  std::string sha256;              // 64 lowercase hexadecimal digits
  PreviewWindow preview;
  std::uint8_t state = kRemoved;

  StagedArtifact() = default;
  StagedArtifact(StagedArtifact&& other) noexcept;
  StagedArtifact& operator=(StagedArtifact&& other) noexcept;
  StagedArtifact(const StagedArtifact&) = delete;
  StagedArtifact& operator=(const StagedArtifact&) = delete;
  ~StagedArtifact();

  // True while the temporary file exists and belongs to this record.
  bool ownsFile() const noexcept { return (state & 3u) == 0; }
  // Removes the temporary file of a staged record (errors ignored) and marks
  // it removed.
  void unlinkUnkept() noexcept;
};

// A temporary artifact file being written.
class Spool {
 public:
  // Makes the private spool directory below root + "/tool-results" and a new
  // temporary file "stream-<32 hex digits>.tmp" in it (mode 0600, created
  // exclusively, never through a symbolic link). Fails with
  // ArtifactRootUnavailable (empty root), the directory errors of
  // ensurePrivateDir, RandomFailed, ArtifactTempOpenFailed,
  // ArtifactStatFailed, ArtifactUnsafeFile or OutOfMemory.
  static std::expected<Spool, Error> create(std::string_view root);

  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // Unless handed over: closes the file and removes it.
  ~Spool();

  // Writes the bytes and feeds them to the digest and the preview window.
  // ArtifactSpoolClosed after finish; ArtifactTooLarge (nothing written) when
  // the spool would pass 128 MiB; ArtifactWriteFailed when a write fails or
  // makes no progress (bytes already written stay in the file but are not
  // counted).
  std::expected<void, Error> append(std::string_view bytes);

  // Syncs and seals the file and hands its paths to a staged artifact.
  // ArtifactSpoolClosed when not open; SyncFailed (the spool stays open);
  // ArtifactStatFailed; ArtifactSourceChanged when the file is no longer a
  // private single-link regular file of the written size.
  std::expected<StagedArtifact, Error> finish();

  std::uint64_t bytesWritten() const noexcept { return preview_.total; }
  const PreviewWindow& preview() const noexcept { return preview_; }
  const std::string& temporaryPath() const noexcept { return temporaryPath_; }
  bool isOpen() const noexcept { return open_; }

 private:
  Spool(Sha256 hash, std::string root, std::string spoolDirectory, std::string temporaryPath,
        int fd) noexcept;
  void release() noexcept;

  std::optional<Sha256> hash_;
  std::string root_;
  std::string spoolDirectory_;
  std::string temporaryPath_;
  PreviewWindow preview_;
  int fd_ = -1;
  bool open_ = false;
  bool handedOver_ = true;
};

// How a staged output is shown when it is rendered as a projection.
enum class MediaKind : std::uint8_t { text = 0, json = 1, binary = 2 };

// One staged artifact of a call's result: the whole result (empty field
// prefix) or one field of it ("stdout", "stderr", ...).
struct OutputSlot {
  StagedArtifact staged;
  // The largest size that may be carried inline when publication fails.
  std::uint64_t inlineRetentionLimit = 0;
  std::string fieldPrefix;
  MediaKind mediaKind = MediaKind::text;
  bool captureComplete = false;
  bool present = false;
};

// The staged artifacts of one call's result: up to two slots. Destroying the
// area removes the temporary files of every slot still staged.
struct OutputSpools {
  std::array<OutputSlot, 2> slots;
  std::uint8_t count = 0;

  OutputSpools() = default;
  // Moving leaves the source cleared.
  OutputSpools(OutputSpools&& other) noexcept;
  OutputSpools& operator=(OutputSpools&& other) noexcept;
  OutputSpools(const OutputSpools&) = delete;
  OutputSpools& operator=(const OutputSpools&) = delete;
  ~OutputSpools() { deinit(); }

  // Removes the unpublished files of the first `count` present slots, then
  // clears the area.
  void discard() noexcept;
  // Drops every present slot (staged files are removed) and clears the area.
  void deinit() noexcept;
};

}  // namespace varnell::tools::artifacts
