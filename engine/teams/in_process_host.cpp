#include "engine/teams/in_process_host.hpp"

#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"

namespace varnell::team {

InProcessHost::~InProcessHost() { shutdown(); }

std::expected<void, Error> InProcessHost::beginSpawn() {
  std::lock_guard guard(lock_);
  if (closing_) return std::unexpected(Error::RegistryClosed);
  ++spawnsInFlight_;
  return {};
}

void InProcessHost::finishSpawn(std::unique_ptr<TeammateSlot> slot) {
  std::lock_guard guard(lock_);
  if (spawnsInFlight_ == 0) panic("team: finishSpawn without beginSpawn");
  if (slot) slots_.push_back(std::move(slot));
  --spawnsInFlight_;
}

void InProcessHost::shutdown() noexcept {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (spawnsInFlight_ == 0) break;
    }
    clock::sleepMillis(1);
  }

  std::vector<std::unique_ptr<TeammateSlot>> slots;
  {
    std::lock_guard guard(lock_);
    slots.swap(slots_);
    for (auto& slot : slots) {
      std::uint8_t expected = 0;
      slot->cancel.compare_exchange_strong(expected, 1);
      slot->stop.store(1);
    }
  }
  for (auto& slot : slots) {
    std::lock_guard guard(slot->lock);
    if (slot->cancelRequest) slot->cancelRequest(slot->stop);
  }
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
  // The slots are freed here, after every thread has ended.
}

bool InProcessHost::closing() const {
  std::lock_guard guard(lock_);
  return closing_;
}

std::size_t InProcessHost::slotCount() const {
  std::lock_guard guard(lock_);
  return slots_.size();
}

}  // namespace varnell::team
