#include "engine/run/checkpoint/rebind.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/base/text.hpp"
#include "engine/permissions/mode.hpp"
#include "engine/run/checkpoint/sections.hpp"

namespace varnell::checkpoint {
namespace {

// Little-endian reads at fixed offsets of a section the caller has sized.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) noexcept : bytes_(bytes) {}
  std::size_t size() const noexcept { return bytes_.size(); }
  std::uint8_t u8(std::size_t at) const noexcept { return static_cast<std::uint8_t>(bytes_[at]); }
  std::uint64_t le(std::size_t at, std::size_t width) const noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{u8(at + i)} << (8 * i);
    return value;
  }
  std::uint16_t u16(std::size_t at) const noexcept { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) const noexcept { return static_cast<std::uint32_t>(le(at, 4)); }
  std::uint64_t u64(std::size_t at) const noexcept { return le(at, 8); }
  Digest digest(std::size_t at) const noexcept {
    Digest d{};
    std::memcpy(d.data(), bytes_.data() + at, d.size());
    return d;
  }
  std::string_view view(std::size_t at, std::size_t n) const noexcept { return bytes_.substr(at, n); }
  bool zero(std::size_t at, std::size_t n) const noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes_[at + i] != '\0') return false;
    }
    return true;
  }
  bool tagIs(std::string_view tag) const noexcept {
    char padded[8] = {};
    std::memcpy(padded, tag.data(), tag.size());
    return bytes_.size() >= 8 && std::memcmp(bytes_.data(), padded, 8) == 0;
  }

 private:
  std::string_view bytes_;
};

bool allZero(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t saturating32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// ---- Sections ---------------------------------------------------------------

constexpr std::size_t kGrantNameMax = 512;

std::expected<void, Error> checkGrant(const permissions::Grant& grant,
                                      const std::function<bool(std::string_view)>& isCoreTool) {
  const auto corrupt = std::unexpected(Error::Corrupt);
  if (!permissions::validateEntry(grant)) return corrupt;
  using permissions::GrantScope;
  using permissions::ToolNamespace;
  if (grant.scope == GrantScope::exactArguments) {
    // Builtin grants name a core tool; host grants are never made with
    // exact arguments; MCP grants are.
    if (grant.toolNamespace == ToolNamespace::builtin && !(isCoreTool && isCoreTool(grant.toolName))) return corrupt;
    if (grant.toolNamespace == ToolNamespace::host) return corrupt;
  } else if (!permissions::isWriteOrEditTool(grant)) {
    return corrupt;
  }
  const Digest rule = permissions::rules::ruleDigest(static_cast<std::uint8_t>(grant.toolNamespace), grant.toolName,
                                                     grant.toolBindingDigest, static_cast<std::uint8_t>(grant.scope),
                                                     grant.targetDigest);
  if (rule != grant.ruleIdDigest) return corrupt;
  return {};
}

// ---- Re-binding ---------------------------------------------------------------

void skillIssue(std::vector<RestoreIssue>& issues, std::string_view skillId, IssueReason reason) {
  RestoreIssue issue;
  issue.kind = static_cast<std::uint8_t>(IssueKind::skill);
  issue.reason = static_cast<std::uint8_t>(reason);
  std::memcpy(issue.skillId.data(), skillId.data(), std::min(skillId.size(), issue.skillId.size()));
  issues.push_back(std::move(issue));
}

std::expected<void, Error> rebindSkills(const std::optional<DecodedSkills>& decoded,
                                        skills::SessionSkillBinding& input, Rebound& out) {
  // The input is the reader's from here on.
  skills::SessionSkillBinding binding = std::move(input);
  input = skills::SessionSkillBinding{};
  if (binding.bound && binding.catalog == nullptr) return std::unexpected(Error::InvalidState);
  if (decoded && binding.bound &&
      (binding.policy.catalog != binding.catalog.get() ||
       binding.policy.values.size() != binding.catalog->entries.size())) {
    return std::unexpected(Error::InvalidState);
  }
  if (!decoded) {
    out.disposition = SkillDisposition::notBound;
    return {};  // a bound input is released with `binding`
  }
  std::vector<std::size_t> enabled;
  for (std::size_t i = 0; i < decoded->entries.size(); ++i) {
    if (decoded->entries[i].enabled) enabled.push_back(i);
  }
  out.checkpointEnabled = saturating32(enabled.size());
  auto dropAll = [&](SkillDisposition disposition, IssueReason reason) {
    out.disposition = disposition;
    out.restoredEnabled = 0;
    out.invalidatedSkills = out.checkpointEnabled;
    for (std::size_t i : enabled) skillIssue(out.issues, decoded->entries[i].skillId, reason);
  };
  if (!binding.bound) {
    dropAll(SkillDisposition::unavailable, IssueReason::unavailable);
    return {};
  }
  const skills::Catalog& catalog = *binding.catalog;
  bool same = catalog.revision == decoded->catalogRevision && catalog.entries.size() == decoded->entries.size();
  for (std::size_t i = 0; same && i < decoded->entries.size(); ++i) {
    same = catalog.entries[i].skillId == decoded->entries[i].skillId;
  }
  if (!same) {
    dropAll(SkillDisposition::changed, IssueReason::identityChanged);
    return {};
  }
  // Enabled now only where both the host's policy and the checkpoint enable it.
  std::vector<std::uint8_t> values(decoded->entries.size(), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = binding.policy.values[i] == 1 && decoded->entries[i].enabled ? 1 : 0;
  }
  for (std::size_t i : enabled) {
    if (values[i] == 1) {
      ++out.restoredEnabled;
    } else {
      ++out.invalidatedSkills;
      skillIssue(out.issues, decoded->entries[i].skillId, IssueReason::authorityNarrowed);
    }
  }
  out.disposition = out.invalidatedSkills == 0 ? SkillDisposition::restored : SkillDisposition::narrowed;
  binding.policy.values = std::move(values);
  out.skillBinding = std::move(binding);
  return {};
}

}  // namespace

