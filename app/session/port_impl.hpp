// The execution side's runtime port: the table of operations the execution
// server calls on the session runtime, in the slot order both processes
// share. Slots answer a port error where they can fail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/execution_client/event_sink.hpp"
#include "app/link/error_code.hpp"
#include "app/link/rpc.hpp"
#include "app/session/catalog.hpp"

namespace harrowby::session::port_impl {

using PortError = link::error_code::PortError;

// The operations of one engine session (filled by the session object).
struct SessionVtable;

struct SessionPort {
  void* session = nullptr;
  const SessionVtable* vtable = nullptr;
};

// What a new session is made from: the route record as the UI process sent
// it, the skill catalog its lease names and the MCP selection it asked for.
struct SessionCreateRequest {
  const link::rpc::SessionRoute* route = nullptr;
  catalog::Lease* skillCatalog = nullptr;
  const link::rpc::McpSelection* mcpSelection = nullptr;
};

struct CreatedSession {
  std::uint64_t sessionId = 0;
  SessionPort port;
};

struct RuntimeVtable {
  // Slot 0.
  std::expected<CreatedSession, PortError> (*createSessionRoute)(void* runtime,
                                                                 const SessionCreateRequest& request);
  // Slot 2: gives a closed session back to the runtime.
  std::expected<void, PortError> (*releaseClosedSession)(void* runtime, SessionPort session);
  // Slot 3: the next queued event, fairly across sessions.
  std::optional<event_sink::OwnedCoreEvent> (*takeEvent)(void* runtime);
  // Slot 5: queued events of a session, up to a sequence when one is given.
  std::uint64_t (*pendingEventCount)(void* runtime, std::uint64_t sessionKey,
                                     std::optional<std::uint64_t> sequence);
  // Slot 16: gives a skill catalog lease back.
  std::expected<void, PortError> (*releaseSkillCatalog)(void* runtime, catalog::Lease* lease);
};

// The table over session::runtime::Runtime. Sessions and skill catalogs
// come with their own operations; until then the runtime refuses to create
// or take back a session or a catalog with RuntimeShuttingDown.
extern const RuntimeVtable runtime_vtable;

}  // namespace harrowby::session::port_impl
