// session_restore: the host's records checked and read the way session
// create reads them, then the checkpoint stream read, verified and bound
// again to this runtime, the session made only after all of that, and the
// restore report handed back with it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/interface/host_tools.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/interface/session_establish.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/run/checkpoint/restore.hpp"

namespace varnell::abi::ops {
namespace {

constexpr std::string_view kInvalidRestoreRecords = "invalid restore, Host, callback, or source config";

bool zeroTail(const std::uint64_t (&words)[4]) {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

std::uint32_t required(std::string_view name, BytesV1* out_error) {
  std::string text(name);
  text.append(" is required");
  return fail(Status::InvalidArgument, text, out_error);
}

// The reader's failures.
std::uint32_t restoreStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return code(Status::OutOfMemory);
    case Error::ResourceLimit: return code(Status::ResourceLimit);
    case Error::RuntimeUnavailable: return code(Status::InvalidState);
    case Error::UnsupportedSchema:
    case Error::PermissionStateUnsupported:
    case Error::McpStateUnsupported: return code(Status::CheckpointUnsupported);
    case Error::Corrupt:
    case Error::InvalidState: return code(Status::CheckpointCorrupt);
    case Error::InvalidBudget:
    case Error::InvalidProfile:
    case Error::InvalidSkillBinding: return code(Status::InvalidArgument);
    case Error::IncompatibleAbi: return code(Status::CheckpointIncompatible);
    case Error::SourceFailed: return code(Status::CheckpointIoFailed);
    case Error::SessionAlreadyOpen: return code(Status::LogicalSessionConflict);
    default: return code(Status::Internal);
  }
}

// A decoded record's failure: 2, 10, anything else 1.
std::uint32_t recordStatus(Error error) noexcept {
  if (error == Error::OutOfMemory) return code(Status::OutOfMemory);
  if (error == Error::ResourceLimit) return code(Status::ResourceLimit);
  return code(Status::InvalidArgument);
}

// The checkpoint restored into this runtime: what it offers now, and a
// session made from the verified state.
class RuntimeRestore final : public checkpoint::RestoreRuntime {
 public:
  RuntimeRestore(runtime::Runtime& runtime, SessionParams params) : runtime_(runtime), params_(std::move(params)) {}

  std::expected<void, Error> acquireUse() override {
    auto use = runtime_.acquireUse();
    if (!use) return std::unexpected(use.error());
    use_.emplace(std::move(*use));
    return {};
  }
  void releaseUse() noexcept override { use_.reset(); }

  // The runtime keeps no MCP catalog and its host tools carry no binding
  // digests: MCP entries and host grants find nothing to bind to.
  checkpoint::RestoreOffer offer() override { return {nullptr, &tools::isCoreTool, {}}; }

  std::expected<checkpoint::Established, Error> establish(checkpoint::RestoredState& state) override {
    checkpoint::DecodedCheckpoint& cp = state.checkpoint;
    checkpoint::Rebound& r = state.rebound;
    params_.model = cp.modelName;
    params_.extras.promptProfile.assign(r.profile.entries().begin(), r.profile.entries().end());
    auto fill = [&](SessionHandle& handle) {
      session::Session& s = *handle.session();
      std::vector<conversation::Message> messages;
      cp.conversation->edit([&](std::vector<conversation::Message>& held) {
        messages = std::move(held);
        return true;
      });
      s.conversation().replaceMessages(std::move(messages), 0);
      s.restoreOperationIds(cp.lastRunId, cp.lastCompactId);
      s.goal() = state.goal;
      if (cp.terminal.kind == checkpoint::TerminalKind::compaction) {
        handle.setLastOperation({2, cp.terminal.id});
      } else if (cp.terminal.kind != checkpoint::TerminalKind::none) {
        handle.setDisposition(static_cast<std::uint8_t>(cp.terminal.kind), cp.terminal.id);
      }
      SessionHandle::RestoredAuthority authority;
      authority.checkpointGeneration = cp.checkpointGeneration;
      authority.policyGeneration = r.policyGeneration;
      authority.grants = std::move(r.grants);
      if (r.mcpSelection) authority.mcpSelection = std::make_unique<mcp::SessionSelection>(std::move(*r.mcpSelection));
      authority.skillBinding = std::move(r.skillBinding);
      authority.record.invalidatedSkillAuthority = r.invalidatedSkills;
      authority.record.invalidatedPermissionRules = r.invalidatedRules;
      authority.record.invalidatedMcpBindings = r.invalidatedBindings;
      authority.record.degraded = state.degraded;
      authority.record.issues = r.issues;
      handle.restoreAuthority(std::move(authority));
      handle.setPolicyFingerprint(r.policyFingerprint);
    };
    auto handle = makeSession(runtime_, std::move(params_), std::string_view(cp.logicalSessionId), fill);
    if (!handle) return std::unexpected(handle.error());
    handle_ = std::move(*handle);
    return checkpoint::Established{handle_->checkpointGeneration(), handle_->policyGeneration(),
                                   handle_->catalogGeneration()};
  }

  std::unique_ptr<SessionHandle> takeSession() noexcept { return std::move(handle_); }

 private:
  runtime::Runtime& runtime_;
  SessionParams params_;
  std::optional<runtime::RuntimeUse> use_;
  std::unique_ptr<SessionHandle> handle_;
};

}  // namespace

