#include "engine/agents/task_list.hpp"

#include "engine/base/panic.hpp"

namespace varnell::task_list {

void TaskRecords::add(TaskRecord item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

void TaskRecords::setStatus(std::size_t index, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) varnell::panic("task list: status set on an item past the end");
  items_[index].status = status;
}

void TaskRecords::setItemCounter(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  itemCounter_ = value;
}

void TaskRecords::setAgentName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  agentName_ = std::move(name);
}

void TaskRecords::setScopeKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (scopeKey_ != key) scopeKey_.assign(key);
}

std::string TaskRecords::scopeKey() const {
  std::lock_guard lock(mutex_);
  return scopeKey_;
}

std::size_t TaskRecords::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace varnell::task_list
