#include "engine/run/checkpoint/reader.hpp"

#include <new>

#include "engine/base/text.hpp"

namespace varnell::checkpoint {
namespace {

static_assert(sizeof(CheckpointSourceV1) == 56);

constexpr std::uint8_t kUnsupportedBlockCode = 7;

bool add(std::uint64_t& sum, std::uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

// The header checks, in their order; nothing of the body is read before.
std::expected<void, Error> checkHeader(const std::array<std::uint8_t, kHeaderBytes>& bytes, const StreamHeader& h,
                                       const Limits& limits) {
  const auto corrupt = std::unexpected(Error::Corrupt);
  const auto limit = std::unexpected(Error::ResourceLimit);
  if (!hasMagic(bytes)) return corrupt;
  if (h.formatVersion != kFormatVersion) return std::unexpected(Error::UnsupportedSchema);
  if (h.partCount < 8 || h.partCount > 10) return std::unexpected(Error::IncompatibleAbi);
  if (h.summaryPresent > 1) return corrupt;
  if (h.sectionCount != h.partCount - 2) return corrupt;
  if (h.partCount == 8 && h.profileSectionBytes != 0) return corrupt;
  if (h.partCount == 9 && h.profileSectionBytes == 0) return corrupt;
  if ((h.partCount < 10) != (h.goalSectionBytes == 0)) return corrupt;
  std::uint64_t records = h.messageCount;
  if (!add(records, h.summaryPresent)) return limit;
  if (h.streamBytes < kHeaderBytes + kDigestBytes || h.reserved != 0 || h.modelNameBytes == 0) return corrupt;
  if (h.summaryPresent == 0 && h.summaryBytes != 0) return corrupt;
  if (h.streamBytes > limits.maxStreamBytes || h.streamBytes > kGiB) return limit;
  for (std::uint64_t section : {h.messageBytes, h.skillSectionBytes, h.permissionSectionBytes, h.mcpSectionBytes,
                                h.profileSectionBytes, std::uint64_t{h.goalSectionBytes}}) {
    if (section > limits.maxSectionBytes) return limit;
  }
  if (h.modelNameBytes > limits.maxTextBytes || h.summaryBytes > limits.maxTextBytes) return limit;
  if (records > limits.maxMessages) return limit;
  std::uint64_t total = kHeaderBytes + kDigestBytes;
  for (std::uint64_t part : {h.modelNameBytes, h.summaryBytes, h.skillSectionBytes, h.permissionSectionBytes,
                             h.mcpSectionBytes, h.profileSectionBytes, std::uint64_t{h.goalSectionBytes},
                             h.messageBytes}) {
    if (!add(total, part)) return limit;
  }
  if (total != h.streamBytes) return corrupt;
  if (!isLowerHexId(std::string_view(h.logicalSessionId.data(), h.logicalSessionId.size()))) return corrupt;
  if (h.terminalKind > TerminalKind::payloadLimit || h.checkpointGeneration == 0) return corrupt;
  if (auto ok = TerminalKind::check(h.terminalKind, h.terminalId, h.lastRunId, h.lastCompactId); !ok) return corrupt;
  return {};
}

std::expected<content::Block, Error> readBlock(StreamReader& r, std::uint64_t cap, std::uint64_t end) {
  auto code = r.readU8(end);
  if (!code) return std::unexpected(code.error());
  std::string texts[3];
  auto readTexts = [&](int count) -> std::expected<void, Error> {
    for (int i = 0; i < count; ++i) {
      auto text = r.readText(end, cap);
      if (!text) return std::unexpected(text.error());
      texts[i] = std::move(*text);
    }
    return {};
  };
  static constexpr int kTextCounts[] = {0, 1, 3, 2, 1, 2, 2, 3};
  if (*code == 0 || *code > kUnsupportedBlockCode) return std::unexpected(Error::Corrupt);
  if (auto ok = readTexts(kTextCounts[*code]); !ok) return std::unexpected(ok.error());
  switch (*code) {
    case 1: return content::Block::text(std::move(texts[0]));
    case 2: return content::Block::toolUse(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]));
    case 3: {
      auto isError = r.readU8(end);
      if (!isError) return std::unexpected(isError.error());
      if (*isError > 1) return std::unexpected(Error::Corrupt);
      return content::Block::toolResult(std::move(texts[0]), std::move(texts[1]), *isError == 1);
    }
    case 4: return content::Block::thinking(std::move(texts[0]));
    case 5: return content::Block::image(std::move(texts[0]), std::move(texts[1]));
    case 6: return content::Block::reasoningItem(std::move(texts[0]), std::move(texts[1]));
    default: {
      auto ignored = r.readU32(end);
      if (!ignored) return std::unexpected(ignored.error());
      r.countUnsupportedBlock();
      return content::Block::text(std::string());
    }
  }
}

}  // namespace

