#include "engine/loop/streamed_tool_runs.hpp"

#include <unistd.h>

#include <utility>

namespace varnell::agent {

void StreamedToolRuns::start(std::string id, std::string name, std::string canonical,
                             const std::function<EarlyResult(const std::string&, const std::string&,
                                                             const std::string&)>& run) {
  auto entry = std::make_unique<Entry>();
  entry->id = std::move(id);
  entry->name = std::move(name);
  entry->canonical = std::move(canonical);
  Entry* raw = entry.get();
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // The entry outlives the thread: it is only freed after the join.
  raw->thread = std::thread([raw, run] { raw->result = run(raw->id, raw->name, raw->canonical); });
}

std::optional<EarlyResult> StreamedToolRuns::take(std::string_view id) {
  Entry* found = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry->id == id && !entry->taken) {
        found = entry.get();
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  if (found->thread.joinable()) found->thread.join();
  found->taken = true;
  return std::move(found->result);
}

void StreamedToolRuns::reset() {
  std::vector<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    if (entry->thread.joinable()) entry->thread.join();
    if (!entry->taken && entry->result) {
      for (const std::string& path : entry->result->captureFiles) ::unlink(path.c_str());
    }
  }
}

std::size_t StreamedToolRuns::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varnell::agent
