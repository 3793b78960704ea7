// The transport engine's pool state, shared by the engine's source and the
// pool's tests (which set slots up without network I/O).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/logging/transport.hpp"

namespace transport {

// One connection slot. Its bookkeeping (`busy`, `owner`, `closeOnRelease`,
// `lastUsed`, `idleLimit`, `idleOrigin`) changes under the engine mutex; the
// connections and the client are used only by whoever holds the slot busy.
struct Slot {
  std::optional<varnell::http::Client> client;
  // The pooled connection (at most one) and the origin it was opened for;
  // a slot has an idle connection when `idleOrigin` is set.
  std::unique_ptr<varnell::http::Connection> idle;
  std::optional<Origin> idleOrigin;
  // The connection of the operation holding the slot.
  std::unique_ptr<varnell::http::Connection> inUse;

  std::int64_t created = 0;   // awake clock
  std::int64_t lastUsed = 0;  // awake clock
  std::int64_t idleLimit = std::chrono::nanoseconds(kDefaultIdleLimit).count();
  std::int64_t bundleLoadedAt = 0;  // awake clock
  bool bundleLoaded = false;
  bool busy = false;
  OwnerKey owner;
  bool closeOnRelease = false;
  // Response bytes arrived since the last request write.
  std::atomic<bool> dataSeen{false};

  bool hasIdle() const noexcept { return idleOrigin.has_value(); }
};

struct Engine::State {
  EngineOptions options;
  std::array<Slot, kSlots> slots;

  mutable std::mutex mutex;
  std::int64_t lastReport = 0;
  std::array<std::uint64_t, 3> inFlight{};
  std::uint64_t resolutionsInFlight = 0;
  std::uint64_t nextOperationId = 1;
  std::array<ConsumerStats, kConsumers> stats{};
  std::uint64_t retired = 0;
  bool dirty = false;

  // Idle too long, or the connection is 300 s old or older.
  bool expired(const Slot& slot, std::int64_t now) const noexcept;
  // Closes the slot's pooled connection; the caller holds the slot busy.
  void discardIdle(Slot& slot);
  // discardIdle, then the slot is free again.
  void evict(std::size_t slot);
  // With the mutex held, for a slot with an idle connection being released:
  // the oldest other free slot pooling the same origin when three or more
  // do (marked busy for eviction).
  std::optional<std::size_t> originSurplus(std::size_t released);
  std::expected<Engine::Lease, Failure> lease(const Origin& origin, const OwnerKey& owner,
                                              bool fresh);
  // Ends an operation's hold on the engine (see Engine::run).
  void release(Operation::State& operation);
};

}  // namespace transport
