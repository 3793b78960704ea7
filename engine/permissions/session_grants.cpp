#include "engine/permissions/session_grants.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace varnell::permissions {
namespace {

bool allZero(const GrantDigest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::expected<void, Error> validateEntry(const Grant& grant) {
  const std::string_view name = grant.toolName;
  const bool nameOk = !name.empty() && name.size() <= 512 && text::isValidUtf8(name) &&
                      std::none_of(name.begin(), name.end(), [](char c) {
                        const auto b = static_cast<unsigned char>(c);
                        return b < 0x20 || b == 0x7f;
                      });
  if (!nameOk) return std::unexpected(Error::InvalidIdentity);
  const bool builtin = grant.toolNamespace == ToolNamespace::builtin;
  if (builtin != allZero(grant.toolBindingDigest)) return std::unexpected(Error::InvalidIdentity);
  return {};
}

bool isWriteOrEditTool(const Grant& grant) noexcept {
  return grant.toolNamespace == ToolNamespace::builtin && (grant.toolName == "Write" || grant.toolName == "Edit");
}

bool checkRestoredGrant(const RestoredGrantContext& context, const Grant& grant) {
  switch (grant.toolNamespace) {
    case ToolNamespace::host: {
      if (std::find(context.allowedTools.begin(), context.allowedTools.end(), grant.toolName) ==
          context.allowedTools.end()) {
        return false;
      }
      if (!context.hostBindingDigest) return false;
      const std::optional<GrantDigest> digest = context.hostBindingDigest(grant.toolName);
      return digest && *digest == grant.toolBindingDigest;
    }
    case ToolNamespace::mcp:
      return std::find(context.mcpBindingDigests.begin(), context.mcpBindingDigests.end(), grant.toolBindingDigest) !=
             context.mcpBindingDigests.end();
    case ToolNamespace::builtin: break;
  }
  return false;
}

std::expected<void, Error> SessionGrants::add(std::uint8_t response, Grant grant, std::uint64_t policyGeneration) {
  if (response != kDenySession && response != kAllowSession) return std::unexpected(Error::InvalidIdentity);
  if (auto ok = validateEntry(grant); !ok) return ok;
  if (grant.scope == GrantScope::fileTarget && !isWriteOrEditTool(grant)) {
    return std::unexpected(Error::InvalidIdentity);
  }
  grant.decision = response == kAllowSession ? GrantDecision::allow : GrantDecision::deny;
  grant.policyGeneration = policyGeneration;
  std::lock_guard lock(mutex_);
  if (policyGeneration != policyGeneration_) return std::unexpected(Error::InvalidIdentity);
  for (const Grant& held : grants_) {
    if (held.decision == grant.decision && held.ruleIdDigest == grant.ruleIdDigest) return {};
  }
  if (grants_.size() >= kMaxGrants) return std::unexpected(Error::ResourceLimit);
  grants_.push_back(std::move(grant));
  return {};
}

}  // namespace varnell::permissions
