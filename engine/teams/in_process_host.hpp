// The in-process teammate host: teammates that run as threads of the lead's
// process, one slot each. This holds what stopping them needs; starting a
// teammate goes through beginSpawn / finishSpawn so that a shutdown waits for
// a spawn in flight and refuses new ones.
//
// Lock order: the host's lock, then a slot's lock. Neither is held while the
// shutdown sleeps or joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::team {

// One in-process teammate.
struct TeammateSlot {
  std::string name;
  // Guards cancelRequest.
  std::mutex lock;
  // Set to 1 once the teammate must stop; the teammate's runs use it as
  // their abort flag and read it without a lock.
  std::atomic<std::uint8_t> stop{0};
  // Set once, from 0 to 1, when the host cancels the teammate.
  std::atomic<std::uint8_t> cancel{0};
  // Interrupts the teammate's model request in flight, given the stop flag;
  // empty while no provider is installed.
  std::function<void(std::atomic<std::uint8_t>& stop)> cancelRequest;
  // The teammate's thread; joined by the shutdown when it is joinable.
  std::thread thread;
};

class InProcessHost {
 public:
  InProcessHost() = default;
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;
  // A host that still holds slots is stopped first.
  ~InProcessHost();

  // Counts a spawn in flight. RegistryClosed once the host is closing.
  std::expected<void, Error> beginSpawn();
  // Ends a spawn begun with beginSpawn: publishes the slot when there is one
  // (a slot published while closing is still stopped by the shutdown) and
  // counts the spawn as finished.
  void finishSpawn(std::unique_ptr<TeammateSlot> slot);

  // Marks the host closing (never cleared), waits in 1 ms sleeps until no
  // spawn is in flight, takes every slot out, sets its cancel flag (0 to 1)
  // and its stop flag, calls its cancelRequest under the slot's lock, joins
  // its thread and frees it. Cannot fail; a second call finds nothing left.
  void shutdown() noexcept;

  bool closing() const;
  std::size_t slotCount() const;

 private:
  mutable std::mutex lock_;
  bool closing_ = false;
  std::uint32_t spawnsInFlight_ = 0;
  std::vector<std::unique_ptr<TeammateSlot>> slots_;
};

}  // namespace varnell::team
