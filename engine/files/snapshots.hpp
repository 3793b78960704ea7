// Edit snapshots: the text of a file before and after a change, kept in a
// small bounded store under the writing context's snapshot key so that the
// owner of the context can read the last change of each key back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/files/string_map.hpp"

namespace varnell::files::snapshots {

struct Snapshot {
  std::string before;
  std::string after;
  std::uint64_t sequence = 0;  // the store's counter at the last put of the key
};

// Shared by every call of a session; every access holds the store's lock.
class EditSnapshots {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxTextBytes = 1048576;

  // Keeps copies of both texts under the key. Nothing is kept for an empty
  // key or a text above kMaxTextBytes. A new key in a full store first evicts
  // the key put longest ago (a put renews a key); when the copies cannot be
  // made nothing is kept, though an eviction stands. Never fails.
  void put(std::string_view key, std::string_view before, std::string_view after) noexcept;

  // Copies of the key's texts; nothing for an unknown key. Allocation
  // failure throws std::bad_alloc.
  std::optional<Snapshot> lookup(std::string_view key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  StringMap<Snapshot> entries_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace varnell::files::snapshots
