// Control operations on an idle session: model change, compaction and its
// cancellation, rewind.
#include <cstring>

#include "engine/interface/abi.hpp"
#include "engine/interface/checkpoint_ops.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/base/text.hpp"
#include "engine/prompt/compaction.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::abi::ops {
namespace {

using session::RunState;

constexpr std::uint64_t kMaxModelBytes = 1048576;
constexpr std::uint64_t kCompactKeepRecent = 10;
constexpr std::uint64_t kCompactMinSavingsPercent = 5;

bool busyState(RunState s) {
  auto v = static_cast<std::uint8_t>(s);
  return v >= 1 && v <= 6;
}
bool closedState(RunState s) { return s == RunState::closed || s == RunState::tornDown; }

// Failures of a compaction and their statuses.
std::uint32_t statusFromCompactionError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::ConcurrentMutation: return 7;
    case Error::SessionBusy: return 3;
    case Error::InvalidSessionState: return 6;
    case Error::CheckpointBudgetRequired: return 18;
    case Error::InvalidOperationId: return 1;
    case Error::StaleCompact: return 17;
    case Error::AbortTooLate: return 5;
    default: return 9;
  }
}

std::uint32_t compactionFailure(Error error, BytesV1* out_error) {
  return statusMessage(statusFromCompactionError(error), error, out_error);
}

}  // namespace

std::uint32_t setModel(VarnellSessionHandle* h, const std::uint8_t* model, std::uint64_t modelLen,
                       BytesV1* out_error) {
  clearBytes(out_error);
  SessionCall call;
  if (auto status = call.enter(h, kConfigureCall, out_error)) return status;
  if (modelLen == 0) return fail(Status::InvalidArgument, "model is required", out_error);
  if (modelLen > kMaxModelBytes) {
    return fail(Status::ResourceLimit, "model exceeds Varnell ABI v1 limit", out_error);
  }
  if (model == nullptr) return fail(Status::InvalidArgument, Error::InvalidArgument, out_error);
  std::string_view name(reinterpret_cast<const char*>(model), modelLen);
  if (!text::isValidUtf8(name)) {
    return fail(Status::InvalidArgument, Error::InvalidUtf8, out_error);
  }
  SessionHandle& handle = call.handle();
  session::Session& s = *handle.session();
  std::string current = s.model();
  auto after = checkStateChangeBudget(handle, current.size(), name.size());
  if (!after) return statusMessage(statusFromCallError(after.error()), after.error(), out_error);
  {
    auto lock = s.lockState();
    RunState state = s.runStateLocked();
    if (s.compactionLocked().cancelCallbacksInFlight > 0 || busyState(state)) {
      return statusMessage(3, Error::SessionBusy, out_error);
    }
    if (closedState(state)) return statusMessage(6, Error::InvalidSessionState, out_error);
    if (current == name) return 0;
    s.runStateLocked() = RunState::maintenance;
  }
  provider::ProviderConfig route = s.providerRoute();
  route.model = std::string(name);
  auto built = provider::makeProvider(route);
  if (!built) {
    s.setRunState(RunState::idle);
    return statusMessage(statusFromCallError(built.error()), built.error(), out_error);
  }
  auto old = s.swapProvider(std::move(*built), route.model);
  old.reset();
  s.setRunState(RunState::idle);
  commitStateChange(handle, *after);
  return 0;
}

std::uint32_t compact(VarnellSessionHandle* h, std::uint64_t operationId, CompactResultV1* out_result,
                      BytesV1* out_error) {
  if (out_result != nullptr) std::memset(out_result, 0, sizeof *out_result);
  clearBytes(out_error);
  SessionCall call;
  if (auto status = call.enter(h, kCompactCall, out_error)) return status;
  if (out_result == nullptr) return fail(Status::InvalidArgument, "out_result is required", out_error);
  SessionHandle& handle = call.handle();
  session::Session& s = *handle.session();

  if (auto measured = captureSnapshot(handle); !measured) return compactionFailure(measured.error(), out_error);
  {
    auto view = s.acquireIdleView();
    if (!view) return compactionFailure(view.error(), out_error);
  }
  if (operationId == 0) return compactionFailure(Error::InvalidOperationId, out_error);

  provider::ProviderInterface summariser = s.providerInterface();
  {
    auto lock = s.lockState();
    auto& c = s.compactionLocked();
    RunState state = s.runStateLocked();
    if (c.cancelCallbacksInFlight > 0) return compactionFailure(Error::SessionBusy, out_error);
    if (operationId <= c.highestAcceptedId) return compactionFailure(Error::StaleCompact, out_error);
    if (busyState(state)) return compactionFailure(Error::SessionBusy, out_error);
    if (closedState(state)) return compactionFailure(Error::InvalidSessionState, out_error);
    s.runStateLocked() = RunState::compacting;
    c.currentId = operationId;
    c.highestAcceptedId = operationId;
    c.cancelReason = 0;
    s.compactionCancelFlag().store(0);
    s.setCompactionProvider(summariser);
  }

  // The host's compaction keeps the ten newest messages and asks for 5 %
  // savings; its commit requires the session to be still compacting and
  // records the operation as finished.
  compaction::SummaryOptions options;
  options.keepRecent = kCompactKeepRecent;
  options.minSavingsPercent = kCompactMinSavingsPercent;
  options.apply = [&s](conversation::Conversation& live, const compaction::Snapshot& snapshot,
                       conversation::Conversation& copy, std::atomic<std::uint8_t>& cancel) {
    {
      auto lock = s.lockState();
      if (s.runStateLocked() != RunState::compacting) return compaction::ApplyCode::refused;
      if ((cancel.load() & 1) != 0) return compaction::ApplyCode::cancelled;
    }
    if (!compaction::commitCompaction(live, snapshot, copy)) return compaction::ApplyCode::conflict;
    auto lock = s.lockState();
    auto& c = s.compactionLocked();
    c.lastFinishedId = c.currentId;
    c.currentId = 0;
    s.runStateLocked() = RunState::compacted;
    return compaction::ApplyCode::committed;
  };
  compaction::SummaryResult summary =
      compaction::requestSummary(s.conversation(), summariser, s.compactionCancelFlag(), options);

  {
    auto lock = s.lockState();
    auto& c = s.compactionLocked();
    c.currentId = 0;
    c.lastFinishedId = operationId;
    s.runStateLocked() = RunState::idle;
    s.stateCondition().wait(lock, [&] { return c.cancelCallbacksInFlight == 0; });
  }
  if (summary.error != Error::None) return compactionFailure(summary.error, out_error);

  handle.setLastOperation({2, operationId});
  auto after = captureSnapshot(handle);
  if (!after) {
    handle.poison();
    return compactionFailure(after.error(), out_error);
  }
  handle.setCheckpointSize(after->totalBytes);
  static constexpr std::uint32_t kOutcome[5] = {1, 2, 3, 4, 4};
  out_result->struct_size = sizeof(CompactResultV1);
  const auto kind = static_cast<std::uint8_t>(summary.kind);
  out_result->outcome = kOutcome[kind <= 4 ? kind : 4];
  out_result->tokens_before = summary.beforeTokens;
  out_result->tokens_after = summary.afterTokens;
  out_result->figures[0] = summary.droppedMessages;
  out_result->figures[1] = summary.liveMessages;
  out_result->figures[2] = summary.inputTokens;
  out_result->figures[3] = summary.outputTokens;
  return 0;
}