std::expected<DecodedPermissions, Error> decodePermissionSection(std::string_view section,
                                                                 const std::function<bool(std::string_view)>& isCoreTool) {
  const auto corrupt = std::unexpected(Error::Corrupt);
  const Bytes b(section);
  if (b.size() < kPermissionSectionBaseBytes || !b.tagIs("R6PERM") || b.u16(8) != 1 || b.u8(11) != 0 ||
      !b.zero(56, 40)) {
    return corrupt;
  }
  DecodedPermissions out;
  out.modeCode = b.u8(10);
  if (out.modeCode == 2 || out.modeCode > 5) return corrupt;
  const std::uint32_t count = b.u32(12);
  if (count > permissions::SessionGrants::kMaxGrants) return std::unexpected(Error::ResourceLimit);
  out.policyGeneration = b.u64(16);
  if (out.policyGeneration == 0) return corrupt;
  out.policyFingerprint = b.digest(24);
  out.grants.reserve(count);
  std::size_t at = kPermissionSectionBaseBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - at < kGrantEntryBaseBytes) return corrupt;
    if (b.u8(at + 3) != 0 || !b.zero(at + 104, 8) || b.u8(at) > 1 || b.u8(at + 1) > 2 || b.u8(at + 2) > 1) {
      return corrupt;
    }
    const std::uint32_t nameBytes = b.u32(at + 4);
    if (nameBytes == 0 || nameBytes > kGrantNameMax || b.size() - at - kGrantEntryBaseBytes < nameBytes) return corrupt;
    permissions::Grant grant;
    grant.decision = static_cast<permissions::GrantDecision>(b.u8(at));
    grant.toolNamespace = static_cast<permissions::ToolNamespace>(b.u8(at + 1));
    grant.scope = static_cast<permissions::GrantScope>(b.u8(at + 2));
    grant.toolBindingDigest = b.digest(at + 8);
    grant.targetDigest = b.digest(at + 40);
    grant.ruleIdDigest = b.digest(at + 72);
    grant.toolName = std::string(b.view(at + kGrantEntryBaseBytes, nameBytes));
    grant.policyGeneration = out.policyGeneration;
    if (auto ok = checkGrant(grant, isCoreTool); !ok) return std::unexpected(ok.error());
    for (const permissions::Grant& earlier : out.grants) {
      if (earlier.decision == grant.decision && earlier.ruleIdDigest == grant.ruleIdDigest) return corrupt;
    }
    out.grants.push_back(std::move(grant));
    at += kGrantEntryBaseBytes + nameBytes;
  }
  if (at != b.size()) return corrupt;
  return out;
}

