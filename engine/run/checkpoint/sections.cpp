#include "engine/run/checkpoint/sections.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/permissions/mode.hpp"

namespace varnell::checkpoint {
namespace {

// Writes into a zero-filled buffer of a size fixed in advance.
class SectionWriter {
 public:
  explicit SectionWriter(std::size_t size) : bytes_(size, '\0') {}

  void tag(std::string_view tag) { raw(tag.data(), tag.size(), 8); }
  void u8(std::uint8_t value) { raw(&value, 1, 1); }
  void u16(std::uint16_t value) { le(value, 2); }
  void u32(std::uint32_t value) { le(value, 4); }
  void u64(std::uint64_t value) { le(value, 8); }
  void zeros(std::size_t n) { advance(n); }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& value) { raw(value.data(), N, N); }
  void text(std::string_view value) { raw(value.data(), value.size(), value.size()); }

  // The buffer, which must be full.
  Section finish() {
    if (position_ != bytes_.size()) panic("checkpoint section: size differs from its layout");
    return std::move(bytes_);
  }

 private:
  void advance(std::size_t n) {
    if (n > bytes_.size() - position_) panic("checkpoint section: write past its size");
    position_ += n;
  }
  void raw(const void* data, std::size_t n, std::size_t width) {
    const std::size_t at = position_;
    advance(width);
    if (n != 0) std::memcpy(bytes_.data() + at, data, n);
  }
  void le(std::uint64_t value, std::size_t width) {
    const std::size_t at = position_;
    advance(width);
    for (std::size_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<char>(value >> (8 * i));
  }

  std::string bytes_;
  std::size_t position_ = 0;
};

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && text::isLowerHex(text);
}

bool add(std::uint64_t& sum, std::uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace

std::expected<void, Error> checkSectionText(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || !text::isValidUtf8(text)) return std::unexpected(Error::InvalidValue);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 && b != '\t' && b != '\n' && b != '\r') return std::unexpected(Error::InvalidValue);
  }
  return {};
}

