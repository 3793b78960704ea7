// A session's MCP selection: the catalog tools a session chose, resolved
// against one generation of the runtime's MCP catalog, and the fingerprint
// that identifies the choice whatever the order of its tools.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::mcp {

using SelectionDigest = std::array<std::uint8_t, 32>;

// At most this many tools in one selection.
inline constexpr std::size_t kMaxSelectedTools = 1024;

// The domain label of the selection fingerprint. Every place that computes
// or checks a selection fingerprint uses this one constant.
inline constexpr std::string_view kSelectionFingerprintLabel = "varnell-r6-mcp-selection";
static_assert(kSelectionFingerprintLabel.size() <= 32);

// Negotiated protocol codes: 0 "2026-07-28", 1 "2025-11-25", 2 "2025-06-18",
// 3 "2025-03-26", 4 "2024-11-05".
struct SelectedTool {
  std::string modelName;  // the tool name as the model sees it
  std::string toolNamespace;
  std::string canonicalName;
  SelectionDigest serverBindingIdentity{};
  SelectionDigest schemaFingerprint{};
  SelectionDigest permissionBinding{};
  std::uint8_t negotiatedProtocol = 0;
};

// What the fingerprint covers of one tool.
struct FingerprintEntry {
  std::string_view modelName;
  SelectionDigest serverBindingIdentity{};
  SelectionDigest schemaFingerprint{};
};

// The identity of one MCP tool: SHA-256 over "varnell-r6-mcp-tool-binding"
// and a NUL byte, the server binding identity, the tool name (u64 length
// and bytes) and the schema fingerprint; a digest of all 0 bytes gets its
// first byte set to 1. OutOfMemory when no digest context can be had.
std::expected<SelectionDigest, Error> toolBindingDigest(std::string_view name,
                                                        const SelectionDigest& serverBindingIdentity,
                                                        const SelectionDigest& schemaFingerprint);

// One generation of the runtime's MCP catalog as sessions bind to it:
// servers by binding identity, each with its tools. Shared, never changed
// once made; a session selection keeps the snapshot it was built from.
struct CatalogTool {
  std::string name;  // as the model calls it
  std::string toolNamespace;
  std::string canonicalName;
  SelectionDigest schemaFingerprint{};
  SelectionDigest permissionBinding{};
  std::uint8_t negotiatedProtocol = 0;
};
struct CatalogServer {
  SelectionDigest bindingIdentity{};
  std::vector<CatalogTool> tools;
};
struct CatalogSnapshot {
  std::uint64_t generation = 0;
  SelectionDigest digest{};
  std::vector<CatalogServer> servers;

  // The tool `name` of the server with that identity; null when either is
  // missing.
  const CatalogTool* find(const SelectionDigest& serverBindingIdentity, std::string_view name) const;
};

// One tool a session asks for.
struct SelectionRequest {
  std::string_view name;
  SelectionDigest serverBindingIdentity{};
  SelectionDigest schemaFingerprint{};
  bool insistOnSchema = false;  // the catalog's tool must still have this schema
};

struct SessionSelection {
  std::uint64_t catalogGeneration = 0;  // never 0 for a valid selection
  SelectionDigest catalogDigest{};      // the catalog snapshot's own digest
  SelectionDigest selectionFingerprint{};
  std::vector<SelectedTool> tools;      // in selection order

  // SHA-256 over the label padded with NUL bytes to 32 bytes, then the tools'
  // digests sorted ascending bytewise; a tool's digest is SHA-256 over its
  // server binding identity, its name bytes and its schema fingerprint (the
  // protocol is not covered). No tools: SHA-256 over the padded label alone.
  // More than 1024 entries is a broken invariant (callers check);
  // OutOfMemory when no digest context can be had.
  static std::expected<SelectionDigest, Error> computeFingerprint(std::span<const FingerprintEntry> tools);

  // The snapshot's tools the requests name, in request order, with the
  // snapshot's generation and digest and the fingerprint over them. A
  // request the snapshot cannot answer (no such server or tool, or another
  // schema where the request insists on its own) is InvalidSelection, except
  // in restore mode, where it is left out; a request repeated is taken once.
  // InvalidSelection for a snapshot of generation 0 or more than 1024 tools.
  static std::expected<SessionSelection, Error> build(std::shared_ptr<const CatalogSnapshot> snapshot,
                                                      std::span<const SelectionRequest> requests, bool restore);

  // The snapshot the selection was built from; null for one made otherwise.
  std::shared_ptr<const CatalogSnapshot> snapshot;
};

}  // namespace varnell::mcp
