// The run's requirement ledger: the task list that TaskCreate and TaskUpdate
// write during a run, shared between the task tools and the turn loop and
// guarded by one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnell::task_list {

// Item status bytes. Completed and deleted items have bit 1 set; the ledger
// counts an item as open while that bit is clear.
inline constexpr std::uint8_t kStatusPending = 0;
inline constexpr std::uint8_t kStatusInProgress = 1;
inline constexpr std::uint8_t kStatusCompleted = 2;
inline constexpr std::uint8_t kStatusDeleted = 3;

inline constexpr bool isClosedStatus(std::uint8_t status) noexcept { return (status & 0x02U) != 0; }

// One task of the list; the task tools own the fields beyond these.
struct TaskRecord {
  std::string id;
  std::uint8_t status = kStatusPending;
  // The agent that claimed the task; absent when nobody did.
  std::optional<std::string> claimedBy{};
};

class TaskRecords {
 public:
  TaskRecords() = default;
  TaskRecords(const TaskRecords&) = delete;
  TaskRecords& operator=(const TaskRecords&) = delete;

  // Appends a task. Allocation failure throws std::bad_alloc and leaves the
  // list as it was.
  void add(TaskRecord item);
  // Sets the status byte of the item at `index`; an index past the end is a
  // broken invariant.
  void setStatus(std::size_t index, std::uint8_t status);
  // The separate item counter, kept beside the items in memory.
  void setItemCounter(std::uint64_t value);
  // The name of the agent that owns this list; absent for a list that is
  // not an agent's own.
  void setAgentName(std::optional<std::string> name);
  // The key naming the scope of the list (a run's requirement ledger is
  // keyed by its scope text, owner key or run identity). The stored copy is
  // replaced only when it differs.
  void setScopeKey(std::string_view key);
  std::string scopeKey() const;
  std::size_t size() const;

  // Calls reader(items, itemCounter) with the mutex held and returns what it
  // returns. The reader must not call back into this list.
  template <class Reader>
  decltype(auto) read(Reader&& reader) const {
    std::lock_guard lock(mutex_);
    return std::forward<Reader>(reader)(std::span<const TaskRecord>(items_), itemCounter_);
  }

  // Calls reader(items, agentName) with the mutex held and returns what it
  // returns; agentName is absent when the list has no agent name. The reader
  // must not call back into this list.
  template <class Reader>
  decltype(auto) readClaims(Reader&& reader) const {
    std::lock_guard lock(mutex_);
    std::optional<std::string_view> agent;
    if (agentName_) agent = *agentName_;
    return std::forward<Reader>(reader)(std::span<const TaskRecord>(items_), agent);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TaskRecord> items_;
  std::uint64_t itemCounter_ = 0;
  std::optional<std::string> agentName_;
  std::string scopeKey_;
};

}  // namespace varnell::task_list