std::expected<std::optional<DecodedMcpSelection>, Error> decodeMcpSection(std::string_view section) {
  if (section.empty()) return std::optional<DecodedMcpSelection>{};
  const auto corrupt = std::unexpected(Error::Corrupt);
  const Bytes b(section);
  if (b.size() < kMcpSectionBaseBytes || b.size() > kMaxMcpSectionBytes || !b.tagIs("MCPSEL") || !b.zero(8, 8) ||
      !b.zero(92, 4)) {
    return corrupt;
  }
  DecodedMcpSelection out;
  out.catalogGeneration = b.u64(16);
  if (out.catalogGeneration == 0) return corrupt;
  const std::uint32_t count = b.u32(88);
  if (count > mcp::kMaxSelectedTools) return corrupt;
  const Digest stored = b.digest(56);
  out.entries.reserve(count);
  std::size_t at = kMcpSectionBaseBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - at < kMcpToolEntryBaseBytes) return corrupt;
    DecodedMcpEntry entry;
    entry.serverBindingIdentity = b.digest(at);
    entry.schemaFingerprint = b.digest(at + 32);
    entry.protocol = b.u8(at + 68);
    if (entry.protocol > 2 || !b.zero(at + 69, 3)) return corrupt;
    const std::uint32_t nameBytes = b.u32(at + 64);
    if (b.size() - at - kMcpToolEntryBaseBytes < nameBytes) return corrupt;
    entry.name = std::string(b.view(at + kMcpToolEntryBaseBytes, nameBytes));
    if (!checkSectionText(entry.name, kMaxMcpToolNameBytes) || allZero(entry.serverBindingIdentity) ||
        allZero(entry.schemaFingerprint)) {
      return corrupt;
    }
    for (const DecodedMcpEntry& earlier : out.entries) {
      if (earlier.serverBindingIdentity == entry.serverBindingIdentity && earlier.name == entry.name) return corrupt;
    }
    out.entries.push_back(std::move(entry));
    at += kMcpToolEntryBaseBytes + nameBytes;
  }
  if (at != b.size()) return corrupt;
  std::vector<mcp::FingerprintEntry> entries;
  entries.reserve(out.entries.size());
  for (const DecodedMcpEntry& e : out.entries) entries.push_back({e.name, e.serverBindingIdentity, e.schemaFingerprint});
  auto fingerprint = mcp::SessionSelection::computeFingerprint(entries);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != stored) return corrupt;
  return std::optional<DecodedMcpSelection>(std::move(out));
}

std::expected<std::optional<DecodedSkills>, Error> decodeSkillSection(std::string_view section) {
  if (section.empty()) return std::optional<DecodedSkills>{};
  const auto corrupt = std::unexpected(Error::Corrupt);
  const Bytes b(section);
  if (b.size() < kSkillSectionBaseBytes || !b.tagIs("R6SKILL") || b.u16(8) != 1 || !b.zero(10, 2)) return corrupt;
  const std::uint32_t count = b.u32(12);
  if (count > kMaxSectionSkills) return std::unexpected(Error::ResourceLimit);
  DecodedSkills out;
  out.catalogRevision = std::string(b.view(16, 64));
  if (!text::isLowerHex(out.catalogRevision)) return corrupt;
  if (b.size() != kSkillSectionBaseBytes + std::size_t{count} * kSkillEntryBytes) return corrupt;
  out.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kSkillSectionBaseBytes + std::size_t{i} * kSkillEntryBytes;
    DecodedSkillEntry entry{std::string(b.view(at, 64)), b.u8(at + 64) == 1};
    if (!text::isLowerHex(entry.skillId) || b.u8(at + 64) > 1 || !b.zero(at + 65, 7)) return corrupt;
    for (const DecodedSkillEntry& earlier : out.entries) {
      if (earlier.skillId == entry.skillId) return corrupt;
    }
    out.entries.push_back(std::move(entry));
  }
  return std::optional<DecodedSkills>(std::move(out));
}

