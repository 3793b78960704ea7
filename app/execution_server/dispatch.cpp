// Answering one call of the UI process: the frame check, the method's body
// decoded exactly, the target resolved, one slot of the runtime port called
// and one reply queued. A call that breaks the protocol ends the process
// with 11 and no reply.
#include <optional>

#include "app/execution_server/server.hpp"
#include "app/link/rpc.hpp"

namespace harrowby::execution_server {
namespace {

namespace rpc = link::rpc;
namespace payload = link::payload;
using link::error_code::PortError;

template <class Record>
Record decodeOrFail(Server& server, std::span<const std::uint8_t> body) {
  auto decoded = payload::decodeExact<Record>(body);
  if (!decoded) server.fail(Exit::protocol_violation);
  return std::move(*decoded);
}

template <class Result>
payload::Buffer resultOrFail(Server& server, const Result& result) {
  auto encoded = rpc::encodeResult(result);
  if (!encoded) server.fail(Exit::resource_unavailable);
  return std::move(*encoded);
}

// Method 1: a new session from a route record.
void createSessionRoute(Server& server, std::uint64_t requestId, std::span<const std::uint8_t> body) {
  const auto route = decodeOrFail<rpc::SessionRoute>(server, body);
  const bool leased = route.skillCatalogLease.has_value();
  if (leased && !server.leases.beginCall()) {
    server.sendReply(requestId, server.replyError(PortError::RuntimeShuttingDown));
    return;
  }
  payload::Buffer reply;
  std::optional<catalog::Lease*> lease;
  if (leased) lease = server.leases.find(*route.skillCatalogLease);
  if (leased && !lease) {
    // A catalog the table does not hold cannot be bound: no session.
    reply = server.replyError(PortError::CatalogBindingMismatch);
  } else {
    const session::port_impl::SessionCreateRequest request{
        .route = &route,
        .skillCatalog = lease.value_or(nullptr),
        .mcpSelection = route.mcpSelection ? &*route.mcpSelection : nullptr,
    };
    auto created = server.runtime.vtable->createSessionRoute(server.runtime.runtime, request);
    if (!created) {
      reply = server.replyError(created.error());
    } else {
      auto registryId = server.registry.add(created->sessionId, route.routeKey[0], created->port);
      if (!registryId) server.fail(Exit::resource_unavailable);
      reply = resultOrFail(server, rpc::SessionHandlePair{.sessionId = created->sessionId,
                                                          .registryId = *registryId});
    }
  }
  if (leased) server.leases.endCall();
  server.sendReply(requestId, std::move(reply));
}

// Method 3: a closed session given back; its registry id is retired.
void releaseClosedSession(Server& server, std::uint64_t requestId, std::uint64_t registryId,
                          std::span<const std::uint8_t> body) {
  decodeOrFail<payload::Empty>(server, body);
  RegistryEntry* entry = server.registry.acquire(registryId);
  if (entry == nullptr) server.fail(Exit::protocol_violation);
  auto released = server.runtime.vtable->releaseClosedSession(server.runtime.runtime, entry->session);
  if (!released) {
    server.sendReply(requestId, server.replyError(released.error()));
  } else {
    server.registry.retire(entry);
    server.sendReply(requestId, resultOrFail(server, payload::Empty{}));
  }
  server.registry.release(entry);
}

// Method 40: a skill catalog lease given back; its id is retired.
void releaseNamed(Server& server, std::uint64_t requestId, std::uint64_t leaseId,
                  std::span<const std::uint8_t> body) {
  decodeOrFail<payload::Empty>(server, body);
  if (!server.leases.beginCall()) {
    server.sendReply(requestId, server.replyError(PortError::RuntimeShuttingDown));
    return;
  }
  catalog::Lease* lease = resolveLease(server, leaseId);
  auto released = server.runtime.vtable->releaseSkillCatalog(server.runtime.runtime, lease);
  payload::Buffer reply;
  if (!released) {
    reply = server.replyError(released.error());
  } else {
    server.leases.remove(leaseId);
    reply = resultOrFail(server, payload::Empty{});
  }
  server.leases.endCall();
  server.sendReply(requestId, std::move(reply));
}

// Runtime methods whose slots the runtime does not offer yet: the body is
// checked like any other, and the answer is RuntimeShuttingDown.
template <class Record>
void runtimeNotOffered(Server& server, std::uint64_t requestId, std::span<const std::uint8_t> body) {
  decodeOrFail<Record>(server, body);
  server.sendReply(requestId, server.replyError(PortError::RuntimeShuttingDown));
}

// Session methods whose slots the sessions do not offer yet. Methods with
// an empty body are checked for it; the target must name a live entry.
void sessionNotOffered(Server& server, std::uint64_t requestId, const rpc::RequestHead& head,
                       std::span<const std::uint8_t> body) {
  switch (head.method) {
    case rpc::Method::stop_event_delivery:
    case rpc::Method::clear_skill_policy:
    case rpc::Method::snapshot:
    case rpc::Method::conversation_bounds:
    case rpc::Method::prepare_compact:
    case rpc::Method::pending_ui_observation:
    case rpc::Method::permission_stop_request:
    case rpc::Method::copy_pending_ui_request:
    case rpc::Method::capture_restore_inputs:
      decodeOrFail<payload::Empty>(server, body);
      break;
    default:
      break;
  }
  RegistryEntry* entry = server.registry.acquire(head.target);
  if (entry == nullptr) server.fail(Exit::protocol_violation);
  // Control methods need the control port of a begun run, which no entry
  // holds before runs can begin.
  if (rpc::methodInfo(head.method).port == rpc::Port::control) server.fail(Exit::protocol_violation);
  server.sendReply(requestId, server.replyError(PortError::RuntimeShuttingDown));
  server.registry.release(entry);
}

}  // namespace

void answerRequest(Server& server, std::uint64_t requestId, payload::Buffer request) {
  const auto head = rpc::decodeRequestHead(request.view());
  if (!head) server.fail(Exit::protocol_violation);
  const auto body = request.view().subspan(rpc::kRequestHeadBytes);
  switch (head->method) {
    case rpc::Method::create_session_route:
      createSessionRoute(server, requestId, body);
      break;
    case rpc::Method::release_closed_session:
      releaseClosedSession(server, requestId, head->target, body);
      break;
    case rpc::Method::release_named:
      releaseNamed(server, requestId, head->target, body);
      break;
    case rpc::Method::restore_session_route:
      runtimeNotOffered<rpc::RestoreRequest>(server, requestId, body);
      break;
    case rpc::Method::request_run_termination:
      runtimeNotOffered<rpc::RuntimeTerminationRequest>(server, requestId, body);
      break;
    case rpc::Method::restore_admission:
      runtimeNotOffered<rpc::AdmissionRequest>(server, requestId, body);
      break;
    case rpc::Method::activate_mcp:
      runtimeNotOffered<payload::Empty>(server, requestId, body);
      break;
    case rpc::Method::create_mcp_admission_selection:
      runtimeNotOffered<rpc::McpAdmissionSelectionRequest>(server, requestId, body);
      break;
    case rpc::Method::prepare_mcp_restore_selection:
      runtimeNotOffered<rpc::McpRestoreSelectionRequest>(server, requestId, body);
      break;
    case rpc::Method::apply_mcp_configuration:
    case rpc::Method::probe_mcp:
      runtimeNotOffered<rpc::McpMembership>(server, requestId, body);
      break;
    case rpc::Method::query_skill_catalog:
      runtimeNotOffered<rpc::SkillCatalogQuery>(server, requestId, body);
      break;
    default:
      sessionNotOffered(server, requestId, *head, body);
      break;
  }
}

}  // namespace harrowby::execution_server
