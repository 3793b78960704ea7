#include "engine/interface/checkpoint_ops.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/interface/abi.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/run/checkpoint/writer.hpp"

namespace varnell::abi {
namespace {

// The checkpoint code's view of one session handle, for one call.
class HandleAccess final : public checkpoint::SessionAccess {
 public:
  explicit HandleAccess(SessionHandle& handle) noexcept : handle_(handle), session_(*handle.session()) {}
  ~HandleAccess() override {
    endInspection();
    endReadCall();
  }

  std::expected<checkpoint::SessionState, Error> beginInspection(bool exportHold) override {
    auto view = exportHold ? session_.acquireIdleView() : session_.tryAcquireIdleView();
    if (!view) return std::unexpected(view.error());
    view_.emplace(std::move(*view));

    checkpoint::SessionState state;
    state.lastRunId = session_.lastRunId();
    {
      auto lock = session_.lockState();
      state.lastCompactId = session_.compactionLocked().lastFinishedId;
    }
    model_ = session_.model();
    state.modelName = model_;
    // Nothing changes the conversation while the session is inspected, so
    // what the reading sees stays valid after its mutex is let go.
    session_.conversation().readState([&](const conversation::Conversation::State& s) {
      state.conversation.messages = s.messages;
      state.conversation.compactBoundary = s.liveStart;
      state.conversation.summary = s.standingAssistantText;
      state.conversation.summaryPresent = s.standingAssistantTextPresent;
    });
    state.logicalSessionId = session_.identity();
    state.permissionMode = session_.permissionMode();
    state.goal = &session_.goal();

    state.checkpointGeneration = handle_.checkpointGeneration();
    state.policyGeneration = handle_.policyGeneration();
    state.catalogGeneration = handle_.catalogGeneration();
    // A compaction after the last run is the last operation; otherwise the
    // last run's disposition (1 normal, 3 and 4 with a budget marker).
    const SessionHandle::LastOperation operation = handle_.lastOperation();
    if (operation.kind != 0) {
      state.lastOperationKind = operation.kind;
      state.lastOperationId = operation.id;
    } else {
      const SessionHandle::Disposition disposition = handle_.disposition();
      state.lastOperationKind = disposition.code;
      state.lastOperationId = disposition.runId;
    }
    state.profileSection = session_.promptProfileSection();
    state.grants = &handle_.grants();
    state.policyFingerprint = handle_.policyFingerprint();
    state.mcpSelection = handle_.mcpSelection();
    state.skillBinding = &handle_.skillBinding();
    return state;
  }

  void endInspection() noexcept override {
    view_.reset();
    model_.clear();
  }

  checkpoint::BudgetConfig budgetConfig() override {
    return checkpoint::BudgetConfig::fromWords(session_.budgetWords());
  }

  void recordBudgetRequired(std::uint64_t projectedBytes) override {
    session::Session::BudgetStatus status = session_.budgetStatus();
    status.state = 1;
    status.requiredBytes = projectedBytes;
    session_.setBudgetStatus(status);
  }

  std::expected<void, Error> beginReadCall() override {
    if (handle_.isPoisoned() || handle_.owner() == nullptr) return std::unexpected(Error::InvalidSessionState);
    auto use = handle_.owner()->acquireUse();
    if (!use) return std::unexpected(use.error());
    use_ = std::make_unique<runtime::RuntimeUse>(std::move(*use));
    if (!handle_.tryEnterGuard(FacadeGuard::read)) {
      use_.reset();
      return std::unexpected(Error::SessionBusy);
    }
    guardHeld_ = true;
    return {};
  }

  void endReadCall() noexcept override {
    if (guardHeld_) {
      guardHeld_ = false;
      handle_.endReadCall();
    }
    use_.reset();
  }

  void commitExport(std::uint64_t generation, std::uint64_t streamBytes) override {
    handle_.setCheckpointGeneration(generation);
    handle_.setCheckpointSize(streamBytes);
  }