std::expected<goal::Goal, Error> decodeGoalSection(std::string_view section) {
  goal::Goal g;
  if (section.empty()) return g;
  const auto corrupt = std::unexpected(Error::Corrupt);
  const Bytes b(section);
  if (b.size() < kGoalSectionBaseBytes || !b.tagIs("R23GOAL") || b.u8(8) > 5 || b.u8(9) > 1 || b.u16(10) != 0 ||
      b.size() - kGoalSectionBaseBytes != b.u32(12)) {
    return corrupt;
  }
  const std::string_view id = b.view(16, 24);
  const std::string_view objective = b.view(kGoalSectionBaseBytes, b.size() - kGoalSectionBaseBytes);
  if (!isLowerHexId(id) || !text::isValidUtf8(objective)) return corrupt;
  if (b.u8(9) == 0 && b.u64(40) != 0) return corrupt;
  g.present = true;
  std::memcpy(g.id.data(), id.data(), g.id.size());
  g.objective = std::string(objective);
  g.status = b.u8(8);
  if (b.u8(9) == 1) g.tokenBudget = b.u64(40);
  g.tokensUsed = b.u64(48);
  g.timeUsedMs = b.u64(56);
  g.createdAtMs = static_cast<std::int64_t>(b.u64(64));
  g.updatedAtMs = static_cast<std::int64_t>(b.u64(72));
  return g;
}

