#include "app/execution_server/registry.hpp"

#include <new>

#include "app/logging/logging.hpp"
#include "engine/base/panic.hpp"

namespace harrowby::execution_server {

Registry::~Registry() {
  for (auto& [id, entry] : entries_) delete entry;
}

std::expected<std::uint64_t, PortError> Registry::add(std::uint64_t sessionKey,
                                                      std::uint64_t sessionRouteId,
                                                      session::port_impl::SessionPort session) {
  auto* entry = new (std::nothrow) RegistryEntry{
      .sessionKey = sessionKey, .sessionRouteId = sessionRouteId, .session = session};
  if (entry == nullptr) return std::unexpected(PortError::OutOfMemory);
  std::lock_guard lock(mutex_);
  try {
    entries_.reserve(entries_.size() + 1);
  } catch (const std::bad_alloc&) {
    delete entry;
    return std::unexpected(PortError::OutOfMemory);
  }
  entry->registryId = ++nextId_;
  entries_.emplace(entry->registryId, entry);
  return entry->registryId;
}

RegistryEntry* Registry::acquire(std::uint64_t registryId) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(registryId);
  if (found == entries_.end()) return nullptr;
  ++found->second->references;
  return found->second;
}

void Registry::release(RegistryEntry* entry) {
  bool destroy = false;
  {
    std::lock_guard lock(mutex_);
    if (entry->references == 0) varnell::panic("registry entry released without a reference");
    --entry->references;
    destroy = entry->removed && entry->references == 0;
  }
  if (destroy) delete entry;
}

void Registry::retire(RegistryEntry* entry) {
  std::lock_guard lock(mutex_);
  if (entry->removed) return;
  entries_.erase(entry->registryId);
  entry->removed = true;
}

bool Leases::beginCall() {
  gate_.lock_shared();
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
  }
  if (closed) {
    gate_.unlock_shared();
    return false;
  }
  return true;
}

void Leases::endCall() { gate_.unlock_shared(); }

std::expected<std::uint64_t, PortError> Leases::add(catalog::Lease* lease) {
  std::lock_guard lock(mutex_);
  try {
    leases_.emplace(nextId_ + 1, lease);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PortError::OutOfMemory);
  }
  return ++nextId_;
}

std::optional<catalog::Lease*> Leases::find(std::uint64_t leaseId) {
  std::lock_guard lock(mutex_);
  const auto found = leases_.find(leaseId);
  if (found == leases_.end()) return std::nullopt;
  return found->second;
}

void Leases::remove(std::uint64_t leaseId) {
  std::lock_guard lock(mutex_);
  leases_.erase(leaseId);
}

std::size_t Leases::close(void* runtime, const session::port_impl::RuntimeVtable& port) {
  std::map<std::uint64_t, catalog::Lease*> held;
  {
    std::unique_lock gate(gate_);
    std::lock_guard lock(mutex_);
    closed_ = true;
    held.swap(leases_);
  }
  std::size_t refusals = 0;
  for (const auto& [id, lease] : held) {
    if (auto released = port.releaseSkillCatalog(runtime, lease); !released) {
      ++refusals;
      logging::log(engine::Level::warn, engine::Event::execution_catalog_release_failed,
                   contract::Fields::catalogReleaseFailed(link::error_code::name(released.error())));
    }
  }
  return refusals;
}

}  // namespace harrowby::execution_server
