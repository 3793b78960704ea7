// The projection of the runtime's task records into the task records of a
// history candidate. Texts and lists the task already holds are borrowed;
// only lists and hexadecimal texts are allocated, in the caller's arena. The
// result may be read only while the task record is unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "app/files/checkpoint_record.hpp"
#include "app/history/candidate.hpp"
#include "app/runtime/task.hpp"

namespace persistence {

// A checkpoint to store in place of the task's own, for the task it names.
struct CheckpointOverride {
  std::uint64_t task_id = 0;
  const checkpoint_record::Record* checkpoint = nullptr;  // may be null: store none
  state::CheckpointAnchor anchor = state::CheckpointAnchor::none;
  bool present = false;
};

// One task wire. OutOfMemory releases everything this call allocated and
// nothing else of the arena.
std::expected<TaskWire, Error> projectTask(Arena& arena, const runtime::Task& task,
                                           const CheckpointOverride& checkpointOverride);

// Task wires for every task, in order; on a failure the wires built so far
// are released and the error returned.
std::expected<List<TaskWire>, Error> projectTasks(Arena& arena,
                                                  std::span<const runtime::Task* const> tasks,
                                                  const CheckpointOverride& checkpointOverride);

// The history-state record the runtime builds around its task wires, with
// the arena that owns every list and hexadecimal text they need. Everything
// is released with it.
struct TaskStateWireScratch {
  explicit TaskStateWireScratch(std::pmr::memory_resource* upstream) : arena(upstream) {}

  Arena arena;
  TaskStateWire state;
};

}  // namespace persistence