std::uint32_t sessionRestore(VarnellRuntime* rh, const SessionRestoreConfigV1* config,
                             const SessionCallbacksV1* callbacks, VarnellSessionHandle** out_session,
                             BytesV1* out_report, BytesV1* out_error) {
  if (out_session != nullptr) *out_session = nullptr;
  clearBytes(out_report);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (rh == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    if (config == nullptr) return fail(Status::InvalidArgument, "restore config is required", out_error);
    if (config->host_config == nullptr) {
      return fail(Status::InvalidArgument, "Session Host config is required", out_error);
    }
    if (callbacks == nullptr) return fail(Status::InvalidArgument, "Session callbacks are required", out_error);
    if (config->source == nullptr) return fail(Status::InvalidArgument, "checkpoint source is required", out_error);
    if (config->limits == nullptr) return fail(Status::InvalidArgument, "checkpoint limits are required", out_error);
    if (out_session == nullptr) return required("out_session", out_error);
    if (out_report == nullptr) return required("out_restore_report_json", out_error);
    const SessionHostConfigV1& host = *config->host_config;
    const CheckpointSourceV1 source = *config->source;
    if (config->struct_size != sizeof(SessionRestoreConfigV1) || config->reserved != 0 ||
        !zeroTail(config->reserved_tail) || host.struct_size != sizeof(SessionHostConfigV1) ||
        !callbacksRecordValid(*callbacks) || source.struct_size != sizeof(CheckpointSourceV1) ||
        source.reserved != 0 || source.read == nullptr || !zeroTail(source.reserved_tail)) {
      return fail(Status::InvalidArgument, kInvalidRestoreRecords, out_error);
    }

    runtime::Runtime* rt = runtime::Runtime::fromC(rh);
    auto use = rt->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);

    auto params = decodeHostHeaders(host, nullptr, *callbacks);
    if (!params) return refuse(params.error(), out_error);
    if (auto read = decodeRootsAndRules(*params, host); !read) return refuse(read.error(), out_error);
    auto tools = copyAllowedTools(host, params->textBytes);
    if (!tools) return refuse(tools.error(), out_error);
    params->allowedTools = std::move(*tools);
    auto extras = decodeHostExtras(host, nullptr, params->textBytes);
    if (!extras) return refuse(extras.error(), out_error);
    params->extras = std::move(*extras);
    auto limits = checkpoint::Limits::fromAbi(*config->limits);
    if (!limits) return statusMessage(recordStatus(limits.error()), limits.error(), out_error);
    if (auto probe = sandboxProbe(params->shellPolicy); !probe) return refuse(probe.error(), out_error);

    Attachment attachment;
    if (auto attached = attachment.attach(*rt); !attached) {
      return statusMessage(statusFromError(attached.error()), attached.error(), out_error);
    }

    // What the checkpoint is bound to again: the policy and tools of now,
    // the MCP tools the host still asks for. No Skill catalog is bound.
    std::vector<checkpoint::McpRequest> requests;
    for (const ServerSelection& selected : params->extras.mcpSelection) {
      requests.push_back({selected.name, selected.bindingDigest});
    }
    const std::vector<std::string> allowed = params->allowedTools;
    std::optional<PermissionRuleLists> ruleLists = params->permissionRules;
    SessionParams policyView;
    policyView.permissionMode = params->permissionMode;
    policyView.permissionRules = std::move(ruleLists);
    policyView.roots = params->roots;
    policyView.shellPolicy = params->shellPolicy;
    policyView.allowedTools = allowed;
    checkpoint::RestoreParameters restoreParams;
    restoreParams.policy = policyInputOf(policyView);
    restoreParams.allowedTools = allowed;
    restoreParams.mcpRequests = requests;
    restoreParams.budgetHardBytes = params->extras.checkpointBudget[0];
    skills::SessionSkillBinding skillInput;

    RuntimeRestore restore(*rt, std::move(*params));
    checkpoint::RestoreOutcome outcome;
    checkpoint::readStream(outcome, restore, restoreParams, skillInput, source, *limits);
    if (outcome.error != Error::None) {
      return statusMessage(restoreStatus(outcome.error), outcome.error, out_error);
    }
    std::unique_ptr<SessionHandle> handle = restore.takeSession();

    std::expected<std::string, Error> report = std::unexpected(Error::OutOfMemory);
    try {
      allocationPoint(NamedAllocation::restoreReport);
      report = checkpoint::writeRestoreReport(outcome);
    } catch (const std::bad_alloc&) {
      report = std::unexpected(Error::OutOfMemory);
    }
    BytesV1 text{nullptr, 0};
    if (report) {
      void* copy = std::malloc(std::max<std::size_t>(report->size(), 16));
      if (copy == nullptr) {
        report = std::unexpected(Error::OutOfMemory);
      } else {
        std::memcpy(copy, report->data(), report->size());
        text = BytesV1{static_cast<std::uint8_t*>(copy), report->size()};
      }
    }
    if (!report) {
      // The host never sees the session: it goes as it came.
      discardSession(std::move(handle));
      return statusMessage(recordStatus(report.error()), report.error(), out_error);
    }
    attachment.handOver();
    *out_report = text;
    *out_session = handle.release()->toC();
    return 0;
  });
}

}  // namespace varnell::abi::ops