std::uint32_t cancelOperation(VarnellSessionHandle* h, std::uint64_t operationId, BytesV1* out_error) {
  clearBytes(out_error);
  if (h == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
  if (operationId == 0) return fail(Status::InvalidArgument, "operation_id must be nonzero", out_error);
  SessionCall call;
  if (auto status = call.enter(h, kUnguardedCall, out_error)) return status;
  session::Session& s = *call.handle().session();
  provider::ProviderInterface summariser;
  {
    auto lock = s.lockState();
    auto& c = s.compactionLocked();
    switch (s.runStateLocked()) {
      case RunState::idle:
      case RunState::compacted:
        if (c.lastFinishedId != 0 && operationId == c.lastFinishedId) {
          return compactionFailure(Error::AbortTooLate, out_error);
        }
        if (c.lastFinishedId != 0 && operationId < c.lastFinishedId) {
          return compactionFailure(Error::StaleCompact, out_error);
        }
        return compactionFailure(Error::InvalidOperationId, out_error);
      case RunState::compacting:
        if (operationId < c.currentId) return compactionFailure(Error::StaleCompact, out_error);
        if (operationId > c.currentId) return compactionFailure(Error::InvalidOperationId, out_error);
        if (c.cancelReason == 0) c.cancelReason = 5;
        s.compactionCancelFlag().fetch_or(1);
        ++c.cancelCallbacksInFlight;
        summariser = s.compactionProvider();
        break;
      default:
        return compactionFailure(Error::InvalidSessionState, out_error);
    }
  }
  if (summariser.cancel != nullptr) summariser.cancel(summariser.client, &s.compactionCancelFlag());
  {
    auto lock = s.lockState();
    if (--s.compactionLocked().cancelCallbacksInFlight == 0) s.stateCondition().notify_all();
  }
  return 0;
}

std::uint32_t rewindToMessage(VarnellSessionHandle* h, std::uint64_t position, BytesV1* out_error) {
  clearBytes(out_error);
  SessionCall call;
  if (auto status = call.enter(h, kConfigureCall, out_error)) return status;
  if (position == 0) return fail(Status::InvalidArgument, "message position counts from 1", out_error);
  SessionHandle& handle = call.handle();
  session::Session& s = *handle.session();
  {
    auto lock = s.lockState();
    RunState state = s.runStateLocked();
    if (s.pendingOperationLocked() || busyState(state)) return statusMessage(3, Error::SessionBusy, out_error);
    if (closedState(state)) return statusMessage(6, Error::InvalidSessionState, out_error);
    s.runStateLocked() = RunState::maintenance;
  }
  std::size_t compactedPrefix = s.compactedPrefix();
  Error failure = Error::None;
  s.conversation().edit([&](std::vector<conversation::Message>& messages) {
    std::uint64_t index = position - 1;
    if (index >= messages.size()) {
      failure = Error::PositionOutOfRange;
      return false;
    }
    const conversation::Message& m = messages[index];
    bool plainUser = m.role == conversation::Role::user && !m.engineInjected && !m.blocks.empty();
    for (const auto& b : m.blocks) {
      if (b.kind() != content::BlockKind::text && b.kind() != content::BlockKind::image) plainUser = false;
    }
    if (!plainUser) {
      failure = Error::NotUserMessage;
      return false;
    }
    if (index < std::min<std::uint64_t>(compactedPrefix, messages.size())) {
      failure = Error::PositionCompacted;
      return false;
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(index), messages.end());
    return true;
  });
  s.setRunState(RunState::idle);
  switch (failure) {
    case Error::PositionOutOfRange: return statusMessage(31, failure, out_error);
    case Error::NotUserMessage: return statusMessage(32, failure, out_error);
    case Error::PositionCompacted: return statusMessage(33, failure, out_error);
    default: break;
  }
  if (auto after = captureSnapshot(handle)) handle.setCheckpointSize(after->totalBytes);
  return 0;
}

}  // namespace varnell::abi::ops