 private:
  SessionHandle& handle_;
  session::Session& session_;
  std::optional<session::IdleView> view_;
  std::string model_;
  std::unique_ptr<runtime::RuntimeUse> use_;
  bool guardHeld_ = false;
};

// The statuses of the export's failures.
std::uint32_t exportStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return code(Status::OutOfMemory);
    case Error::ResourceLimit: return code(Status::ResourceLimit);
    case Error::RuntimeUnavailable:
    case Error::InvalidSessionState: return code(Status::InvalidState);
    case Error::RuntimeBusy:
    case Error::SessionBusy: return code(Status::Busy);
    case Error::InvalidArgument:
    case Error::InvalidBudget: return code(Status::InvalidArgument);
    case Error::SinkFailed: return code(Status::CheckpointIoFailed);
    default: return code(Status::Internal);
  }
}

bool reservedClear(const std::uint64_t (&words)[4]) {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

}  // namespace

std::expected<checkpoint::SnapshotSizes, Error> captureSnapshot(SessionHandle& handle) {
  HandleAccess access(handle);
  return checkpoint::SessionSnapshot::capture(access);
}

std::expected<std::uint64_t, Error> checkStateChangeBudget(SessionHandle& handle, std::uint64_t oldBytes,
                                                           std::uint64_t newBytes) {
  HandleAccess access(handle);
  return checkpoint::checkStateChangeBudget(access, oldBytes, newBytes);
}

void commitStateChange(SessionHandle& handle, std::uint64_t projected) {
  session::Session& s = *handle.session();
  session::Session::BudgetStatus status = s.budgetStatus();
  status.state = 0;
  status.requiredBytes = 0;
  status.measuredUsage = projected;
  s.setBudgetStatus(status);
  handle.setCheckpointSize(projected);
}

std::uint32_t exportCheckpoint(VarnellSessionHandle* h, const CheckpointExportV1* config,
                               CheckpointExportResultV1* out_result, BytesV1* out_error) {
  if (out_result != nullptr) std::memset(out_result, 0, sizeof *out_result);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (h == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
    if (config == nullptr) {
      return fail(Status::InvalidArgument, "checkpoint export config is required", out_error);
    }
    if (out_result == nullptr) {
      return fail(Status::InvalidArgument, "checkpoint export result is required", out_error);
    }
    if (config->limits == nullptr) return fail(Status::InvalidArgument, "checkpoint limits are required", out_error);
    if (config->sink == nullptr) return fail(Status::InvalidArgument, "checkpoint sink is required", out_error);
    const CheckpointSinkV1 sink = *config->sink;
    if (config->struct_size != sizeof(CheckpointExportV1) || config->reserved != 0 ||
        !reservedClear(config->reserved_tail) || sink.struct_size != sizeof(CheckpointSinkV1) ||
        sink.reserved != 0 || !reservedClear(sink.reserved_tail) || sink.write == nullptr) {
      return fail(Status::InvalidArgument, "invalid checkpoint export or sink config", out_error);
    }
    auto limits = checkpoint::Limits::fromAbi(*config->limits);
    if (!limits) {
      const std::uint32_t status = limits.error() == Error::OutOfMemory     ? code(Status::OutOfMemory)
                                   : limits.error() == Error::ResourceLimit ? code(Status::ResourceLimit)
                                                                            : code(Status::InvalidArgument);
      return statusMessage(status, limits.error(), out_error);
    }

    SessionHandle& handle = *SessionHandle::fromC(h);
    std::expected<checkpoint::ExportResult, Error> written;
    {
      HandleAccess access(handle);
      written = checkpoint::writeStream(access, *limits, sink);
    }
    if (!written) return statusMessage(exportStatus(written.error()), written.error(), out_error);
    out_result->struct_size = sizeof(CheckpointExportResultV1);
    out_result->checkpoint_generation = written->checkpointGeneration;
    out_result->stream_bytes = written->streamBytes;
    out_result->write_count = written->writeCount;
    std::memcpy(out_result->digest, written->digest.data(), written->digest.size());
    return 0;
  });
}

}  // namespace varnell::abi