std::expected<std::uint64_t, Error> HostSource::read(std::uint8_t* buffer, std::uint64_t capacity) const {
  std::uint64_t count = 0;
  if (read_(context_, capacity == 0 ? nullptr : buffer, capacity, &count) != 0 || count > capacity) {
    return std::unexpected(Error::SourceFailed);
  }
  return count;
}

StreamReader::StreamReader(tools::Sha256 hasher, HostSource source, const Limits& limits) noexcept
    : hasher_(std::move(hasher)), source_(source), limits_(limits) {}

std::expected<void, Error> StreamReader::readExact(std::uint8_t* buffer, std::uint64_t n, bool hashed) {
  std::uint64_t end = position_;
  if (!add(end, n) || end > hardBound_ || end > limits_.maxStreamBytes) return std::unexpected(Error::ResourceLimit);
  std::uint64_t got = 0;
  while (got < n) {
    auto count = source_.read(buffer + got, n - got);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return std::unexpected(Error::Corrupt);
    got += *count;
  }
  if (hashed) hasher_.update(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n)));
  position_ = end;
  return {};
}

std::expected<void, Error> StreamReader::fits(std::uint64_t n, std::uint64_t end) const {
  std::uint64_t after = position_;
  if (!add(after, n)) return std::unexpected(Error::ResourceLimit);
  if (after > end) return std::unexpected(Error::Corrupt);
  return {};
}

std::expected<std::string, Error> StreamReader::readBuffer(std::uint64_t n, std::uint64_t end) {
  if (auto ok = fits(n, end); !ok) return std::unexpected(ok.error());
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (auto ok = readExact(reinterpret_cast<std::uint8_t*>(bytes.data()), n); !ok) return std::unexpected(ok.error());
  return bytes;
}

std::expected<std::uint8_t, Error> StreamReader::readU8(std::uint64_t end) {
  if (auto ok = fits(1, end); !ok) return std::unexpected(ok.error());
  std::uint8_t value = 0;
  if (auto ok = readExact(&value, 1); !ok) return std::unexpected(ok.error());
  return value;
}