std::expected<Rebound, Error> rebindRestoredState(const RawSections& sections, std::uint64_t headerPolicyGeneration,
                                                  std::uint64_t headerCatalogGeneration,
                                                  const RestoreParameters& params, const RestoreOffer& offer,
                                                  skills::SessionSkillBinding& skillInput) {
  try {
    Rebound out;
    // 1. Prompt profile.
    auto profile = prompt::restoreProfileSection(sections.profile);
    if (!profile) return std::unexpected(profile.error());
    out.profile = std::move(*profile);

    // 2. Permission grants, with the header's generation.
    auto permissions = decodePermissionSection(sections.permission, offer.isCoreTool);
    if (!permissions) return std::unexpected(permissions.error());
    if (permissions->policyGeneration != headerPolicyGeneration) {
      return std::unexpected(Error::PermissionStateUnsupported);
    }
    out.permissionModeCode = permissions->modeCode;

    // 3. MCP selection, with the header's generation.
    auto mcpSection = decodeMcpSection(sections.mcp);
    if (!mcpSection) return std::unexpected(mcpSection.error());
    const std::uint64_t sectionGeneration = *mcpSection ? (*mcpSection)->catalogGeneration : 0;
    if (sectionGeneration != headerCatalogGeneration) return std::unexpected(Error::McpStateUnsupported);
    static const std::vector<DecodedMcpEntry> kNoEntries;
    const std::vector<DecodedMcpEntry>& entries = *mcpSection ? (*mcpSection)->entries : kNoEntries;

    // 4. The selection rebuilt against the catalog of now, from the entries
    //    the host still asks for.
    auto requested = [&](const DecodedMcpEntry& e) {
      return std::any_of(params.mcpRequests.begin(), params.mcpRequests.end(), [&](const McpRequest& r) {
        return r.serverBindingIdentity == e.serverBindingIdentity && r.name == e.name;
      });
    };
    std::vector<mcp::SelectionRequest> kept;
    std::size_t leftOut = 0;
    for (const DecodedMcpEntry& e : entries) {
      if (requested(e)) {
        kept.push_back({e.name, e.serverBindingIdentity, e.schemaFingerprint, true});
      } else {
        ++leftOut;
      }
    }
    if (*mcpSection && offer.mcpCatalog != nullptr) {
      auto built = mcp::SessionSelection::build(offer.mcpCatalog, kept, true);
      if (!built) return std::unexpected(built.error());
      out.mcpSelection = std::move(*built);
    } else {
      leftOut = entries.size();
    }
    out.mcpLeftOut = saturating32(leftOut);
    out.restoredBindings = out.mcpSelection ? saturating32(out.mcpSelection->tools.size()) : 0;

    // 5. Permission policy: grants survive only an unchanged policy.
    auto fingerprint = permissions::rules::policyFingerprint(params.policy);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    out.policyFingerprint = *fingerprint;
    const std::optional<std::uint8_t> modeNow = permissions::modeCheckpointCode(params.policy.mode);
    const bool unchanged =
        modeNow && *modeNow == permissions->modeCode && *fingerprint == permissions->policyFingerprint;
    std::vector<bool> keptGrant(permissions->grants.size(), false);
    if (unchanged) {
      out.policyGeneration = permissions->policyGeneration;
      out.grants = std::make_unique<permissions::SessionGrants>(out.policyGeneration);
      std::vector<permissions::GrantDigest> mcpDigests;
      if (out.mcpSelection) {
        for (const mcp::SelectedTool& tool : out.mcpSelection->tools) {
          auto digest = mcp::toolBindingDigest(tool.modelName, tool.serverBindingIdentity, tool.schemaFingerprint);
          if (!digest) return std::unexpected(digest.error());
          mcpDigests.push_back(*digest);
        }
      }
      const permissions::RestoredGrantContext context{params.allowedTools, offer.hostBindingDigest, mcpDigests};
      for (std::size_t i = 0; i < permissions->grants.size(); ++i) {
        const permissions::Grant& grant = permissions->grants[i];
        bool keep = false;
        if (grant.toolNamespace == permissions::ToolNamespace::builtin) {
          keep = offer.isCoreTool && offer.isCoreTool(grant.toolName) &&
                 std::find(params.allowedTools.begin(), params.allowedTools.end(), grant.toolName) !=
                     params.allowedTools.end();
        } else {
          keep = permissions::checkRestoredGrant(context, grant);
        }
        if (!keep) continue;
        const std::uint8_t response = grant.decision == permissions::GrantDecision::allow
                                          ? permissions::SessionGrants::kAllowSession
                                          : permissions::SessionGrants::kDenySession;
        if (auto added = out.grants->add(response, grant, out.policyGeneration); !added) {
          return std::unexpected(added.error());
        }
        keptGrant[i] = true;
        ++out.restoredRules;
      }
    } else {
      if (permissions->policyGeneration == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(Error::ResourceLimit);
      }
      out.policyGeneration = permissions->policyGeneration + 1;
      out.grants = std::make_unique<permissions::SessionGrants>(out.policyGeneration);
    }
    out.invalidatedRules = saturating32(permissions->grants.size() - out.restoredRules);

    // 6. Skill binding; the input is the reader's from here.
    auto skillSection = decodeSkillSection(sections.skill);
    if (!skillSection) return std::unexpected(skillSection.error());
    if (auto ok = rebindSkills(*skillSection, skillInput, out); !ok) return std::unexpected(ok.error());

    // 7. Permission issues.
    for (std::size_t i = 0; i < permissions->grants.size(); ++i) {
      if (keptGrant[i]) continue;
      const permissions::Grant& grant = permissions->grants[i];
      RestoreIssue issue;
      issue.kind = static_cast<std::uint8_t>(IssueKind::permission);
      issue.reason = static_cast<std::uint8_t>(unchanged ? IssueReason::unavailable : IssueReason::policyChanged);
      issue.permissionRuleId = grant.ruleIdDigest;
      issue.authorityBinding = grant.toolBindingDigest;
      issue.canonicalName = grant.toolName;
      out.issues.push_back(std::move(issue));
    }

    // 8. MCP issues: every entry the rebuilt selection lacks.
    const mcp::CatalogSnapshot* snapshot = out.mcpSelection ? out.mcpSelection->snapshot.get() : nullptr;
    for (const DecodedMcpEntry& e : entries) {
      const bool built = out.mcpSelection && std::any_of(out.mcpSelection->tools.begin(), out.mcpSelection->tools.end(),
                                                         [&](const mcp::SelectedTool& t) {
                                                           return t.serverBindingIdentity == e.serverBindingIdentity &&
                                                                  t.modelName == e.name;
                                                         });
      if (built) continue;
      const mcp::CatalogTool* tool = snapshot != nullptr ? snapshot->find(e.serverBindingIdentity, e.name) : nullptr;
      IssueReason reason = IssueReason::unavailable;
      if (!requested(e)) {
        reason = IssueReason::authorityNarrowed;
      } else if (tool != nullptr && tool->schemaFingerprint != e.schemaFingerprint) {
        reason = IssueReason::schemaChanged;
      }
      auto binding = mcp::toolBindingDigest(e.name, e.serverBindingIdentity, e.schemaFingerprint);
      if (!binding) return std::unexpected(binding.error());
      RestoreIssue issue;
      issue.kind = static_cast<std::uint8_t>(IssueKind::mcp);
      issue.reason = static_cast<std::uint8_t>(reason);
      issue.serverBindingIdentity = e.serverBindingIdentity;
      issue.authorityBinding = *binding;
      issue.canonicalName = e.name;
      out.issues.push_back(std::move(issue));
      ++out.invalidatedBindings;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::checkpoint
