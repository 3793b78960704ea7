#include "engine/permissions/rules.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/permissions/mode.hpp"

namespace varnell::permissions::rules {
namespace {

void hashNamedList(tools::Sha256& hasher, std::string_view name, std::span<const std::string> entries) {
  std::vector<std::string_view> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end());  // string_view compares bytes as unsigned chars
  tools::hashLengthPrefixed(hasher, name);
  hasher.updateU64(sorted.size());
  for (std::string_view entry : sorted) tools::hashLengthPrefixed(hasher, entry);
}

bool validEntry(std::string_view text, std::size_t maxBytes) {
  return !text.empty() && text.size() <= maxBytes && text::isValidUtf8(text);
}

}  // namespace

std::expected<Fingerprint, Error> policyFingerprint(const PolicyInput& input) {
  const std::optional<std::uint8_t> code = modeCheckpointCode(input.mode);
  if (!code || input.workingDirectory.empty() || !text::isValidUtf8(input.workingDirectory) ||
      !text::isValidUtf8(input.homeDirectory)) {
    return std::unexpected(Error::InvalidIdentity);
  }
  const RuleLists none;
  const RuleLists& lists = input.rules ? *input.rules : none;
  if (lists.deny.size() > kMaxPolicyEntries || lists.deny.size() + lists.ask.size() > kMaxPolicyEntries ||
      lists.deny.size() + lists.ask.size() + lists.allow.size() > kMaxPolicyEntries) {
    return std::unexpected(Error::ResourceLimit);
  }
  std::size_t ruleBytes = 0;
  for (std::span<const std::string> list : {lists.deny, lists.ask, lists.allow}) {
    for (const std::string& entry : list) {
      if (!validEntry(entry, kMaxRuleTextBytes)) return std::unexpected(Error::InvalidIdentity);
      ruleBytes += entry.size();
      if (ruleBytes > kMaxRuleBytesTotal) return std::unexpected(Error::ResourceLimit);
    }
  }
  if (input.toolNames.size() > kMaxPolicyEntries) return std::unexpected(Error::ResourceLimit);
  for (const std::string& name : input.toolNames) {
    if (!validEntry(name, kMaxToolNameBytes)) return std::unexpected(Error::InvalidIdentity);
  }

  auto hasher = tools::Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  try {
    hasher->update(kPolicyFingerprintLabel);
    hasher->update(std::string_view("\0", 1));
    const char mode = static_cast<char>(*code);
    hasher->update(std::string_view(&mode, 1));
    tools::hashLengthPrefixed(*hasher, input.workingDirectory);
    tools::hashLengthPrefixed(*hasher, input.homeDirectory);
    const char shell = static_cast<char>(input.shellPolicy & 3u);
    hasher->update(std::string_view(&shell, 1));
    hashNamedList(*hasher, "deny", lists.deny);
    hashNamedList(*hasher, "ask", lists.ask);
    hashNamedList(*hasher, "allow", lists.allow);
    hashNamedList(*hasher, "tools", input.toolNames);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return hasher->finish();
}

Fingerprint ruleDigest(std::uint8_t toolNamespace, std::string_view toolName, const Fingerprint& bindingDigest,
                       std::uint8_t scope, const Fingerprint& targetDigest) {
  auto hasher = tools::Sha256::create();
  if (!hasher) panic("permission rule digest: no SHA-256 context");
  auto bytes = [](const Fingerprint& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); };
  hasher->update(kRuleDigestLabel);
  const char head[2] = {'\0', static_cast<char>(toolNamespace)};
  hasher->update(std::string_view(head, 2));
  tools::hashLengthPrefixed(*hasher, toolName);
  hasher->update(bytes(bindingDigest));
  const char scopeByte = static_cast<char>(scope);
  hasher->update(std::string_view(&scopeByte, 1));
  hasher->update(bytes(targetDigest));
  return hasher->finish();
}

}  // namespace varnell::permissions::rules
