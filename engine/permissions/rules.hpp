// The identity of a session's permission policy: one SHA-256 fingerprint
// over everything that decides what the session's tools may do, so a
// checkpoint or a host answer can tell whether the policy it was made under
// is still the one in force.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::permissions::rules {

using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPolicyFingerprintLabel = "varnell-r6-policy-fingerprint";
inline constexpr std::size_t kMaxPolicyEntries = 1024;
inline constexpr std::size_t kMaxRuleTextBytes = 65536;
inline constexpr std::size_t kMaxRuleBytesTotal = 1048576;
inline constexpr std::size_t kMaxToolNameBytes = 512;

// The host's rule texts, exactly as the host passed them.
struct RuleLists {
  std::span<const std::string> allow;
  std::span<const std::string> ask;
  std::span<const std::string> deny;
};

struct PolicyInput {
  std::uint8_t mode = 0;             // internal mode value
  std::optional<RuleLists> rules;    // none: three empty lists
  std::string_view workingDirectory; // not empty
  std::string_view homeDirectory;    // may be empty
  std::uint8_t shellPolicy = 0;      // two bits: 0 no shell, 1 sandboxed, 2 unsandboxed
  std::span<const std::string> toolNames;  // the session's tools in session order
};

// SHA-256 over the label and a NUL byte, the mode's stored code, the working
// and home directories (each u64 length and bytes), the shell policy byte,
// then the named lists "deny", "ask", "allow" and "tools": each as u64 name
// length, name, u64 entry count and the entries (u64 length and bytes) in
// ascending bytewise order, so the lists' order does not matter.
// InvalidIdentity: a mode without a stored code, an empty or non-UTF-8
// working directory, a non-UTF-8 home directory, a rule text empty, above
// 65536 bytes or not UTF-8, a tool name empty, above 512 bytes or not UTF-8.
// ResourceLimit: more than 1024 rules (counted deny, then with ask, then
// with allow), rule texts above 1 MiB in all, more than 1024 tools.
// OutOfMemory.
std::expected<Fingerprint, Error> policyFingerprint(const PolicyInput& input);

inline constexpr std::string_view kRuleDigestLabel = "varnell-r6-permission-rule";

// The identity of one session grant: SHA-256 over the label and a NUL byte,
// the tool namespace byte, the tool name (u64 length and bytes), the 32-byte
// tool binding digest, the scope byte and the 32-byte target digest. Never
// fails (an unusable digest context is a broken invariant).
Fingerprint ruleDigest(std::uint8_t toolNamespace, std::string_view toolName, const Fingerprint& bindingDigest,
                       std::uint8_t scope, const Fingerprint& targetDigest);

}  // namespace varnell::permissions::rules
