// The session's permission grants: answers the user gave with "allow for
// this session" or "deny for this session", remembered under the policy
// generation they were made in. The approval path adds to the list while
// runs go on, so every reader takes the list's mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::permissions {

using GrantDigest = std::array<std::uint8_t, 32>;

enum class GrantDecision : std::uint8_t { deny = 0, allow = 1 };
enum class ToolNamespace : std::uint8_t { builtin = 0, host = 1, mcp = 2 };
enum class GrantScope : std::uint8_t { exactArguments = 0, fileTarget = 1 };

struct Grant {
  std::string toolName;  // 1 to 512 bytes of printable UTF-8
  GrantDecision decision = GrantDecision::allow;
  ToolNamespace toolNamespace = ToolNamespace::builtin;
  GrantScope scope = GrantScope::exactArguments;
  GrantDigest toolBindingDigest{};  // all 0 for builtin tools
  GrantDigest targetDigest{};
  GrantDigest ruleIdDigest{};  // with the decision, the list's duplicate key
  std::uint64_t policyGeneration = 0;  // current when the grant was made
};

// InvalidIdentity unless the name is 1 to 512 bytes of UTF-8 without bytes
// below 0x20 or 0x7F, and the tool binding digest is all 0 for a builtin
// grant and not all 0 for a host or MCP grant.
std::expected<void, Error> validateEntry(const Grant& grant);

// A builtin grant for Write or Edit: the only tools a file-target grant
// may name.
bool isWriteOrEditTool(const Grant& grant) noexcept;

// What a restored grant is checked against: the session's allowed tool
// names, the binding digest of the runtime's host tool of a name (none when
// the runtime has no such tool) and the tool binding digests of the
// session's MCP selection.
struct RestoredGrantContext {
  std::span<const std::string> allowedTools;
  std::function<std::optional<GrantDigest>(std::string_view name)> hostBindingDigest;
  std::span<const GrantDigest> mcpBindingDigests;
};

// Whether a host or MCP grant still binds: a host grant when its tool is
// allowed and the runtime's tool of that name has the grant's binding
// digest; an MCP grant when a selected tool has it. Builtin grants: false.
bool checkRestoredGrant(const RestoredGrantContext& context, const Grant& grant);

class SessionGrants {
 public:
  static constexpr std::size_t kMaxGrants = 128;
  // The answers that make a grant.
  static constexpr std::uint8_t kDenySession = 1;
  static constexpr std::uint8_t kAllowSession = 3;

  // An empty list of the given policy generation (1 for a new session).
  explicit SessionGrants(std::uint64_t policyGeneration) noexcept : policyGeneration_(policyGeneration) {}
  // A list taken over whole (a restored one); its checks are the caller's.
  SessionGrants(std::uint64_t policyGeneration, std::vector<Grant> grants)
      : policyGeneration_(policyGeneration), grants_(std::move(grants)) {}
  SessionGrants(const SessionGrants&) = delete;
  SessionGrants& operator=(const SessionGrants&) = delete;

  // Adds a grant under the list's mutex, its decision from the response
  // (deny_session or allow_session). A grant with the same decision and
  // rule id digest already present: nothing to do. InvalidIdentity for
  // another response, an entry validateEntry refuses, a file-target grant
  // that is not Write or Edit, or a generation other than the list's;
  // ResourceLimit at 128 grants.
  std::expected<void, Error> add(std::uint8_t response, Grant grant, std::uint64_t policyGeneration);

  // Reads the list under its mutex: reader(policy generation, grants).
  template <typename Reader>
  decltype(auto) read(Reader&& reader) const {
    std::lock_guard lock(mutex_);
    return std::forward<Reader>(reader)(policyGeneration_, static_cast<const std::vector<Grant>&>(grants_));
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t policyGeneration_;
  std::vector<Grant> grants_;
};

}  // namespace varnell::permissions
