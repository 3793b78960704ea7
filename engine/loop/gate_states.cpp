#include "engine/loop/gate_states.hpp"

#include <limits>
#include <span>

#include "engine/agents/task_list.hpp"

namespace varnell::gates {

LedgerCounts countLedgerItems(const task_list::TaskRecords* tasks) {
  if (tasks == nullptr) return {};
  return tasks->read([](std::span<const task_list::TaskRecord> items, std::uint64_t counter) {
    LedgerCounts counts;
    for (const task_list::TaskRecord& item : items) {
      if (!task_list::isClosedStatus(item.status)) ++counts.open;
    }
    const std::uint64_t inMemory = items.size();
    counts.total = counter > std::numeric_limits<std::uint64_t>::max() - inMemory
                       ? std::numeric_limits<std::uint64_t>::max()
                       : inMemory + counter;
    return counts;
  });
}

void VerifierGateState::reset() {
  if (snapshot.has_value()) snapshot->remove();
  *this = VerifierGateState{};
}

}  // namespace varnell::gates
