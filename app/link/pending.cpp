#include "app/link/pending.hpp"

#include <limits>
#include <new>

namespace harrowby::link::pending {

Table::~Table() { close(); }

std::expected<void, Error> Table::init(std::size_t slots) {
  std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[slots]);
  if (!fresh) return std::unexpected(Error::OutOfMemory);
  std::lock_guard lock(mutex_);
  slots_ = std::move(fresh);
  slotCount_ = slots;
  open_ = 0;
  lastId_ = 0;
  closed_ = false;
  return {};
}

Table::Slot* Table::find(std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].occupied && slots_[i].id == id) return &slots_[i];
  }
  return nullptr;
}

std::expected<std::uint64_t, Error> Table::openWaiting() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::unexpected(Error::Closed);
    if (lastId_ == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(Error::CorrelationExhausted);
    }
    if (open_ < slotCount_) break;
    changed_.wait(lock);
  }
  for (std::size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    if (slot.occupied) continue;
    slot.occupied = true;
    slot.replied = false;
    slot.id = ++lastId_;
    ++open_;
    return slot.id;
  }
  return std::unexpected(Error::Closed);  // unreachable: open_ counts the occupied slots
}

std::expected<payload::Buffer, Lost> Table::finish(Slot& slot) {
  payload::Buffer reply = std::move(slot.reply);
  const bool replied = slot.replied && !closed_;
  slot = Slot{};
  --open_;
  changed_.notify_all();
  if (!replied) return std::unexpected(Lost::lost);
  return reply;
}

std::expected<payload::Buffer, Lost> Table::claimImpl(std::uint64_t id,
                                                      std::chrono::milliseconds interval,
                                                      const std::function<bool()>* poll) {
  std::unique_lock lock(mutex_);
  Slot* slot = find(id);
  if (slot == nullptr) return std::unexpected(Lost::lost);
  for (;;) {
    if (closed_) {
      // A deposit on the closed table may have freed the slot already.
      if (slot->occupied && slot->id == id) return finish(*slot);
      return std::unexpected(Lost::lost);
    }
    if (slot->replied) return finish(*slot);
    if (poll == nullptr) {
      changed_.wait(lock);
      continue;
    }
    changed_.wait_for(lock, interval);
    if (closed_ || slot->replied) continue;
    lock.unlock();
    const bool acted = (*poll)();
    lock.lock();
    if (acted) poll = nullptr;
  }
}

std::expected<payload::Buffer, Lost> Table::claim(std::uint64_t id) {
  return claimImpl(id, std::chrono::milliseconds(0), nullptr);
}

std::expected<payload::Buffer, Lost> Table::claimWatching(std::uint64_t id,
                                                          std::chrono::milliseconds interval,
                                                          const std::function<bool()>& poll) {
  return claimImpl(id, interval, &poll);
}

void Table::deposit(std::uint64_t id, payload::Buffer reply) {
  {
    std::lock_guard lock(mutex_);
    Slot* slot = find(id);
    if (slot == nullptr) return;  // nobody waits: `reply` is wiped as it goes
    if (closed_) {
      *slot = Slot{};
      --open_;
    } else {
      if (slot->replied) return;  // a second reply: the first stays
      slot->reply = std::move(reply);
      slot->replied = true;
    }
  }
  changed_.notify_all();
}

void Table::discardUnsent(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (slot == nullptr) return;
  *slot = Slot{};
  --open_;
  changed_.notify_all();
}

void Table::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    slots_[i].reply.reset();
    slots_[i].replied = false;
  }
  changed_.notify_all();
}

bool Table::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace harrowby::link::pending
