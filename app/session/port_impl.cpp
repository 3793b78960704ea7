#include "app/session/port_impl.hpp"

#include "app/session/runtime.hpp"

namespace harrowby::session::port_impl {
namespace {

runtime::Runtime& runtimeOf(void* context) noexcept { return *static_cast<runtime::Runtime*>(context); }

std::expected<CreatedSession, PortError> createSessionRoute(void*, const SessionCreateRequest&) {
  return std::unexpected(PortError::RuntimeShuttingDown);
}

std::expected<void, PortError> releaseClosedSession(void*, SessionPort) {
  return std::unexpected(PortError::RuntimeShuttingDown);
}

std::optional<event_sink::OwnedCoreEvent> takeEvent(void* context) {
  return runtimeOf(context).events().takeFair();
}

std::uint64_t pendingEventCount(void* context, std::uint64_t sessionKey,
                                std::optional<std::uint64_t> sequence) {
  return runtimeOf(context).events().pendingForSessionThrough(sessionKey, sequence);
}

std::expected<void, PortError> releaseSkillCatalog(void*, catalog::Lease*) {
  return std::unexpected(PortError::RuntimeShuttingDown);
}

}  // namespace

const RuntimeVtable runtime_vtable = {
    .createSessionRoute = &createSessionRoute,
    .releaseClosedSession = &releaseClosedSession,
    .takeEvent = &takeEvent,
    .pendingEventCount = &pendingEventCount,
    .releaseSkillCatalog = &releaseSkillCatalog,
};

}  // namespace harrowby::session::port_impl
