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

std::expected<SelectionDigest, Error> toolBindingDigest(std::string_view name,
                                                        const SelectionDigest& serverBindingIdentity,
                                                        const SelectionDigest& schemaFingerprint) {
  auto hasher = varnell::tools::Sha256::create();
  if (!hasher) return std::unexpected(hasher.error());
  hasher->update(std::string_view("varnell-r6-mcp-tool-binding\0", 28));
  hasher->update(bytesOf(serverBindingIdentity));
  varnell::tools::hashLengthPrefixed(*hasher, name);
  hasher->update(bytesOf(schemaFingerprint));
  SelectionDigest digest = hasher->finish();
  if (std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; })) digest[0] = 1;
  return digest;
}

const CatalogTool* CatalogSnapshot::find(const SelectionDigest& serverBindingIdentity, std::string_view name) const {
  for (const CatalogServer& server : servers) {
    if (server.bindingIdentity != serverBindingIdentity) continue;
    for (const CatalogTool& tool : server.tools) {
      if (tool.name == name) return &tool;
    }
  }
  return nullptr;
}

std::expected<SessionSelection, Error> SessionSelection::build(std::shared_ptr<const CatalogSnapshot> snapshot,
                                                               std::span<const SelectionRequest> requests,
                                                               bool restore) {
  if (snapshot == nullptr || snapshot->generation == 0) return std::unexpected(Error::InvalidSelection);
  SessionSelection selection;
  selection.catalogGeneration = snapshot->generation;
  selection.catalogDigest = snapshot->digest;
  for (const SelectionRequest& request : requests) {
    const CatalogTool* tool = snapshot->find(request.serverBindingIdentity, request.name);
    if (tool == nullptr || (request.insistOnSchema && tool->schemaFingerprint != request.schemaFingerprint)) {
      if (restore) continue;
      return std::unexpected(Error::InvalidSelection);
    }
    const bool repeated = std::any_of(selection.tools.begin(), selection.tools.end(), [&](const SelectedTool& t) {
      return t.serverBindingIdentity == request.serverBindingIdentity && t.modelName == tool->name;
    });
    if (repeated) continue;
    if (selection.tools.size() == kMaxSelectedTools) return std::unexpected(Error::InvalidSelection);
    selection.tools.push_back({tool->name, tool->toolNamespace, tool->canonicalName, request.serverBindingIdentity,
                               tool->schemaFingerprint, tool->permissionBinding, tool->negotiatedProtocol});
  }
  std::vector<FingerprintEntry> entries;
  entries.reserve(selection.tools.size());
  for (const SelectedTool& t : selection.tools) {
    entries.push_back({t.modelName, t.serverBindingIdentity, t.schemaFingerprint});
  }
  auto fingerprint = computeFingerprint(entries);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  selection.selectionFingerprint = *fingerprint;
  selection.snapshot = std::move(snapshot);
  return selection;
}

}  // namespace varnell::mcp
