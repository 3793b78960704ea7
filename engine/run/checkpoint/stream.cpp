#include "engine/run/checkpoint/stream.hpp"

#include <cstring>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace varnell::checkpoint {
namespace {

constexpr std::uint64_t kGoalSectionLimit = std::uint64_t{1} << 32;

bool add(std::uint64_t& sum, std::uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}
std::uint64_t getU64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

bool isLowerHexId(std::string_view id) noexcept {
  return id.size() == kLogicalSessionIdBytes && text::isLowerHex(id);
}

std::expected<void, Error> TerminalKind::check(std::uint32_t kind, std::uint64_t terminalId,
                                               std::uint64_t lastRunId, std::uint64_t lastCompactId) {
  bool ok = false;
  switch (kind) {
    case none: ok = terminalId == 0 && lastRunId == 0 && lastCompactId == 0; break;
    case compaction: ok = terminalId != 0 && terminalId == lastCompactId; break;
    case run:
    case budgetExhausted:
    case payloadLimit: ok = terminalId != 0 && terminalId == lastRunId; break;
    default: break;
  }
  if (!ok) return std::unexpected(Error::Corrupt);
  return {};
}

Terminal selectTerminal(std::uint32_t k, std::uint64_t t, std::uint64_t r, std::uint64_t c) noexcept {
  if ((k == TerminalKind::budgetExhausted || k == TerminalKind::payloadLimit) && t == r) return {k, r};
  if (k == TerminalKind::compaction && t == c) return {TerminalKind::compaction, c};
  if (r != 0) return {TerminalKind::run, r};
  if (c != 0) return {TerminalKind::compaction, c};
  return {};
}

std::uint8_t blockCode(content::BlockKind kind) noexcept {
  switch (kind) {
    case content::BlockKind::text: return 1;
    case content::BlockKind::tool_use: return 2;
    case content::BlockKind::tool_result: return 3;
    case content::BlockKind::thinking: return 4;
    case content::BlockKind::image: return 5;
    case content::BlockKind::reasoning_item: return 6;
  }
  panic("checkpoint: content block kind out of range");
}

BlockTexts blockTexts(const content::Block& block) {
  switch (block.kind()) {
    case content::BlockKind::text:
    case content::BlockKind::thinking: return {{block.text()}, 1};
    case content::BlockKind::tool_use: return {{block.toolUseId(), block.toolName(), block.toolInput()}, 3};
    case content::BlockKind::tool_result: return {{block.resultToolUseId(), block.resultContent()}, 2};
    case content::BlockKind::image: return {{block.mediaType(), block.imageData()}, 2};
    case content::BlockKind::reasoning_item: return {{block.producerKey(), block.rawJson()}, 2};
  }
  panic("checkpoint: content block kind out of range");
}

std::expected<Measurement, Error> measurePayload(const StreamState& s, const Limits& limits) {
  const auto corrupt = std::unexpected(Error::Corrupt);
  const auto limit = std::unexpected(Error::ResourceLimit);

  // 1-2: identity and terminal.
  if (s.checkpointGeneration == 0 || s.modelName.empty() || !text::isValidUtf8(s.modelName) ||
      !isLowerHexId(s.logicalSessionId)) {
    return corrupt;
  }
  if (auto ok = TerminalKind::check(s.terminal.kind, s.terminal.id, s.lastRunId, s.lastCompactId); !ok) {
    return corrupt;
  }
  // 3-4: model name and summary.
  if (s.modelName.size() > limits.maxTextBytes) return limit;
  const ConversationView& conv = s.conversation;
  Measurement m;
  m.modelNameBytes = s.modelName.size();
  m.summaryPresent = conv.summaryPresent ? 1 : 0;
  if (conv.summaryPresent) {
    if (!text::isValidUtf8(conv.summary)) return corrupt;
    if (conv.summary.size() > limits.maxTextBytes) return limit;
    m.summaryBytes = conv.summary.size();
  }
  // 5-6: sections.
  for (std::uint64_t bytes : {s.skillSectionBytes, s.permissionSectionBytes, s.mcpSectionBytes,
                              s.profileSectionBytes, s.goalSectionBytes}) {
    if (bytes > limits.maxSectionBytes) return limit;
  }
  if (s.goalSectionBytes >= kGoalSectionLimit) return limit;
  m.skillSectionBytes = s.skillSectionBytes;
  m.permissionSectionBytes = s.permissionSectionBytes;
  m.mcpSectionBytes = s.mcpSectionBytes;
  m.profileSectionBytes = s.profileSectionBytes;
  m.goalSectionBytes = s.goalSectionBytes;

  // 7-8: the message records.
  const std::size_t first = conv.firstRecorded();
  const std::uint64_t count = conv.messages.size() - first;
  std::uint64_t records = count;
  if (!add(records, m.summaryPresent) || records > limits.maxMessages) return limit;
  std::uint64_t messageBytes = 0;
  for (std::size_t i = first; i < conv.messages.size(); ++i) {
    const conversation::Message& message = conv.messages[i];
    if (message.blocks.size() > limits.maxBlocksPerMessage) return limit;
    std::uint64_t size = kMessageRecordBaseBytes;
    for (const content::Block& block : message.blocks) {
      const BlockTexts texts = blockTexts(block);
      for (std::size_t t = 0; t < texts.count; ++t) {
        if (!text::isValidUtf8(texts.texts[t])) return corrupt;
      }
      if (!add(size, 1)) return limit;
      for (std::size_t t = 0; t < texts.count; ++t) {
        if (texts.texts[t].size() > limits.maxTextBytes) return limit;
        if (!add(size, 8) || !add(size, texts.texts[t].size())) return limit;
      }
      if (block.kind() == content::BlockKind::tool_result && !add(size, 1)) return limit;
    }
    if (!add(messageBytes, size)) return limit;
  }
  // 9-10: totals.
  if (messageBytes > limits.maxSectionBytes) return limit;
  std::uint64_t total = kHeaderBytes + kDigestBytes;
  for (std::uint64_t part : {m.modelNameBytes, m.summaryBytes, m.skillSectionBytes, m.permissionSectionBytes,
                             m.mcpSectionBytes, m.profileSectionBytes, m.goalSectionBytes, messageBytes}) {
    if (!add(total, part)) return limit;
  }
  if (total > limits.maxStreamBytes || total > kGiB) return limit;
  m.streamBytes = total;
  m.messageBytes = messageBytes;
  m.messageCount = count;
  return m;
}

std::uint32_t partCount(const Measurement& m) noexcept {
  if (m.goalSectionBytes != 0) return 10;
  if (m.profileSectionBytes != 0) return 9;
  return 8;
}

StreamHeader StreamHeader::of(const StreamState& s, const Measurement& m) {
  if (s.logicalSessionId.size() != kLogicalSessionIdBytes) panic("checkpoint header: session id is not 24 bytes");
  StreamHeader h;
  h.partCount = checkpoint::partCount(m);
  h.summaryPresent = m.summaryPresent;
  h.sectionCount = h.partCount - 2;
  h.checkpointGeneration = s.checkpointGeneration;
  h.lastRunId = s.lastRunId;
  h.lastCompactId = s.lastCompactId;
  h.terminalId = s.terminal.id;
  h.streamBytes = m.streamBytes;
  h.messageBytes = m.messageBytes;
  h.messageCount = m.messageCount;
  h.modelNameBytes = m.modelNameBytes;
  h.summaryBytes = m.summaryBytes;
  h.skillSectionBytes = m.skillSectionBytes;
  h.permissionSectionBytes = m.permissionSectionBytes;
  h.mcpSectionBytes = m.mcpSectionBytes;
  std::memcpy(h.logicalSessionId.data(), s.logicalSessionId.data(), kLogicalSessionIdBytes);
  h.terminalKind = s.terminal.kind;
  h.goalSectionBytes = static_cast<std::uint32_t>(m.goalSectionBytes);  // measured below 4 GiB
  h.policyGeneration = s.policyGeneration;
  h.catalogGeneration = s.catalogGeneration;
  h.profileSectionBytes = m.profileSectionBytes;
  return h;
}

std::array<std::uint8_t, kHeaderBytes> StreamHeader::encode() const noexcept {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  putU32(&h[16], formatVersion);
  putU32(&h[20], partCount);
  putU32(&h[24], summaryPresent);
  putU32(&h[28], sectionCount);
  putU64(&h[32], checkpointGeneration);
  putU64(&h[40], lastRunId);
  putU64(&h[48], lastCompactId);
  putU64(&h[56], terminalId);
  putU64(&h[64], streamBytes);
  putU64(&h[72], messageBytes);
  putU64(&h[80], messageCount);
  putU64(&h[88], reserved);
  putU64(&h[96], modelNameBytes);
  putU64(&h[104], summaryBytes);
  putU64(&h[112], skillSectionBytes);
  putU64(&h[120], permissionSectionBytes);
  putU64(&h[128], mcpSectionBytes);
  std::memcpy(&h[136], logicalSessionId.data(), kLogicalSessionIdBytes);
  putU32(&h[160], terminalKind);
  putU32(&h[164], goalSectionBytes);
  putU64(&h[168], policyGeneration);
  putU64(&h[176], catalogGeneration);
  putU64(&h[184], profileSectionBytes);
  return h;
}

bool hasMagic(const std::array<std::uint8_t, kHeaderBytes>& h) noexcept {
  std::array<std::uint8_t, 16> magic{};
  std::memcpy(magic.data(), kMagic.data(), kMagic.size());
  return std::memcmp(h.data(), magic.data(), magic.size()) == 0;
}

StreamHeader StreamHeader::decode(const std::array<std::uint8_t, kHeaderBytes>& h) noexcept {
  StreamHeader r;
  r.formatVersion = getU32(&h[16]);
  r.partCount = getU32(&h[20]);
  r.summaryPresent = getU32(&h[24]);
  r.sectionCount = getU32(&h[28]);
  r.checkpointGeneration = getU64(&h[32]);
  r.lastRunId = getU64(&h[40]);
  r.lastCompactId = getU64(&h[48]);
  r.terminalId = getU64(&h[56]);
  r.streamBytes = getU64(&h[64]);
  r.messageBytes = getU64(&h[72]);
  r.messageCount = getU64(&h[80]);
  r.reserved = getU64(&h[88]);
  r.modelNameBytes = getU64(&h[96]);
  r.summaryBytes = getU64(&h[104]);
  r.skillSectionBytes = getU64(&h[112]);
  r.permissionSectionBytes = getU64(&h[120]);
  r.mcpSectionBytes = getU64(&h[128]);
  std::memcpy(r.logicalSessionId.data(), &h[136], kLogicalSessionIdBytes);
  r.terminalKind = getU32(&h[160]);
  r.goalSectionBytes = getU32(&h[164]);
  r.policyGeneration = getU64(&h[168]);
  r.catalogGeneration = getU64(&h[176]);
  r.profileSectionBytes = getU64(&h[184]);
  return r;
}

}  // namespace varnell::checkpoint
