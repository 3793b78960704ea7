// What a restore could not carry over: one issue per Skill, permission grant
// or MCP binding the restored session lost, with the identities that name
// it. The restore report and the session description print them the same
// way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnell::json {
class JsonOut;
}

namespace varnell::checkpoint {

using IssueDigest = std::array<std::uint8_t, 32>;

enum class IssueKind : std::uint8_t { skill = 0, permission = 1, mcp = 2 };
enum class IssueReason : std::uint8_t {
  unavailable = 0,
  identityChanged = 1,
  schemaChanged = 2,
  policyChanged = 3,
  authorityNarrowed = 4,
};

// Fields that do not apply are all 0 (or empty) and print as null.
struct RestoreIssue {
  std::string canonicalName;  // tool name of a permission or MCP issue
  IssueDigest issueId{};      // given when the session is established
  std::uint8_t kind = 0;      // an IssueKind
  std::uint8_t reason = 0;    // an IssueReason
  std::array<std::uint8_t, 64> skillId{};  // the Skill's lowercase-hex id
  IssueDigest permissionRuleId{};
  IssueDigest serverBindingIdentity{};
  // Permission issues: the grant's tool binding digest; MCP issues: the
  // tool binding digest of name, server and schema.
  IssueDigest authorityBinding{};

  bool operator==(const RestoreIssue&) const = default;
};

// Gives every issue its id: SHA-256 over a fixed label, the session's
// logical id, the checkpoint generation, the issue's position and its
// fields, so the same restore always names its issues the same way.
// OutOfMemory when no digest context can be had.
bool assignIssueIds(std::span<RestoreIssue> issues, std::string_view sessionId, std::uint64_t generation);

// One issue as a JSON object: issue_id, subsystem, reason, skill_id,
// permission_rule_id, server_binding_identity, authority_binding,
// canonical_name, absent values as null. A kind or reason outside its
// table is a broken invariant.
void writeIssue(json::JsonOut& out, const RestoreIssue& issue);

}  // namespace varnell::checkpoint
