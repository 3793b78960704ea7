// The session description: what a session currently is (origin, model and
// limits, conversation, Skill catalog, MCP tools, checkpoint budget, restore
// findings, prompt profile and manifest), written as one compact JSON object
// with the schema "varnell.session-description/v1". The UI process decodes
// it, so the member names, their order and their value forms are fixed.
//
// Two halves: SessionDescription is the plain record of everything the JSON
// shows, written by writeSessionDescription without touching any session;
// describeSessionHandle is the describe operation itself, which holds the
// session idle just long enough to fill the record, lets it go, and only then
// writes the JSON. The credential is never read into the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/interface/varnell.h"
#include "engine/run/checkpoint/restore_issues.hpp"

namespace varnell::abi {

class SessionHandle;

inline constexpr std::string_view kSessionDescriptionSchema = "varnell.session-description/v1";
// A description longer than this is refused with ResourceLimit.
inline constexpr std::size_t kMaxDescriptionBytes = 16777216;
// A handle with more authority issues than this is refused with ResourceLimit.
inline constexpr std::size_t kMaxDescribedIssues = 4096;

using Digest32 = std::array<std::uint8_t, 32>;

// One selected MCP tool, in the selection's order.
struct DescribedTool {
  std::string modelName;
  std::string toolNamespace;
  std::string canonicalName;
  Digest32 serverBindingIdentity{};
  Digest32 schemaFingerprint{};
  Digest32 permissionBinding{};        // the tool's connection permission digest
  std::uint8_t negotiatedProtocol = 0;  // 0 "2026-07-28" .. 4 "2024-11-05"
};

// One authority issue a restore recorded, as stored on the handle. A digest
// of 32 zero bytes (a skill id of 64 zero bytes, an empty name) is absent
// and written as null.
using DescribedIssue = checkpoint::RestoreIssue;

// One prompt profile entry; op 0 add, 1 replace, 2 remove.
struct DescribedProfileEntry {
  std::uint8_t op = 0;
  std::string id;
  std::int64_t order = 0;
  std::string text;
  bool interpolate = false;
};

// One section of the installed system prompt.
struct DescribedSection {
  std::string id;
  std::int64_t order = 0;
  bool hostOrigin = false;         // "host" when set, else "kernel"
  std::uint8_t sectionClass = 0;   // 0 locked, 1 replaceable, 2 removable, 3 generated
  Digest32 sha256{};
};

struct DescribedManifest {
  Digest32 sha256{};
  std::vector<DescribedSection> sections;
};

// A server limit learned for the session's endpoint and model; a limit that
// covers the output as well is first reduced by the maximum output tokens.
struct LearnedInputCap {
  std::uint64_t limit = 0;
  bool coversOutput = false;
};

// The sizes derived from the model's window.
struct DescribedLimits {
  std::uint32_t maxInputTokens = 0;
  std::uint32_t perResultBytes = 0;
  std::uint32_t perTurnBytes = 0;

  bool operator==(const DescribedLimits&) const = default;
};

// max_input_tokens: the context window, lowered to the learned cap when there
// is one; per_result_bytes: an eighth of it within [8192, 65536];
// per_turn_bytes: six fifths of it within [16384, 204800].
DescribedLimits describedLimits(std::uint32_t contextWindow, std::uint32_t maxOutputTokens,
                                std::optional<LearnedInputCap> learned) noexcept;

// Everything the description shows, copied out of the session and its handle.
struct SessionDescription {
  std::string sessionId;
  bool restored = false;
  bool poisoned = false;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint8_t permissionMode = 0;  // internal mode: 0, 1, 3, 4, 5, 6 or 7
  std::uint64_t catalogGeneration = 0;
  std::string model;
  DescribedLimits limits;
  std::uint32_t maxTokens = 0;
  bool imageSupported = false;
  std::uint8_t imageSource = 0;  // 0 unknown, 1 model_family, 2 catalog, 3 host

  std::uint64_t messageCount = 0;
  std::uint64_t compactBoundary = 0;

  std::optional<std::string> catalogRevision;  // the bound Skill catalog's revision

  Digest32 selectionFingerprint{};  // all zero without an MCP selection
  std::vector<DescribedTool> tools;

  std::uint64_t hardBytes = 0;
  std::uint64_t softBytes = 0;
  std::uint64_t durableUsageBytes = 0;  // at most hardBytes
  std::uint8_t lastOutcome = 0;         // 0 none, 1 budget_required, 2 budget_exhausted, 3 resource_limit
  std::uint64_t requiredBytes = 0;

  bool degraded = false;
  std::uint32_t invalidatedSkillAuthority = 0;
  std::uint32_t invalidatedPermissionRules = 0;
  std::uint32_t invalidatedMcpBindings = 0;
  std::vector<DescribedIssue> issues;

  std::vector<DescribedProfileEntry> profile;
  std::optional<DescribedManifest> manifest;  // none until a system prompt is installed
};

// The compact JSON of the record, members in their fixed order. A text that
// is not valid UTF-8 is written as an array of its byte values. An enumeration
// value outside its table, or a usage above the hard limit, is a broken
// invariant. Allocation failure throws std::bad_alloc.
std::string writeSessionDescription(const SessionDescription& description);

// The JSON of the record, refused with ResourceLimit when it carries more
// than 4096 issues or comes out longer than 16 MiB.
std::expected<std::string, Error> renderSessionDescription(const SessionDescription& description);

// The describe operation after its argument checks: owning runtime (else 6,
// InvalidSessionState), a runtime use (closing or closed: 7,
// RuntimeUnavailable; a full count: 10, ResourceLimit), the read guard (else
// 3, SessionBusy) and an idle view of the session (running, inspected, a
// cancellation or other host callback in flight, or a background job
// running: 3, SessionBusy; poisoned or being destroyed: 6,
// InvalidSessionState). The record is filled while the session is held;
// view, guard and use are given back before the JSON is written. On success
// out_description holds the JSON (C heap, released with free_bytes); on
// failure it stays empty and out_error (when given) holds the status text,
// ": " and the failure name.
std::uint32_t describeSessionHandle(SessionHandle& handle, BytesV1* out_description,
                                    BytesV1* out_error);

}  // namespace varnell::abi
