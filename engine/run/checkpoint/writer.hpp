// Writing a checkpoint: the idle session measured first, then its stream
// handed to the host's sink in stream order, never more than the chunk
// size in one call, hashed as it goes.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/varnell.h"
#include "engine/run/checkpoint/limits.hpp"
#include "engine/run/checkpoint/session_access.hpp"

namespace varnell::checkpoint {

// The host's sink, copied at entry.
class HostSink {
 public:
  explicit HostSink(const CheckpointSinkV1& sink) noexcept : context_(sink.context), write_(sink.write) {}
  // Calls write(context, bytes, length), with a null pointer for no bytes;
  // false when the host answers anything but 0.
  bool write(const std::uint8_t* bytes, std::uint64_t length) const;

 private:
  void* context_;
  VarnellCheckpointWriteFn write_;
};

// One export's writer: every item (the header, a part, a length word, a
// single byte, a block count, the digest) goes out in calls of at most the
// chunk size, never merged with the next item.
class ChunkWriter {
 public:
  ChunkWriter(tools::Sha256 hasher, HostSink sink, std::uint32_t chunkBytes, std::uint64_t maxStreamBytes,
              std::uint64_t expectedBytes) noexcept;

  // One item, hashed unless it is the digest. ResourceLimit, before the
  // sink is called, when a call would pass the expected length or the
  // stream limit, or the call count would overflow; SinkFailed when the
  // sink refuses a call.
  std::expected<void, Error> writeItem(std::string_view bytes, bool hashed = true);
  std::expected<void, Error> writeByte(std::uint8_t value);
  std::expected<void, Error> writeU32(std::uint32_t value);
  // The u64 length, then the bytes.
  std::expected<void, Error> writeText(std::string_view text);
  // Finishes the digest and writes it, not hashed.
  std::expected<Digest, Error> writeDigest();

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t calls() const noexcept { return calls_; }

 private:
  tools::Sha256 hasher_;
  HostSink sink_;
  std::uint32_t chunkBytes_;
  std::uint64_t maxStreamBytes_;
  std::uint64_t expectedBytes_;
  std::uint64_t position_ = 0;
  std::uint64_t calls_ = 0;
};

struct ExportResult {
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t streamBytes = 0;
  std::uint64_t writeCount = 0;
  Digest digest{};
};

// The limits of one export: the host's, capped by the session's hard bytes
// (sections also by 256 MiB, texts by the effective section limit and
// 16 MiB).
Limits exportLimits(const Limits& host, std::uint64_t hardBytes) noexcept;

// Writes the session's checkpoint to the sink with validated limits: takes
// the read call, holds the idle session for inspection (a running
// background job makes it busy), rebuilds the sections, measures, writes
// the stream and, once the sink took every byte, commits the new
// generation and the durable usage. Everything taken is given back on
// every path; nothing of the session changes on a failure.
std::expected<ExportResult, Error> writeStream(SessionAccess& session, const Limits& limits,
                                               const CheckpointSinkV1& sink);

}  // namespace varnell::checkpoint