std::expected<Section, Error> encodeGoalSection(const goal::Goal* goal) {
  if (goal == nullptr || !goal->present) return Section{};
  try {
    SectionWriter w(kGoalSectionBaseBytes + goal->objective.size());
    w.tag("R23GOAL");
    w.u8(goal->status & 7u);
    w.u8(goal->tokenBudget ? 1 : 0);
    w.u16(0);
    w.u32(static_cast<std::uint32_t>(goal->objective.size()));
    w.bytes(goal->id);
    w.u64(goal->tokenBudget.value_or(0));
    w.u64(goal->tokensUsed);
    w.u64(goal->timeUsedMs);
    w.u64(static_cast<std::uint64_t>(goal->createdAtMs));
    w.u64(static_cast<std::uint64_t>(goal->updatedAtMs));
    w.text(goal->objective);
    return w.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<Section, Error> encodeMcpSelectionSection(const mcp::SessionSelection* selection,
                                                        std::uint64_t maxBytes) {
  if (selection == nullptr) return Section{};
  const auto invalid = std::unexpected(Error::InvalidState);
  try {
    if (selection->catalogGeneration == 0 || selection->tools.size() > mcp::kMaxSelectedTools) return invalid;
    std::vector<mcp::FingerprintEntry> entries;
    entries.reserve(selection->tools.size());
    for (const mcp::SelectedTool& tool : selection->tools) {
      entries.push_back({tool.modelName, tool.serverBindingIdentity, tool.schemaFingerprint});
    }
    auto fingerprint = mcp::SessionSelection::computeFingerprint(entries);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    if (*fingerprint != selection->selectionFingerprint) return invalid;

    std::uint64_t size = kMcpSectionBaseBytes;
    for (std::size_t i = 0; i < selection->tools.size(); ++i) {
      const mcp::SelectedTool& tool = selection->tools[i];
      if (!checkSectionText(tool.modelName, kMaxMcpToolNameBytes) || allZero(tool.serverBindingIdentity) ||
          allZero(tool.schemaFingerprint)) {
        return invalid;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const mcp::SelectedTool& earlier = selection->tools[j];
        if (earlier.serverBindingIdentity == tool.serverBindingIdentity && earlier.modelName == tool.modelName) {
          return invalid;
        }
      }
      if (!add(size, kMcpToolEntryBaseBytes) || !add(size, tool.modelName.size()) || size > maxBytes) {
        return std::unexpected(Error::ResourceLimit);
      }
    }

    SectionWriter w(static_cast<std::size_t>(size));
    w.tag("MCPSEL");
    w.u64(0);
    w.u64(selection->catalogGeneration);
    w.bytes(selection->catalogDigest);
    w.bytes(selection->selectionFingerprint);
    w.u32(static_cast<std::uint32_t>(selection->tools.size()));
    w.u32(0);
    for (const mcp::SelectedTool& tool : selection->tools) {
      w.bytes(tool.serverBindingIdentity);
      w.bytes(tool.schemaFingerprint);
      w.u32(static_cast<std::uint32_t>(tool.modelName.size()));
      w.u8(tool.negotiatedProtocol);
      w.zeros(3);
      w.text(tool.modelName);
    }
    return w.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<Section, Error> encodePermissionSection(std::uint8_t mode, const permissions::SessionGrants& grants,
                                                      const std::array<std::uint8_t, 32>& policyFingerprint) {
  const std::optional<std::uint8_t> code = permissions::modeCheckpointCode(mode);
  if (!code) return std::unexpected(Error::Corrupt);
  return grants.read([&](std::uint64_t generation,
                         const std::vector<permissions::Grant>& list) -> std::expected<Section, Error> {
    if (generation == 0 || list.size() > permissions::SessionGrants::kMaxGrants) {
      return std::unexpected(Error::Corrupt);
    }
    std::uint64_t size = kPermissionSectionBaseBytes;
    for (const permissions::Grant& grant : list) {
      if (!add(size, kGrantEntryBaseBytes) || !add(size, grant.toolName.size())) {
        return std::unexpected(Error::ResourceLimit);
      }
    }
    try {
      SectionWriter w(static_cast<std::size_t>(size));
      w.tag("R6PERM");
      w.u16(1);
      w.u8(*code);
      w.u8(0);
      w.u32(static_cast<std::uint32_t>(list.size()));
      w.u64(generation);
      w.bytes(policyFingerprint);
      w.zeros(40);
      for (const permissions::Grant& grant : list) {
        w.u8(grant.decision == permissions::GrantDecision::allow ? 1 : 0);
        w.u8(static_cast<std::uint8_t>(grant.toolNamespace));
        w.u8(static_cast<std::uint8_t>(grant.scope));
        w.u8(0);
        w.u32(static_cast<std::uint32_t>(grant.toolName.size()));
        w.bytes(grant.toolBindingDigest);
        w.bytes(grant.targetDigest);
        w.bytes(grant.ruleIdDigest);
        w.zeros(8);
        w.text(grant.toolName);
      }
      return w.finish();
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  });
}

std::expected<Section, Error> encodeSkillSection(const skills::Catalog* catalog,
                                                 const skills::SessionSkillBinding* binding) {
  if (catalog == nullptr && binding == nullptr) return Section{};
  const auto invalid = std::unexpected(Error::InvalidState);
  if (catalog == nullptr || binding == nullptr) return invalid;
  const std::size_t count = catalog->entries.size();
  if (binding->catalog.get() != catalog || binding->policy.catalog != catalog ||
      binding->policy.values.size() != count) {
    return invalid;
  }
  if (count > kMaxSectionSkills) return std::unexpected(Error::ResourceLimit);
  if (!isLowerHex(catalog->revision, 64)) return invalid;
  try {
    SectionWriter w(kSkillSectionBaseBytes + kSkillEntryBytes * count);
    w.tag("R6SKILL");
    w.u16(1);
    w.u16(0);
    w.u32(static_cast<std::uint32_t>(count));
    w.text(catalog->revision);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& id = catalog->entries[i].skillId;
      if (!isLowerHex(id, 64)) return invalid;
      w.text(id);
      w.u8(binding->policy.values[i]);
      w.zeros(7);
    }
    return w.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::checkpoint
