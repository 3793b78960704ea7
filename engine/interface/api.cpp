// The root table and its seven groups. Each operation runs the call protocol
// and its own argument checks here; operations that the engine does not offer
// yet answer "Varnell error: NotImplemented" after those checks.
#include <cstddef>
#include <cstring>
#include <memory>

#include "engine/interface/abi.hpp"
#include "engine/interface/checkpoint_ops.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/profile_ops.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session_describe.hpp"
#include "engine/interface/session_establish.hpp"
#include "engine/interface/varnell.h"

namespace varnell::abi {
namespace {

std::uint32_t notImplemented(BytesV1* out_error) noexcept {
  return statusMessage(code(Status::Internal), Error::NotImplemented, out_error);
}

template <typename Record>
void clearRecord(Record* out) noexcept {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
}

std::uint32_t required(std::string_view name, BytesV1* out_error) {
  std::string text(name);
  text.append(" is required");
  return fail(Status::InvalidArgument, text, out_error);
}

// Configure and read calls that also take a runtime use.
constexpr CallSpec kConfigureWithUseCall{true, true, FacadeGuard::configure, true};
constexpr CallSpec kReadWithUseCall{true, true, FacadeGuard::read, false};

// ---- RuntimeApi ---------------------------------------------------------



// ---- SessionApi ---------------------------------------------------------







// ---- SessionControlApi --------------------------------------------------

std::uint32_t describeSession(VarnellSessionHandle* handle, BytesV1* out_description,
                              BytesV1* out_error) {
  clearBytes(out_description);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (out_description == nullptr) return required("out_description_json", out_error);
    return describeSessionHandle(*SessionHandle::fromC(handle), out_description, out_error);
  });
}


std::uint32_t setPermissionRules(VarnellSessionHandle* handle, const PermissionRulesV1* rules,
                                 BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    if (rules == nullptr) return fail(Status::InvalidArgument, "permission rules are required", out_error);
    return notImplemented(out_error);
  });
}



std::uint32_t setPromptProfile(VarnellSessionHandle* handle, const PromptProfileV1* profile,
                               BytesV1* out_error) {
  return sessionSetPromptProfile(handle, profile, out_error);
}

std::uint32_t setPermissionMode(VarnellSessionHandle* handle, std::uint32_t, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    return notImplemented(out_error);
  });
}


// ---- SkillApi -----------------------------------------------------------

std::uint32_t querySkillCatalog(VarnellRuntime* handle, const SkillCatalogQueryV1* query,
                                VarnellSkillCatalog** out_catalog, BytesV1* out_descriptor,
                                BytesV1* out_error) {
  if (out_catalog != nullptr) *out_catalog = nullptr;
  clearBytes(out_descriptor);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    auto use = runtime::Runtime::fromC(handle)->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);
    if (query == nullptr) {
      return fail(Status::InvalidArgument, "SkillCatalogQueryV1 is required", out_error);
    }
    if (out_catalog == nullptr) return required("out_catalog", out_error);
    if (out_descriptor == nullptr) return required("out_descriptor_json", out_error);
    return notImplemented(out_error);
  });
}

std::uint32_t releaseSkillCatalog(VarnellSkillCatalog* catalog, BytesV1* out_error) {
  clearBytes(out_error);
  if (catalog == nullptr) return fail(Status::InvalidArgument, "Skill catalog is required", out_error);
  return notImplemented(out_error);
}

std::uint32_t bindSkillPolicy(VarnellSessionHandle* handle, VarnellSkillCatalog*,
                              const SkillPolicyV1* policy, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureWithUseCall, out_error)) return status;
    if (policy == nullptr) return fail(Status::InvalidArgument, "Skill policy is required", out_error);
    return notImplemented(out_error);
  });
}

// ---- McpApi -------------------------------------------------------------

