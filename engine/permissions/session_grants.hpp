// The session's permission grants: answers the user gave with "allow for
// this session" or "deny for this session", remembered under the policy
// generation they were made in. The approval path adds to the list while
// runs go on, so every reader takes the list's mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

class SessionGrants {
 public:
  static constexpr std::size_t kMaxGrants = 128;

  // An empty list of the given policy generation (1 for a new session).
  explicit SessionGrants(std::uint64_t policyGeneration) noexcept : policyGeneration_(policyGeneration) {}
  // A list taken over whole (a restored one); its checks are the caller's.
  SessionGrants(std::uint64_t policyGeneration, std::vector<Grant> grants)
      : policyGeneration_(policyGeneration), grants_(std::move(grants)) {}
  SessionGrants(const SessionGrants&) = delete;
  SessionGrants& operator=(const SessionGrants&) = delete;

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
