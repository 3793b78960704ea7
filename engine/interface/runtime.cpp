#include "engine/interface/runtime.hpp"

#include <limits>

#include "engine/base/panic.hpp"
#include "engine/interface/tool_catalogue.hpp"
#include "engine/mcp/manager.hpp"

namespace varnell::runtime {

Runtime::Runtime() = default;
Runtime::Runtime(RuntimeParts parts) : parts_(std::move(parts)) {}
Runtime::~Runtime() = default;

void Runtime::adopt(RuntimeParts parts) noexcept {
  parts_.catalogue = std::move(parts.catalogue);
  parts_.hostTools = std::move(parts.hostTools);
  parts_.hostStreamTools = std::move(parts.hostStreamTools);
  parts_.mcpManager = std::move(parts.mcpManager);
  parts_.seed = parts.seed;
  parts_.tempDir.reset();
  if (parts.tempDir) parts_.tempDir.emplace(std::move(*parts.tempDir));
  parts_.runOption = parts.runOption;
}

void Runtime::teardown() {
  parts_.catalogue.reset();
  parts_.mcpManager.reset();
  parts_.tempDir.reset();
}

std::expected<RuntimeUse, Error> Runtime::acquireUse() {
  std::lock_guard lock(mutex_);
  if (lifecycle_ != Lifecycle::open) return std::unexpected(Error::RuntimeUnavailable);
  if (activeCalls_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error::ResourceLimit);
  }
  ++activeCalls_;
  return RuntimeUse(*this);
}

void Runtime::releaseUse() {
  std::lock_guard lock(mutex_);
  if (activeCalls_ == 0) panic("runtime use count would go below 0");
  --activeCalls_;
}

std::expected<void, Error> Runtime::attachSession() {
  std::lock_guard lock(mutex_);
  if (lifecycle_ != Lifecycle::open) return std::unexpected(Error::RuntimeUnavailable);
  if (sessions_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::ResourceLimit);
  ++sessions_;
  return {};
}

bool Runtime::detachSession() {
  {
    std::lock_guard lock(mutex_);
    if (sessions_ == 0) panic("runtime session count would go below 0");
    --sessions_;
    if (sessions_ != 0 || activeCalls_ != 0 || lifecycle_ != Lifecycle::closing) return false;
    lifecycle_ = Lifecycle::closed;
  }
  teardown();
  delete this;
  return true;
}

bool Runtime::registerSessionId(std::string_view id) {
  std::lock_guard lock(mutex_);
  return openSessionIds_.emplace(id).second;
}

void Runtime::unregisterSessionId(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (openSessionIds_.erase(std::string(id)) != 1) panic("closing a session id that is not open");
}

bool Runtime::sessionIdOpen(std::string_view id) {
  std::lock_guard lock(mutex_);
  return openSessionIds_.contains(std::string(id));
}

void Runtime::setClosingForTest() {
  std::lock_guard lock(mutex_);
  lifecycle_ = Lifecycle::closing;
}

std::expected<void, Error> Runtime::beginClose() {
  std::lock_guard lock(mutex_);
  if (lifecycle_ != Lifecycle::open) return std::unexpected(Error::RuntimeUnavailable);
  if (activeCalls_ != 0 || sessions_ != 0) return std::unexpected(Error::RuntimeBusy);
  lifecycle_ = Lifecycle::closing;
  return {};
}

void Runtime::abortClose() {
  std::lock_guard lock(mutex_);
  if (lifecycle_ != Lifecycle::closing) panic("runtime close aborted outside closing");
  lifecycle_ = Lifecycle::open;
}

void Runtime::finishClose() {
  std::lock_guard lock(mutex_);
  if (lifecycle_ != Lifecycle::closing) panic("runtime closed outside closing");
  lifecycle_ = Lifecycle::closed;
}

Lifecycle Runtime::lifecycle() {
  std::lock_guard lock(mutex_);
  return lifecycle_;
}

std::uint64_t Runtime::activeCalls() {
  std::lock_guard lock(mutex_);
  return activeCalls_;
}

std::uint64_t Runtime::sessionCount() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void Runtime::setActiveCallsForTest(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  activeCalls_ = count;
}

}  // namespace varnell::runtime
