#include "engine/run/checkpoint/writer.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace varnell::checkpoint {
namespace {

constexpr std::uint64_t kExportMaxSectionBytes = 268435456;
constexpr std::uint64_t kExportMaxTextBytes = 16777216;

std::string_view bytesOf(const void* data, std::size_t size) {
  return {static_cast<const char*>(data), size};
}

// Writes the parts after the header: model name, summary, the sections, the
// message records.
std::expected<void, Error> writeParts(ChunkWriter& w, const SessionState& state, const EncodedSections& sections) {
  for (std::string_view part : {state.modelName,
                                state.conversation.summaryPresent ? state.conversation.summary : std::string_view{},
                                std::string_view(sections.skill), std::string_view(sections.permission),
                                std::string_view(sections.mcp), state.profileSection,
                                std::string_view(sections.goal)}) {
    if (auto ok = w.writeItem(part); !ok) return ok;
  }
  const ConversationView& conv = state.conversation;
  for (std::size_t i = conv.firstRecorded(); i < conv.messages.size(); ++i) {
    const conversation::Message& message = conv.messages[i];
    const std::uint8_t role = message.role == conversation::Role::assistant ? 2 : 1;
    if (auto ok = w.writeByte(role); !ok) return ok;
    if (auto ok = w.writeU32(static_cast<std::uint32_t>(message.blocks.size())); !ok) return ok;
    for (const content::Block& block : message.blocks) {
      if (auto ok = w.writeByte(blockCode(block.kind())); !ok) return ok;
      const BlockTexts texts = blockTexts(block);
      for (std::size_t t = 0; t < texts.count; ++t) {
        if (auto ok = w.writeText(texts.texts[t]); !ok) return ok;
      }
      if (block.kind() == content::BlockKind::tool_result) {
        if (auto ok = w.writeByte(block.resultIsError() ? 1 : 0); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace

bool HostSink::write(const std::uint8_t* bytes, std::uint64_t length) const {
  return write_(context_, length == 0 ? nullptr : bytes, length) == 0;
}

ChunkWriter::ChunkWriter(tools::Sha256 hasher, HostSink sink, std::uint32_t chunkBytes,
                         std::uint64_t maxStreamBytes, std::uint64_t expectedBytes) noexcept
    : hasher_(std::move(hasher)),
      sink_(sink),
      chunkBytes_(chunkBytes),
      maxStreamBytes_(maxStreamBytes),
      expectedBytes_(expectedBytes) {}

std::expected<void, Error> ChunkWriter::writeItem(std::string_view bytes, bool hashed) {
  while (!bytes.empty()) {
    const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), chunkBytes_);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(position_, n, &end) || end > expectedBytes_ || end > maxStreamBytes_) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (calls_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::ResourceLimit);
    const std::string_view chunk = bytes.substr(0, static_cast<std::size_t>(n));
    if (hashed) hasher_.update(chunk);
    if (!sink_.write(reinterpret_cast<const std::uint8_t*>(chunk.data()), n)) {
      return std::unexpected(Error::SinkFailed);
    }
    position_ = end;
    ++calls_;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> ChunkWriter::writeByte(std::uint8_t value) { return writeItem(bytesOf(&value, 1)); }

std::expected<void, Error> ChunkWriter::writeU32(std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return writeItem(bytesOf(bytes, sizeof bytes));
}

std::expected<void, Error> ChunkWriter::writeText(std::string_view text) {
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  if (auto ok = writeItem(bytesOf(length, sizeof length)); !ok) return ok;
  return writeItem(text);
}

std::expected<Digest, Error> ChunkWriter::writeDigest() {
  const Digest digest = hasher_.finish();
  if (auto ok = writeItem(bytesOf(digest.data(), digest.size()), false); !ok) return std::unexpected(ok.error());
  return digest;
}

Limits exportLimits(const Limits& host, std::uint64_t hardBytes) noexcept {
  Limits effective = host;
  effective.maxStreamBytes = std::min(host.maxStreamBytes, hardBytes);
  effective.maxSectionBytes = std::min({host.maxSectionBytes, hardBytes, kExportMaxSectionBytes});
  effective.maxTextBytes = std::min({host.maxTextBytes, effective.maxSectionBytes, kExportMaxTextBytes});
  return effective;
}

std::expected<ExportResult, Error> writeStream(SessionAccess& session, const Limits& limits,
                                               const CheckpointSinkV1& sink) {
  const HostSink host(sink);
  if (auto call = session.beginReadCall(); !call) return std::unexpected(call.error());
  struct ReadCall {
    SessionAccess& session;
    ~ReadCall() { session.endReadCall(); }
  } readCall{session};

  const Limits effective = exportLimits(limits, session.budgetConfig().hardBytes);
  auto state = session.beginInspection(true);
  if (!state) return std::unexpected(state.error());
  struct Inspection {
    SessionAccess& session;
    ~Inspection() { session.endInspection(); }
  } inspection{session};

  ExportResult result;
  {
    auto sections = encodeSections(*state);
    if (!sections) return std::unexpected(sections.error());
    if (state->checkpointGeneration == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(Error::ResourceLimit);
    }
    const std::uint64_t generation = state->checkpointGeneration + 1;
    const StreamState stream = streamStateOf(*state, *sections, generation);
    auto measured = measurePayload(stream, effective);
    if (!measured) return std::unexpected(measured.error());
    auto hasher = tools::Sha256::create();
    if (!hasher) return std::unexpected(hasher.error());

    ChunkWriter writer(std::move(*hasher), host, effective.chunkBytes, effective.maxStreamBytes,
                       measured->streamBytes);
    const auto header = StreamHeader::of(stream, *measured).encode();
    if (auto ok = writer.writeItem(bytesOf(header.data(), header.size())); !ok) return std::unexpected(ok.error());
    if (auto ok = writeParts(writer, *state, *sections); !ok) return std::unexpected(ok.error());
    auto digest = writer.writeDigest();
    if (!digest) return std::unexpected(digest.error());
    if (writer.position() != measured->streamBytes) return std::unexpected(Error::Corrupt);

    session.commitExport(generation, measured->streamBytes);
    result.checkpointGeneration = generation;
    result.streamBytes = measured->streamBytes;
    result.writeCount = writer.calls();
    result.digest = *digest;
  }  // the section buffers go before the session is given back
  return result;
}

}  // namespace varnell::checkpoint
