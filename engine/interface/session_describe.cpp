#include "engine/interface/session_describe.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "engine/interface/abi.hpp"
#include "engine/base/conversation.hpp"
#include "engine/base/json_out.hpp"
#include "engine/base/panic.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/base/text.hpp"
#include "engine/prompt/context_caps.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::abi {
namespace {

using json::JsonOut;

// ---- Enumerations ----------------------------------------------------------

std::string_view permissionModeName(std::uint8_t mode) {
  switch (mode) {
    case 0:
    case 6: return "default";
    case 1: return "accept_edits";
    case 3: return "auto";
    case 4: return "dont_ask";
    case 5:
    case 7: return "full_access";
    default: panic("session description: permission mode is not a session mode");
  }
}

std::string_view imageSourceName(std::uint8_t source) {
  switch (source) {
    case 0: return "unknown";
    case 1: return "model_family";
    case 2: return "catalog";
    case 3: return "host";
    default: panic("session description: image input source out of range");
  }
}

std::string_view protocolName(std::uint8_t index) {
  switch (index) {
    case 0: return "2026-07-28";
    case 1: return "2025-11-25";
    case 2: return "2025-06-18";
    case 3: return "2025-03-26";
    case 4: return "2024-11-05";
    default: panic("session description: MCP protocol index out of range");
  }
}

std::string_view outcomeName(std::uint8_t outcome) {
  switch (outcome) {
    case 0: return "none";
    case 1: return "budget_required";
    case 2: return "budget_exhausted";
    case 3: return "resource_limit";
    default: panic("session description: budget outcome out of range");
  }
}

std::string_view profileOpName(std::uint8_t op) {
  switch (op) {
    case 0: return "add";
    case 1: return "replace";
    case 2: return "remove";
    default: panic("session description: profile operation out of range");
  }
}

std::string_view sectionClassName(std::uint8_t sectionClass) {
  switch (sectionClass) {
    case 0: return "locked";
    case 1: return "replaceable";
    case 2: return "removable";
    case 3: return "generated";
    default: panic("session description: section class out of range");
  }
}

void writeTool(JsonOut& j, const DescribedTool& tool) {
  j.beginObject();
  j.key("model_name");
  j.text(tool.modelName);
  j.key("namespace");
  j.text(tool.toolNamespace);
  j.key("canonical_name");
  j.text(tool.canonicalName);
  j.key("server_binding_identity");
  j.hex(tool.serverBindingIdentity);
  j.key("schema_fingerprint");
  j.hex(tool.schemaFingerprint);
  j.key("permission_binding");
  j.hex(tool.permissionBinding);
  j.key("negotiated_protocol");
  j.text(protocolName(tool.negotiatedProtocol));
  j.endObject();
}

void writeProfileEntry(JsonOut& j, const DescribedProfileEntry& entry) {
  j.beginObject();
  j.key("op");
  j.text(profileOpName(entry.op));
  j.key("id");
  j.text(entry.id);
  j.key("order");
  j.signedNumber(entry.order);
  j.key("text");
  j.text(entry.text);
  j.key("interpolate");
  j.boolean(entry.interpolate);
  j.endObject();
}

void writeManifest(JsonOut& j, const DescribedManifest& manifest) {
  j.beginObject();
  j.key("sha256");
  j.hex(manifest.sha256);
  j.key("sections");
  j.beginArray();
  for (const DescribedSection& section : manifest.sections) {
    j.beginObject();
    j.key("id");
    j.text(section.id);
    j.key("order");
    j.signedNumber(section.order);
    j.key("origin");
    j.text(section.hostOrigin ? "host" : "kernel");
    j.key("class");
    j.text(sectionClassName(section.sectionClass));
    j.key("sha256");
    j.hex(section.sha256);
    j.endObject();
  }
  j.endArray();
  j.endObject();
}

// ---- Reading the session -------------------------------------------------------

// The session's authority as its handle holds it: the MCP selection, the
// bound Skill catalog and what a restore recorded. No installed prompt
// manifest is kept yet.
void addAuthority(const SessionHandle& handle, SessionDescription& d) {
  const SessionHandle::RestoreRecord& record = handle.restoreRecord();
  d.restored = record.restored;
  const skills::SessionSkillBinding& binding = handle.skillBinding();
  if (binding.bound && binding.catalog != nullptr) {
    d.catalogRevision = binding.catalog->revision;
  } else {
    d.catalogRevision.reset();
  }
  d.selectionFingerprint = {};
  d.tools.clear();
  if (const mcp::SessionSelection* selection = handle.mcpSelection()) {
    d.selectionFingerprint = selection->selectionFingerprint;
    for (const mcp::SelectedTool& t : selection->tools) {
      d.tools.push_back({t.modelName, t.toolNamespace, t.canonicalName, t.serverBindingIdentity, t.schemaFingerprint,
                         t.permissionBinding, t.negotiatedProtocol});
    }
  }
  d.degraded = record.degraded;
  d.invalidatedSkillAuthority = record.invalidatedSkillAuthority;
  d.invalidatedPermissionRules = record.invalidatedPermissionRules;
  d.invalidatedMcpBindings = record.invalidatedMcpBindings;
  d.issues = record.issues;
  d.manifest.reset();
}

// Host profile operations are numbered from 1 (add, replace, remove).
std::uint8_t profileOpIndex(ProfileOp op) {
  switch (op) {
    case ProfileOp::add: return 0;
    case ProfileOp::replace: return 1;
    case ProfileOp::remove: return 2;
  }
  panic("session description: profile operation out of range");
}

// The model figures, asked of the session's provider for its current model.
void addModelFacts(session::Session& s, SessionDescription& d) {
  provider::ProviderInterface p = s.providerInterface();
  const std::uint32_t window = p.contextWindow != nullptr ? p.contextWindow(p.client) : 0;
  d.maxTokens = p.maxOutputTokens != nullptr ? p.maxOutputTokens(p.client) : 0;
  if (p.modelCapabilities != nullptr) {
    provider::ModelCapabilities caps = p.modelCapabilities(p.client, d.model);
    d.imageSupported = caps.imageInput;
    d.imageSource = caps.source;
  } else if (p.supportsCapability != nullptr) {
    d.imageSupported = p.supportsCapability(p.client, provider::kCapabilityImageInput);
    d.imageSource = d.imageSupported ? 1 : 0;
  }
  std::optional<LearnedInputCap> learned;
  const std::string endpoint = p.baseUrl != nullptr ? p.baseUrl(p.client) : std::string();
  if (auto cap = context_caps::lookupLearnedCap(endpoint, d.model)) {
    learned = LearnedInputCap{cap->limit, cap->kind == context_caps::LimitKind::total};
  }
  d.limits = describedLimits(window, d.maxTokens, learned);
}

// Fills the record while the session is held idle; the view is given back
// when this returns.
std::expected<SessionDescription, Error> collect(SessionHandle& handle) {
  session::Session& s = *handle.session();
  auto view = s.acquireIdleView();
  if (!view) return std::unexpected(view.error());

  SessionDescription d;
  {
    auto lock = s.lockState();
    d.lastCompactId = s.compactionLocked().lastFinishedId;
  }

  d.sessionId = s.identity();
  d.poisoned = handle.isPoisoned();
  d.lastRunId = s.lastRunId();
  d.model = s.model();
  addModelFacts(s, d);

  s.conversation().readState([&](const conversation::Conversation::State& state) {
    d.messageCount = state.messages.size();
    d.compactBoundary = std::min<std::uint64_t>(state.liveStart, state.messages.size());
  });

  const SessionParams& params = s.params();
  d.permissionMode = params.permissionMode;
  const std::span<const ProfileEntry> profile = s.promptProfile().entries();
  d.profile.reserve(profile.size());
  for (const ProfileEntry& entry : profile) {
    d.profile.push_back({profileOpIndex(entry.op), entry.id, entry.order, entry.text, entry.interpolate});
  }

  const auto words = s.budgetWords();
  d.hardBytes = words[0];
  d.softBytes = words[1];
  d.durableUsageBytes = handle.checkpointSize();
  const session::Session::BudgetStatus budget = s.budgetStatus();
  if (budget.state > 3) panic("session description: budget outcome out of range");
  d.lastOutcome = static_cast<std::uint8_t>(budget.state);
  d.requiredBytes = budget.requiredBytes;

  d.checkpointGeneration = handle.checkpointGeneration();
  d.policyGeneration = handle.policyGeneration();
  d.catalogGeneration = handle.catalogGeneration();
  addAuthority(handle, d);
  return d;
}

std::uint32_t statusOfViewError(Error error) noexcept {
  switch (error) {
    case Error::SessionBusy: return code(Status::Busy);
    case Error::OutOfMemory: return code(Status::OutOfMemory);
    case Error::ResourceLimit: return code(Status::ResourceLimit);
    default: return code(Status::InvalidState);
  }
}

}  // namespace