std::expected<std::uint32_t, Error> StreamReader::readU32(std::uint64_t end) {
  if (auto ok = fits(4, end); !ok) return std::unexpected(ok.error());
  std::uint8_t bytes[4];
  if (auto ok = readExact(bytes, 4); !ok) return std::unexpected(ok.error());
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

std::expected<std::string, Error> StreamReader::readText(std::uint64_t end, std::uint64_t cap) {
  if (auto ok = fits(8, end); !ok) return std::unexpected(ok.error());
  std::uint8_t bytes[8];
  if (auto ok = readExact(bytes, 8); !ok) return std::unexpected(ok.error());
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  if (length > cap) return std::unexpected(Error::ResourceLimit);
  auto text = readBuffer(length, end);
  if (!text) return text;
  if (!text::isValidUtf8(*text)) return std::unexpected(Error::Corrupt);
  return text;
}

std::expected<void, Error> StreamReader::probeEnd() {
  std::uint8_t extra = 0;
  auto count = source_.read(&extra, 1);
  if (!count) return std::unexpected(count.error());
  if (*count != 0 || position_ != hardBound_) return std::unexpected(Error::Corrupt);
  return {};
}

std::expected<std::unique_ptr<conversation::Conversation>, Error> restoreConversation(
    StreamReader& reader, const std::optional<std::string>& summary, std::uint64_t messageCount,
    const Limits& limits, std::uint64_t end) {
  try {
    auto conv = std::make_unique<conversation::Conversation>();
    if (summary) conv->appendText(conversation::Role::assistant, *summary);
    for (std::uint64_t m = 0; m < messageCount; ++m) {
      auto role = reader.readU8(end);
      if (!role) return std::unexpected(role.error());
      if (*role != 1 && *role != 2) return std::unexpected(Error::Corrupt);
      auto count = reader.readU32(end);
      if (!count) return std::unexpected(count.error());
      if (*count > limits.maxBlocksPerMessage) return std::unexpected(Error::ResourceLimit);
      conversation::Message message;
      message.role = *role == 2 ? conversation::Role::assistant : conversation::Role::user;
      message.blocks.reserve(*count);
      for (std::uint32_t b = 0; b < *count; ++b) {
        auto block = readBlock(reader, limits.maxTextBytes, end);
        if (!block) return std::unexpected(block.error());
        message.blocks.push_back(std::move(*block));
      }
      conv->appendMessage(std::move(message));
    }
    return conv;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<DecodedCheckpoint, Error> readCheckpoint(const CheckpointSourceV1& source, const Limits& limits) {
  if (auto ok = limits.validate(); !ok) return std::unexpected(Error::InvalidBudget);
  auto hasher = tools::Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  StreamReader reader(std::move(*hasher), HostSource(source), limits);

  std::array<std::uint8_t, kHeaderBytes> headerBytes{};
  if (auto ok = reader.readExact(headerBytes.data(), kHeaderBytes); !ok) return std::unexpected(ok.error());
  const StreamHeader h = StreamHeader::decode(headerBytes);
  if (auto ok = checkHeader(headerBytes, h, limits); !ok) return std::unexpected(ok.error());
  reader.setHardBound(h.streamBytes);
  const std::uint64_t bodyEnd = h.streamBytes - kDigestBytes;

  DecodedCheckpoint d;
  d.checkpointGeneration = h.checkpointGeneration;
  d.lastRunId = h.lastRunId;
  d.lastCompactId = h.lastCompactId;
  d.terminal = {h.terminalKind, h.terminalId};
  d.logicalSessionId.assign(h.logicalSessionId.data(), h.logicalSessionId.size());
  d.policyGeneration = h.policyGeneration;
  d.catalogGeneration = h.catalogGeneration;
  d.streamBytes = h.streamBytes;

  auto model = reader.readBuffer(h.modelNameBytes, bodyEnd);
  if (!model) return std::unexpected(model.error());
  if (model->empty() || !text::isValidUtf8(*model)) return std::unexpected(Error::Corrupt);
  d.modelName = std::move(*model);
  std::optional<std::string> summary;
  if (h.summaryPresent == 1) {
    auto text = reader.readBuffer(h.summaryBytes, bodyEnd);
    if (!text) return std::unexpected(text.error());
    if (!text::isValidUtf8(*text)) return std::unexpected(Error::Corrupt);
    summary = std::move(*text);
  }
  struct Section {
    std::uint64_t bytes;
    std::string& into;
  };
  for (const Section& s : {Section{h.skillSectionBytes, d.skillSection},
                           Section{h.permissionSectionBytes, d.permissionSection},
                           Section{h.mcpSectionBytes, d.mcpSection}, Section{h.profileSectionBytes, d.profileSection},
                           Section{h.goalSectionBytes, d.goalSection}}) {
    auto bytes = reader.readBuffer(s.bytes, bodyEnd);
    if (!bytes) return std::unexpected(bytes.error());
    s.into = std::move(*bytes);
  }
  auto conv = restoreConversation(reader, summary, h.messageCount, limits, bodyEnd);
  if (!conv) return std::unexpected(conv.error());
  d.conversation = std::move(*conv);
  if (reader.position() != bodyEnd) return std::unexpected(Error::Corrupt);

  const Digest computed = reader.finishDigest();
  Digest trailer{};
  if (auto ok = reader.readExact(trailer.data(), kDigestBytes, false); !ok) return std::unexpected(ok.error());
  if (computed != trailer) return std::unexpected(Error::Corrupt);
  if (auto ok = reader.probeEnd(); !ok) return std::unexpected(ok.error());
  if (reader.unsupportedBlocks() != 0) return std::unexpected(Error::UnsupportedSchema);
  return d;
}

}  // namespace varnell::checkpoint
