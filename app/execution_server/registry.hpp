// The ids the UI process names objects of this process by. The session
// registry: one entry per engine session the UI process created or
// restored, counted while requests use it, retired once and destroyed with
// its last reference; ids start at 1 and are never reused. The catalog
// leases: the skill catalogs the UI process holds, behind a gate that
// shutdown closes once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "app/link/error_code.hpp"
#include "app/session/catalog.hpp"
#include "app/session/port_impl.hpp"

namespace harrowby::execution_server {

using PortError = link::error_code::PortError;

struct RegistryEntry {
  std::uint64_t sessionKey = 0;  // the engine session's id, as its events carry it
  std::uint64_t sessionRouteId = 0;
  session::port_impl::SessionPort session;
  std::uint64_t registryId = 0;
  std::uint32_t references = 0;
  bool removed = false;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // A new entry under the next id; OutOfMemory leaves everything as it was.
  std::expected<std::uint64_t, PortError> add(std::uint64_t sessionKey, std::uint64_t sessionRouteId,
                                               session::port_impl::SessionPort session);

  // The entry with one more reference, or null for an id never issued or
  // already retired.
  RegistryEntry* acquire(std::uint64_t registryId);

  // One reference fewer; a retired entry goes with its last reference.
  void release(RegistryEntry* entry);

  // Retires the id of an entry the caller holds: later acquires of it find
  // nothing; the entry lives until its last reference is released.
  void retire(RegistryEntry* entry);

 private:
  std::unordered_map<std::uint64_t, RegistryEntry*> entries_;
  std::uint64_t nextId_ = 0;
  std::mutex mutex_;
};

class Leases {
 public:
  Leases() = default;
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // Takes the gate shared; false (and the gate given back) once closed.
  bool beginCall();
  // Gives the shared hold of a successful beginCall back.
  void endCall();

  // A new lease id (from 1, never reused) for a catalog; OutOfMemory.
  std::expected<std::uint64_t, PortError> add(catalog::Lease* lease);
  // The catalog of a lease id, if the table has it.
  std::optional<catalog::Lease*> find(std::uint64_t leaseId);
  // Takes the id out of the table.
  void remove(std::uint64_t leaseId);

  // Once, at shutdown: waits for every call holding the gate, closes the
  // table, and gives each catalog still held back through the runtime port
  // in id order. A refusal is logged ("execution.catalog_release_failed"
  // with its reason) and the next catalog is still given back. Returns the
  // number of refusals.
  std::size_t close(void* runtime, const session::port_impl::RuntimeVtable& port);

 private:
  std::shared_mutex gate_;
  std::map<std::uint64_t, catalog::Lease*> leases_;
  std::uint64_t nextId_ = 0;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace harrowby::execution_server