DescribedLimits describedLimits(std::uint32_t contextWindow, std::uint32_t maxOutputTokens,
                                std::optional<LearnedInputCap> learned) noexcept {
  std::uint64_t input = contextWindow;
  if (learned) {
    std::uint64_t cap = learned->limit;
    if (learned->coversOutput) cap = cap > maxOutputTokens ? cap - maxOutputTokens : 0;
    input = std::min(input, cap);
  }
  DescribedLimits limits;
  limits.maxInputTokens = static_cast<std::uint32_t>(input);
  limits.perResultBytes = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(input / 8, 8192, 65536));
  limits.perTurnBytes = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(input * 6 / 5, 16384, 204800));
  return limits;
}

std::string writeSessionDescription(const SessionDescription& d) {
  if (d.durableUsageBytes > d.hardBytes) panic("session description: durable usage above the hard limit");
  std::string out;
  JsonOut j(out);
  j.beginObject();
  j.key("schema");
  j.text(kSessionDescriptionSchema);
  j.key("session_id");
  j.text(d.sessionId);
  j.key("origin");
  j.text(d.restored ? "restored" : "fresh");
  j.key("lifecycle");
  j.text(d.poisoned ? "poisoned" : "idle");
  j.key("registered");
  j.boolean(true);
  j.key("last_run_id");
  j.number(d.lastRunId);
  j.key("last_compact_id");
  j.number(d.lastCompactId);
  j.key("checkpoint_generation");
  j.number(d.checkpointGeneration);
  j.key("policy_generation");
  j.number(d.policyGeneration);
  j.key("permission_mode");
  j.text(permissionModeName(d.permissionMode));
  j.key("catalog_generation");
  j.number(d.catalogGeneration);
  j.key("model");
  j.text(d.model);
  j.key("max_input_tokens");
  j.number(d.limits.maxInputTokens);
  j.key("max_tokens");
  j.number(d.maxTokens);
  j.key("per_result_bytes");
  j.number(d.limits.perResultBytes);
  j.key("per_turn_bytes");
  j.number(d.limits.perTurnBytes);

  j.key("image_input");
  j.beginObject();
  j.key("supported");
  j.boolean(d.imageSupported);
  j.key("source");
  j.text(imageSourceName(d.imageSource));
  j.endObject();

  j.key("conversation");
  j.beginObject();
  j.key("message_count");
  j.number(d.messageCount);
  j.key("compact_boundary");
  j.number(d.compactBoundary);
  j.endObject();

  j.key("skill");
  j.beginObject();
  j.key("catalog_revision");
  if (d.catalogRevision) {
    j.text(*d.catalogRevision);
  } else {
    j.null();
  }
  j.endObject();

  j.key("mcp");
  j.beginObject();
  j.key("selection_fingerprint");
  j.hex(d.selectionFingerprint);
  j.key("tools");
  j.beginArray();
  for (const DescribedTool& tool : d.tools) writeTool(j, tool);
  j.endArray();
  j.endObject();

  j.key("budget");
  j.beginObject();
  j.key("hard_bytes");
  j.number(d.hardBytes);
  j.key("soft_bytes");
  j.number(d.softBytes);
  j.key("durable_usage_bytes");
  j.number(d.durableUsageBytes);
  j.key("available_bytes");
  j.number(d.hardBytes - d.durableUsageBytes);
  j.key("compaction_recommended");
  j.boolean(d.durableUsageBytes >= d.softBytes);
  j.key("last_outcome");
  j.text(outcomeName(d.lastOutcome));
  j.key("required_bytes");
  j.number(d.requiredBytes);
  j.endObject();

  j.key("restore");
  j.beginObject();
  j.key("health");
  j.text(d.degraded ? "degraded" : "complete");
  j.key("invalidated_skill_authority");
  j.number(d.invalidatedSkillAuthority);
  j.key("invalidated_permission_rules");
  j.number(d.invalidatedPermissionRules);
  j.key("invalidated_mcp_bindings");
  j.number(d.invalidatedMcpBindings);
  j.key("issues");
  j.beginArray();
  for (const DescribedIssue& issue : d.issues) checkpoint::writeIssue(j, issue);
  j.endArray();
  j.endObject();

  j.key("prompt");
  j.beginObject();
  j.key("profile");
  j.beginArray();
  for (const DescribedProfileEntry& entry : d.profile) writeProfileEntry(j, entry);
  j.endArray();
  j.key("manifest");
  if (d.manifest) {
    writeManifest(j, *d.manifest);
  } else {
    j.null();
  }
  j.endObject();

  j.endObject();
  return out;
}

