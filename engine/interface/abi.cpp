#include "engine/interface/abi.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/base/panic.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"

namespace varnell::abi {

std::string_view statusText(std::uint32_t status) noexcept {
  switch (status) {
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 3: return "busy";
    case 4: return "stale run";
    case 5: return "abort too late";
    case 6: return "invalid state";
    case 8: return "callback failed";
    case 10: return "resource limit";
    case 11: return "Skill catalog invalid";
    case 12: return "stale Skill catalog";
    case 13: return "Skill not found";
    case 14: return "invalid Skill arguments";
    case 15: return "Skill policy violation";
    case 16: return "Skill unavailable";
    case 17: return "stale compact operation";
    case 18: return "checkpoint budget required";
    case 19: return "checkpoint corrupt";
    case 20: return "checkpoint unsupported";
    case 21: return "checkpoint incompatible";
    case 22: return "checkpoint I/O failed";
    case 23: return "logical Session conflict";
    case 24: return "MCP catalog not refreshed";
    case 25: return "invalid MCP selection";
    case 30: return "goal conflict";
    case 31: return "message position out of range";
    case 32: return "not a user message";
    case 33: return "message position compacted";
    default: return kGenericStatusText;
  }
}

std::string_view formatStatusMessage(std::span<char, kMessageBufferSize> buffer,
                                     std::uint32_t status, std::string_view failureName) noexcept {
  std::string_view text = statusText(status);
  if (text.size() + 2 + failureName.size() > buffer.size()) return kOperationFailedText;
  std::memcpy(buffer.data(), text.data(), text.size());
  std::memcpy(buffer.data() + text.size(), ": ", 2);
  std::memcpy(buffer.data() + text.size() + 2, failureName.data(), failureName.size());
  return std::string_view(buffer.data(), text.size() + 2 + failureName.size());
}

void setOutError(std::string_view message, BytesV1* out) noexcept {
  if (out == nullptr) return;
  out->ptr = nullptr;
  out->len = 0;
  if (message.empty()) return;
  // At least 16 bytes are allocated, whatever the length.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(message.size() < 16 ? 16 : message.size()));
  if (copy == nullptr) return;
  std::memcpy(copy, message.data(), message.size());
  out->ptr = copy;
  out->len = message.size();
}

std::uint32_t statusMessage(std::uint32_t status, Error error, BytesV1* out) noexcept {
  if (out == nullptr) return status;
  char buffer[kMessageBufferSize];
  setOutError(formatStatusMessage(buffer, status, errorName(error)), out);
  return status;
}

std::uint32_t fail(Status status, std::string_view message, BytesV1* out) noexcept {
  setOutError(message, out);
  return code(status);
}

std::uint32_t fail(Status status, Error error, BytesV1* out) noexcept {
  return statusMessage(code(status), error, out);
}

Refusal Refusal::literal(Status status, std::string_view message) {
  return Refusal{code(status), std::string(message)};
}

Refusal Refusal::composed(Status status, Error error) {
  char buffer[kMessageBufferSize];
  return Refusal{code(status), std::string(formatStatusMessage(buffer, code(status), errorName(error)))};
}

std::uint32_t refuse(const Refusal& refusal, BytesV1* out) noexcept {
  setOutError(refusal.message, out);
  return refusal.status;
}

void clearBytes(BytesV1* out) noexcept {
  if (out == nullptr) return;
  out->ptr = nullptr;
  out->len = 0;
}

void freeBytes(BytesV1* bytes) noexcept {
  if (bytes == nullptr) return;
  if (bytes->len != 0 && bytes->ptr != nullptr) std::free(bytes->ptr);
  bytes->ptr = nullptr;
  bytes->len = 0;
}

namespace {

// The rows the runtime-level and configure-call tables share.
std::optional<std::uint32_t> commonStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable:
    case Error::InvalidSessionState: return 6;
    case Error::RuntimeBusy:
    case Error::SessionBusy: return 3;
    case Error::InvalidWorkspace:
    case Error::WrongRuntime:
    case Error::WrongWorkspace: return 1;
    default: return std::nullopt;
  }
}

}  // namespace

std::uint32_t statusFromError(Error error) noexcept {
  if (auto s = commonStatus(error)) return *s;
  switch (error) {
    case Error::InvalidSource: return 1;
    case Error::UnsupportedFilesystem: return 16;
    default: return 7;
  }
}

