#include "engine/files/snapshots.hpp"

#include <algorithm>
#include <new>

namespace varnell::files::snapshots {

void EditSnapshots::put(std::string_view key, std::string_view before, std::string_view after) noexcept {
  if (key.empty() || before.size() > kMaxTextBytes || after.size() > kMaxTextBytes) return;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() && entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) {
      return x.second.sequence < y.second.sequence;
    });
    entries_.erase(oldest);
  }
  try {
    std::string beforeCopy(before);
    std::string afterCopy(after);
    if (found != entries_.end()) {
      found->second = Snapshot{std::move(beforeCopy), std::move(afterCopy), nextSequence_};
    } else {
      entries_.emplace(std::string(key), Snapshot{std::move(beforeCopy), std::move(afterCopy), nextSequence_});
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  ++nextSequence_;
}

std::optional<Snapshot> EditSnapshots::lookup(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t EditSnapshots::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varnell::files::snapshots