std::uint32_t configureMcp(VarnellRuntime* handle, const McpConfigurationV1* config,
                           McpApplyReportV1* out_report, BytesV1* out_error) {
  clearRecord(out_report);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    if (config == nullptr) return fail(Status::InvalidArgument, "MCP configuration is required", out_error);
    if (out_report == nullptr) return required("out_apply_report", out_error);
    auto use = runtime::Runtime::fromC(handle)->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);
    return notImplemented(out_error);
  });
}

std::uint32_t mcpCatalogGeneration(VarnellRuntime* handle, std::uint64_t* out_generation,
                                   BytesV1* out_error) {
  if (out_generation != nullptr) *out_generation = 0;
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    if (out_generation == nullptr) return required("out_catalog_generation", out_error);
    auto use = runtime::Runtime::fromC(handle)->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);
    return notImplemented(out_error);
  });
}

std::uint32_t describeMcp(VarnellRuntime* handle, BytesV1* out_description, BytesV1* out_error) {
  clearBytes(out_description);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    if (out_description == nullptr) return required("out_description_json", out_error);
    auto use = runtime::Runtime::fromC(handle)->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);
    return notImplemented(out_error);
  });
}

std::uint32_t selectMcp(VarnellSessionHandle* handle, const McpSelectionV1* selection,
                        BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureWithUseCall, out_error)) return status;
    if (selection == nullptr) return fail(Status::InvalidArgument, "MCP selection is required", out_error);
    return notImplemented(out_error);
  });
}

// ---- GoalApi ------------------------------------------------------------

