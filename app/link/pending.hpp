// The calling side's table of calls in flight. Each call gets a fresh id
// (the first call of a link has id 1; ids are never reused) and a slot
// before its request is sent; the reader thread deposits the reply into the
// slot, and the calling thread claims it. Closing the table (the link is
// lost or stopped) makes every waiting claim answer lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "app/link/payload.hpp"

namespace harrowby::link::pending {

enum class Error : std::uint8_t { Closed, CorrelationExhausted, OutOfMemory };

// The one way a claim fails: the call's answer will never come.
enum class Lost : std::uint8_t { lost };

class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // Closes the table first; no thread may still be inside it.
  ~Table();

  // Allocates the slots (OutOfMemory). The UI process uses 128, the
  // execution process 64.
  std::expected<void, Error> init(std::size_t slots);

  // A new id in a free slot; waits while every slot is occupied. Closed once
  // the table is closed, CorrelationExhausted when the last id handed out is
  // the largest u64.
  std::expected<std::uint64_t, Error> openWaiting();

  // Waits for the reply of `id` and frees its slot; the caller owns the
  // bytes. lost at once for id 0 or an id no slot holds, and once the table
  // is closed.
  std::expected<payload::Buffer, Lost> claim(std::uint64_t id);

  // Like claim, but while no reply is there it waits at most `interval` at a
  // time and calls `poll` after each wait, until `poll` reports that it has
  // acted (true); then it waits like claim.
  std::expected<payload::Buffer, Lost> claimWatching(std::uint64_t id,
                                                     std::chrono::milliseconds interval,
                                                     const std::function<bool()>& poll);

  // Takes the reply of `id`. It is kept only when a call waits for that id
  // and has no reply yet; otherwise (unknown id, second reply) it is wiped
  // and dropped. On a closed table it is dropped and the slot freed.
  void deposit(std::uint64_t id, payload::Buffer reply);

  // Frees the slot of a call whose request was never queued.
  void discardUnsent(std::uint64_t id);

  // Marks the table closed, wipes every reply not yet claimed (the slots
  // stay, so their claimers learn the call was lost) and wakes everyone.
  void close();

  bool closed() const;

 private:
  struct Slot {
    std::uint64_t id = 0;
    payload::Buffer reply;
    bool replied = false;
    bool occupied = false;
  };

  Slot* find(std::uint64_t id) noexcept;
  std::expected<payload::Buffer, Lost> finish(Slot& slot);
  std::expected<payload::Buffer, Lost> claimImpl(std::uint64_t id,
                                                 std::chrono::milliseconds interval,
                                                 const std::function<bool()>* poll);

  std::unique_ptr<Slot[]> slots_;
  std::size_t slotCount_ = 0;
  std::size_t open_ = 0;
  std::uint64_t lastId_ = 0;
  bool closed_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace harrowby::link::pending
