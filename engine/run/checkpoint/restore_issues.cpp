#include "engine/run/checkpoint/restore_issues.hpp"

#include <algorithm>

#include "engine/base/json_out.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::checkpoint {
namespace {

constexpr std::string_view kIssueIdLabel{"varnell-r6-restore-issue\0", 25};

std::string_view issueKindName(std::uint8_t kind) {
  switch (kind) {
    case 0: return "skill";
    case 1: return "permission";
    case 2: return "mcp";
    default: panic("restore issue: kind out of range");
  }
}

std::string_view issueReasonName(std::uint8_t reason) {
  switch (reason) {
    case 0: return "unavailable";
    case 1: return "identity_changed";
    case 2: return "schema_changed";
    case 3: return "policy_changed";
    case 4: return "authority_narrowed";
    default: panic("restore issue: reason out of range");
  }
}

template <std::size_t N>
std::string_view bytesOf(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

std::string_view u64Bytes(std::uint64_t value, char (&buffer)[8]) {
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>(value >> (8 * i));
  return {buffer, 8};
}

}  // namespace

bool assignIssueIds(std::span<RestoreIssue> issues, std::string_view sessionId, std::uint64_t generation) {
  char word[8];
  for (std::size_t i = 0; i < issues.size(); ++i) {
    RestoreIssue& issue = issues[i];
    auto hasher = tools::Sha256::create();
    if (!hasher) return false;
    hasher->update(kIssueIdLabel);
    hasher->update(u64Bytes(sessionId.size(), word));
    hasher->update(sessionId);
    hasher->update(u64Bytes(generation, word));
    hasher->update(u64Bytes(i, word));
    const char kindReason[2] = {static_cast<char>(issue.kind), static_cast<char>(issue.reason)};
    hasher->update(std::string_view(kindReason, 2));
    hasher->update(bytesOf(issue.skillId));
    hasher->update(bytesOf(issue.permissionRuleId));
    hasher->update(bytesOf(issue.serverBindingIdentity));
    hasher->update(bytesOf(issue.authorityBinding));
    hasher->update(u64Bytes(issue.canonicalName.size(), word));
    hasher->update(issue.canonicalName);
    issue.issueId = hasher->finish();
  }
  return true;
}

void writeIssue(json::JsonOut& j, const RestoreIssue& issue) {
  j.beginObject();
  j.key("issue_id");
  j.hex(issue.issueId);
  j.key("subsystem");
  j.text(issueKindName(issue.kind));
  j.key("reason");
  j.text(issueReasonName(issue.reason));
  j.key("skill_id");
  if (std::all_of(issue.skillId.begin(), issue.skillId.end(), [](std::uint8_t b) { return b == 0; })) {
    j.null();
  } else {
    j.text(bytesOf(issue.skillId));
  }
  j.key("permission_rule_id");
  j.hexOrNull(issue.permissionRuleId);
  j.key("server_binding_identity");
  j.hexOrNull(issue.serverBindingIdentity);
  j.key("authority_binding");
  j.hexOrNull(issue.authorityBinding);
  j.key("canonical_name");
  if (issue.canonicalName.empty()) {
    j.null();
  } else {
    j.text(issue.canonicalName);
  }
  j.endObject();
}

}  // namespace varnell::checkpoint