std::uint32_t statusFromCallError(Error error) noexcept {
  if (auto s = commonStatus(error)) return *s;
  switch (error) {
    case Error::SkillCatalogNotBound: return 6;
    case Error::InvalidModel:
    case Error::InvalidRule:
    case Error::PermissionModeDisabled:
    case Error::InvalidPromptProfile:
    case Error::InvalidSkillId:
    case Error::DuplicateSkillId:
    case Error::ForeignSkillId: return 1;
    case Error::CheckpointBudgetRequired: return 18;
    default: return 7;
  }
}

std::uint32_t statusFromRecordError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    default: return 1;
  }
}

SessionHandle::SessionHandle(runtime::Runtime* owner, std::unique_ptr<session::Session> engineSession)
    : owner_(owner), session_(std::move(engineSession)) {}

SessionHandle::~SessionHandle() = default;

void SessionHandle::restoreAuthority(RestoredAuthority authority) {
  std::lock_guard lock(mutex_);
  checkpointGeneration_ = authority.checkpointGeneration;
  policyGeneration_ = authority.policyGeneration;
  catalogGeneration_ = authority.mcpSelection ? authority.mcpSelection->catalogGeneration : 0;
  if (authority.grants) grants_ = std::move(authority.grants);
  mcpSelection_ = std::move(authority.mcpSelection);
  skillBinding_ = std::move(authority.skillBinding);
  restoreRecord_ = std::move(authority.record);
  restoreRecord_.restored = true;
}

bool SessionHandle::tryEnterGuard(FacadeGuard kind) {
  std::lock_guard lock(mutex_);
  if (guard_ != FacadeGuard::free) return false;
  guard_ = kind;
  return true;
}

void SessionHandle::leaveGuard(FacadeGuard kind) {
  std::lock_guard lock(mutex_);
  if (guard_ != kind) panic("facade guard left in an unexpected state");
  guard_ = FacadeGuard::free;
}

FacadeGuard SessionHandle::guard() {
  std::lock_guard lock(mutex_);
  return guard_;
}

SessionHandle::Disposition SessionHandle::disposition() {
  std::lock_guard lock(mutex_);
  return disposition_;
}

void SessionHandle::setDisposition(std::uint8_t code, std::uint64_t runId) {
  std::lock_guard lock(mutex_);
  disposition_ = Disposition{code, runId};
}

SessionHandle::LastOperation SessionHandle::lastOperation() {
  std::lock_guard lock(mutex_);
  return lastOperation_;
}

void SessionHandle::setLastOperation(LastOperation operation) {
  std::lock_guard lock(mutex_);
  lastOperation_ = operation;
}

std::uint64_t SessionHandle::checkpointSize() {
  std::lock_guard lock(mutex_);
  return checkpointSize_;
}

void SessionHandle::setCheckpointSize(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  checkpointSize_ = size;
}

std::uint64_t SessionHandle::checkpointGeneration() {
  std::lock_guard lock(mutex_);
  return checkpointGeneration_;
}

void SessionHandle::setCheckpointGeneration(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  checkpointGeneration_ = generation;
}

std::uint64_t SessionHandle::policyGeneration() {
  std::lock_guard lock(mutex_);
  return policyGeneration_;
}

std::uint64_t SessionHandle::catalogGeneration() {
  std::lock_guard lock(mutex_);
  return catalogGeneration_;
}

SessionCall::SessionCall() = default;

SessionCall::~SessionCall() {
  if (guard_) handle_->leaveGuard(*guard_);
  // use_ gives the runtime use back when it goes.
}

std::uint32_t SessionCall::enter(VarnellSessionHandle* handle, const CallSpec& spec,
                                 BytesV1* out_error) {
  if (handle == nullptr) return fail(Status::InvalidArgument, kSessionRequired, out_error);
  handle_ = SessionHandle::fromC(handle);
  if (spec.ownerCheck && handle_->owner() == nullptr) {
    return fail(Status::InvalidState, kNoOwningRuntime, out_error);
  }
  if (spec.runtimeUse) {
    auto use = handle_->owner()->acquireUse();
    if (!use) {
      return statusMessage(use.error() == Error::ResourceLimit ? 10 : 6, use.error(), out_error);
    }
    use_ = std::make_unique<runtime::RuntimeUse>(std::move(*use));
  }
  if (spec.guard) {
    if (!handle_->tryEnterGuard(*spec.guard)) {
      return fail(Status::Busy, kActiveFacadeCall, out_error);
    }
    guard_ = spec.guard;
  }
  if (spec.poisonCheck && handle_->isPoisoned()) {
    return fail(Status::InvalidState, kSessionPoisoned, out_error);
  }
  return 0;
}

}  // namespace varnell::abi
