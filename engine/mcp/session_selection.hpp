// A session's MCP selection: the catalog tools a session chose, resolved
// against one generation of the runtime's MCP catalog, and the fingerprint
// that identifies the choice whatever the order of its tools.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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
};

}  // namespace varnell::mcp
