#include "engine/mcp/session_selection.hpp"

#include <algorithm>

#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::mcp {
namespace {

std::string_view bytesOf(const SelectionDigest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::expected<SelectionDigest, Error> SessionSelection::computeFingerprint(
    std::span<const FingerprintEntry> tools) {
  if (tools.size() > kMaxSelectedTools) panic("MCP selection fingerprint over more than 1024 tools");
  // A fixed scratch area: the digests of at most 1024 tools.
  std::array<SelectionDigest, kMaxSelectedTools> digests;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    auto hasher = varnell::tools::Sha256::create();
    if (!hasher) return std::unexpected(hasher.error());
    hasher->update(bytesOf(tools[i].serverBindingIdentity));
    hasher->update(tools[i].modelName);
    hasher->update(bytesOf(tools[i].schemaFingerprint));
    digests[i] = hasher->finish();
  }
  std::sort(digests.begin(), digests.begin() + static_cast<std::ptrdiff_t>(tools.size()));

  auto hasher = varnell::tools::Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  std::array<char, 32> label{};
  std::copy(kSelectionFingerprintLabel.begin(), kSelectionFingerprintLabel.end(), label.begin());
  hasher->update(std::string_view(label.data(), label.size()));
  for (std::size_t i = 0; i < tools.size(); ++i) hasher->update(bytesOf(digests[i]));
  return hasher->finish();
}

}  // namespace varnell::mcp
