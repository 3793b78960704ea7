// A verified checkpoint's settings taken back: the prompt profile, the
// permission grants, the MCP selection and the Skill binding decoded from
// their sections and bound again to what the runtime and the host offer
// now. Nothing stale is forced on the new session: what no longer matches
// is dropped and recorded as a restore issue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/permissions/rules.hpp"
#include "engine/permissions/session_grants.hpp"
#include "engine/prompt/prompt_profile.hpp"
#include "engine/run/checkpoint/restore_issues.hpp"
#include "engine/run/checkpoint/stream.hpp"
#include "engine/skills/session_binding.hpp"
#include "engine/teams/goal.hpp"

namespace varnell::checkpoint {

// How much of the checkpoint's Skill binding the restored session keeps.
enum class SkillDisposition : std::uint8_t {
  notBound = 0,     // the checkpoint has no Skill binding
  restored = 1,     // same catalog, every Skill enabled again
  narrowed = 2,     // same catalog, the host's policy now leaves some out
  unavailable = 3,  // the host binds no Skill catalog
  changed = 4,      // the host's catalog is not the checkpoint's
};

// The "R6PERM" section decoded: the mode code and policy it was taken under
// and its grants, each checked on its own.
struct DecodedPermissions {
  std::uint8_t modeCode = 0;
  std::uint64_t policyGeneration = 0;
  Digest policyFingerprint{};
  std::vector<permissions::Grant> grants;
};

// Corrupt for a layout, entry, acceptance, identity or duplicate fault;
// ResourceLimit above 128 grants. `isCoreTool` names the core builtin tools.
std::expected<DecodedPermissions, Error> decodePermissionSection(std::string_view bytes,
                                                                 const std::function<bool(std::string_view)>& isCoreTool);

// One "MCPSEL" entry.
struct DecodedMcpEntry {
  std::string name;
  Digest serverBindingIdentity{};
  Digest schemaFingerprint{};
  std::uint8_t protocol = 0;
};
struct DecodedMcpSelection {
  std::uint64_t catalogGeneration = 0;
  std::vector<DecodedMcpEntry> entries;
};

// An empty section is no selection (nullopt). Corrupt for a layout or entry
// fault, protocol codes 3 and 4, a repeated entry or a fingerprint that
// differs from the one recomputed; ResourceLimit for a name length that
// overflows.
std::expected<std::optional<DecodedMcpSelection>, Error> decodeMcpSection(std::string_view bytes);

// One "R6SKILL" entry: the Skill's id and whether the checkpoint enabled it.
struct DecodedSkillEntry {
  std::string skillId;
  bool enabled = false;
};
struct DecodedSkills {
  std::string catalogRevision;
  std::vector<DecodedSkillEntry> entries;
};

// An empty section is no binding (nullopt). Corrupt for a layout fault, an
// id or revision that is not 64 lowercase hexadecimal characters, a policy
// byte above 1 or a repeated id; ResourceLimit above 1024 Skills.
std::expected<std::optional<DecodedSkills>, Error> decodeSkillSection(std::string_view bytes);

// The goal slot of an "R23GOAL" section (empty: no goal). Corrupt for a
// wrong size, tag, status, budget flag, reserved word, id that is not 24
// lowercase hexadecimal characters, objective that is not UTF-8, or a
// budget without its flag.
std::expected<goal::Goal, Error> decodeGoalSection(std::string_view bytes);

// One MCP tool the host asks the restored session to have.
struct McpRequest {
  std::string name;
  Digest serverBindingIdentity{};
};

// What the host's restore configuration says now.
struct RestoreParameters {
  // The permission policy in force now (mode, rules, directories, shell,
  // tools); its fingerprint decides whether the checkpoint's grants still
  // apply.
  permissions::rules::PolicyInput policy;
  std::span<const std::string> allowedTools;
  std::span<const McpRequest> mcpRequests;
  // The restored session's durable budget: a stream declaring more is
  // refused (ResourceLimit) before its body is read; 0 sets no bound.
  std::uint64_t budgetHardBytes = 0;
};

// What the runtime offers a restore now.
struct RestoreOffer {
  // The runtime's current MCP catalog snapshot; null when it has none.
  std::shared_ptr<const mcp::CatalogSnapshot> mcpCatalog;
  std::function<bool(std::string_view)> isCoreTool;
  // The binding digest of the runtime's host tool of that name.
  std::function<std::optional<permissions::GrantDigest>(std::string_view)> hostBindingDigest;
};

// Everything the re-binding produces for the new session.
struct Rebound {
  prompt::Profile profile;
  std::uint8_t permissionModeCode = 0;  // the checkpoint's
  Digest policyFingerprint{};           // the one in force now
  std::uint64_t policyGeneration = 0;
  std::unique_ptr<permissions::SessionGrants> grants;
  std::optional<mcp::SessionSelection> mcpSelection;
  std::uint32_t mcpLeftOut = 0;  // entries the host did not ask for, or all without a catalog
  skills::SessionSkillBinding skillBinding;  // not bound: none
  std::uint32_t checkpointEnabled = 0;
  std::uint32_t restoredEnabled = 0;
  std::uint32_t invalidatedSkills = 0;
  SkillDisposition disposition = SkillDisposition::notBound;
  std::uint32_t restoredRules = 0;
  std::uint32_t invalidatedRules = 0;
  std::uint32_t restoredBindings = 0;
  std::uint32_t invalidatedBindings = 0;  // MCP entries the rebuilt selection lacks
  std::vector<RestoreIssue> issues;       // Skill, then permission, then MCP issues
};

// The sections as a verified stream gave them.
struct RawSections {
  std::string_view profile;
  std::string_view permission;
  std::string_view mcp;
  std::string_view skill;
};

// Decodes and re-binds, in this order: prompt profile, permission grants,
// MCP selection (with its generation), policy comparison and grants, Skill
// binding, issues. The header's generations must equal the sections'
// (PermissionStateUnsupported, McpStateUnsupported). `skillInput` is taken
// over at the Skill step (it is left alone on an earlier failure): InvalidState
// when it is bound without a catalog or to another catalog than its policy.
std::expected<Rebound, Error> rebindRestoredState(const RawSections& sections, std::uint64_t headerPolicyGeneration,
                                                  std::uint64_t headerCatalogGeneration,
                                                  const RestoreParameters& params, const RestoreOffer& offer,
                                                  skills::SessionSkillBinding& skillInput);

}  // namespace varnell::checkpoint