std::uint32_t getGoal(VarnellSessionHandle* handle, BytesV1* out_goal, BytesV1* out_error) {
  clearBytes(out_goal);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (out_goal == nullptr) return required("out_goal_json", out_error);
    SessionCall call;
    if (auto status = call.enter(handle, kReadCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

std::uint32_t setGoal(VarnellSessionHandle* handle, const GoalSetV1* goal, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (goal == nullptr) return fail(Status::InvalidArgument, "GoalSetV1 is required", out_error);
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

std::uint32_t updateGoal(VarnellSessionHandle* handle, const GoalUpdateV1* update, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (update == nullptr) return fail(Status::InvalidArgument, "GoalUpdateV1 is required", out_error);
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

std::uint32_t clearGoal(VarnellSessionHandle* handle, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

// ---- TeamApi ------------------------------------------------------------

std::uint32_t getTeam(VarnellSessionHandle* handle, BytesV1* out_team, BytesV1* out_error) {
  clearBytes(out_team);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (out_team == nullptr) return required("out_team_json", out_error);
    SessionCall call;
    if (auto status = call.enter(handle, kReadCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

std::uint32_t takeTeamInput(VarnellSessionHandle* handle, BytesV1* out_input, BytesV1* out_error) {
  clearBytes(out_input);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (out_input == nullptr) return required("out_input_json", out_error);
    SessionCall call;
    if (auto status = call.enter(handle, kConfigureCall, out_error)) return status;
    return notImplemented(out_error);
  });
}

void freeBytesC(BytesV1* bytes) { freeBytes(bytes); }

constexpr std::uint32_t groupSize(std::size_t operations) {
  return static_cast<std::uint32_t>(8 + 8 * operations);
}

constexpr RuntimeApi kRuntimeApi{groupSize(2), 0, ops::runtimeCreate, ops::runtimeDestroy};
constexpr SessionApi kSessionApi{groupSize(6), 0, ops::sessionCreate, ops::sessionDestroy,
                                 ops::runStart,                 ops::runAbort, ops::submitInput, ops::setCredential};
constexpr SessionControlApi kSessionControlApi{
    groupSize(10), 0, ops::sessionRestore, describeSession, ops::setModel,
    setPermissionRules, ops::compact, ops::cancelOperation, exportCheckpoint, setPromptProfile,
    setPermissionMode, ops::rewindToMessage};
constexpr SkillApi kSkillApi{groupSize(3), 0, querySkillCatalog, releaseSkillCatalog,
                             bindSkillPolicy};
constexpr McpApi kMcpApi{groupSize(4), 0, configureMcp, mcpCatalogGeneration, describeMcp,
                         selectMcp};
constexpr GoalApi kGoalApi{groupSize(4), 0, getGoal, setGoal, updateGoal, clearGoal};
constexpr TeamApi kTeamApi{groupSize(2), 0, getTeam, takeTeamInput};

constexpr VarnellApi kRootApi{80,         VARNELL_ABI_MAJOR, VARNELL_ABI_REVISION, 0,
                              freeBytesC, &kRuntimeApi,      &kSessionApi,         &kSessionControlApi,
                              &kSkillApi, &kMcpApi,          &kGoalApi,            &kTeamApi};

static_assert(sizeof(VarnellApi) == 80);
static_assert(sizeof(RuntimeApi) == 24 && sizeof(SessionApi) == 56 && sizeof(SessionControlApi) == 88);
static_assert(sizeof(SkillApi) == 32 && sizeof(McpApi) == 40 && sizeof(GoalApi) == 40 &&
              sizeof(TeamApi) == 24);
static_assert(sizeof(RuntimeConfigV1) == 96 && sizeof(RunResultV1) == 72 &&
              sizeof(InputReceiptV1) == 24 && sizeof(CompactResultV1) == 88 &&
              sizeof(McpApplyReportV1) == 64 && sizeof(CheckpointExportResultV1) == 96);
static_assert(sizeof(CheckpointLimitsV1) == 88 && sizeof(CheckpointSinkV1) == 56 &&
              sizeof(CheckpointExportV1) == 56);
static_assert(sizeof(PluginRootV1) == 48 && sizeof(RuntimeExtensionsV1) == 72 &&
              sizeof(HostCallV1) == 56 && sizeof(HostChunkSinkV1) == 56 &&
              sizeof(HostToolV1) == 96 && sizeof(ConnectorLimitsV1) == 64 &&
              sizeof(ConnectorQuotaV1) == 96 && sizeof(McpResponseV1) == 40 &&
              sizeof(McpCancellationV1) == 40 && sizeof(McpStreamSinkV1) == 56 &&
              sizeof(McpConnectorV1) == 232 && offsetof(McpConnectorV1, context) == 112 &&
              offsetof(McpConnectorV1, quota) == 192);
static_assert(sizeof(PermissionRulesV1) == 88 && sizeof(McpServerSelectionV1) == 80 &&
              sizeof(McpSelectionV1) == 56 && sizeof(SkillPolicyV1) == 56 &&
              sizeof(CheckpointBudgetV1) == 112 && sizeof(ModelLimitsV1) == 72 &&
              sizeof(ModelCapabilityV1) == 40 && sizeof(TeamMembershipV1) == 88 &&
              sizeof(PromptProfileEntryV1) == 72 && sizeof(PromptProfileV1) == 56 &&
              sizeof(SessionHostConfigV1) == 168 && sizeof(SessionConfigV1) == 64 &&
              sizeof(EventContextV1) == 56 && sizeof(SessionCallbacksV1) == 72);
static_assert(sizeof(RunInputPartV1) == 72 && sizeof(RunInputV1) == 104 &&
              sizeof(ContextBlockV1) == 56 && sizeof(RunOptionsV1) == 40 &&
              sizeof(SubmittedInputV1) == 48);
static_assert(offsetof(SessionHostConfigV1, allowed_tools) == 80 &&
              offsetof(SessionHostConfigV1, run_journal_mode) == 136 &&
              offsetof(SessionHostConfigV1, team_membership) == 160);

}  // namespace
}  // namespace varnell::abi

extern "C" const VarnellApi* velnor_varnell_get_api(std::uint32_t abi_major) {
  return abi_major == VARNELL_ABI_MAJOR ? &varnell::abi::kRootApi : nullptr;
}