std::expected<std::string, Error> renderSessionDescription(const SessionDescription& description) {
  if (description.issues.size() > kMaxDescribedIssues) return std::unexpected(Error::ResourceLimit);
  std::string json = writeSessionDescription(description);
  if (json.size() > kMaxDescriptionBytes) return std::unexpected(Error::ResourceLimit);
  return json;
}

std::uint32_t describeSessionHandle(SessionHandle& handle, BytesV1* out_description, BytesV1* out_error) {
  clearBytes(out_description);
  return guarded(out_error, [&]() -> std::uint32_t {
    runtime::Runtime* owner = handle.owner();
    if (owner == nullptr) {
      return statusMessage(code(Status::InvalidState), Error::InvalidSessionState, out_error);
    }

    std::optional<runtime::RuntimeUse> use;
    {
      auto taken = owner->acquireUse();
      if (!taken) {
        // A closing or closed runtime answers 7 here ("Varnell error: RuntimeUnavailable").
        const Error error = taken.error();
        const Status status = error == Error::ResourceLimit ? Status::ResourceLimit : Status::Internal;
        return statusMessage(code(status), error, out_error);
      }
      use.emplace(std::move(*taken));
    }

    if (!handle.tryEnterGuard(FacadeGuard::read)) {
      return statusMessage(code(Status::Busy), Error::SessionBusy, out_error);
    }
    struct ReadGuard {
      SessionHandle* handle;
      ~ReadGuard() {
        if (handle != nullptr) handle->endReadCall();
      }
    } guard{&handle};

    auto collected = collect(handle);
    // Everything that was taken goes back before the JSON is written.
    guard.handle->endReadCall();
    guard.handle = nullptr;
    use.reset();
    if (!collected) return statusMessage(statusOfViewError(collected.error()), collected.error(), out_error);

    auto json = renderSessionDescription(*collected);
    if (!json) return statusMessage(code(Status::ResourceLimit), json.error(), out_error);
    auto* copy = static_cast<std::uint8_t*>(std::malloc(json->size()));
    if (copy == nullptr) return statusMessage(code(Status::OutOfMemory), Error::OutOfMemory, out_error);
    std::memcpy(copy, json->data(), json->size());
    out_description->ptr = copy;
    out_description->len = json->size();
    return 0;
  });
}

}  // namespace varnell::abi
