// Evidence of graph tasks: while the agent works on a task of the knowledge
// graph (a task of the run's task list with an id "kg-<number>", in progress
// and claimed by this agent), every successful tool call of a batch leaves
// keys on that task in the knowledge-graph client's evidence set: which
// tools of a fixed set it used ("tool:<name>"), which files it named and
// which of them it wrote (paths relative to the project root).
//
// Locks: the task list's mutex is taken to find the task and released
// before the evidence lock is taken; the two are never held together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/knowledge/client.hpp"

namespace varnell::task_list {
class TaskRecords;
}

namespace varnell::tools {
struct ToolContext;
struct PendingCall;
}  // namespace varnell::tools

namespace varnell::tools::exec {

// Adds the evidence of the calls of one group that ran successfully to the
// current graph task. Does nothing without a ready knowledge-graph client
// and a task list, or when there is no single current graph task. Never
// fails: any problem only means less evidence.
void recordTaskEvidence(const ToolContext& context, std::span<const PendingCall> calls) noexcept;

// The number of the one task of the list that is in progress, has an id
// "kg-<number>" and is claimed by the list's agent (or by nobody, or the
// list has no agent name). Nothing when no task qualifies, when two do, or
// when the first one's number does not parse or is 0. Takes the list's mutex.
std::optional<std::uint64_t> currentGraphTask(const task_list::TaskRecords& tasks);

// The evidence key of a decoded path argument, relative to the root (the
// context's root directory, else its working directory): trimmed, checked,
// backslashes made "/", an absolute path cut below the root (nothing when it
// is not under it), leading "./" removed; nothing for an empty remainder or
// one with a ".." component. Allocation failure throws std::bad_alloc.
std::optional<std::string> fileEvidenceKey(std::string_view path, std::string_view root);

// Adds {task, key, kind} unless it is there already. The key is trimmed and
// must be 1 to 512 bytes of UTF-8 without control bytes (else nothing
// happens); a task past 64 keys or a set past 256 entries counts a dropped
// key instead. Task 0 adds nothing. The caller holds the evidence lock.
void addTaskEvidence(EvidenceSet& set, std::uint64_t task, EvidenceKind kind,
                     std::string_view key) noexcept;

// Counts one dropped key for the task (saturating); a task not yet in the
// dropped list is added only while the list holds fewer than 256 tasks. The
// caller holds the evidence lock.
void countDroppedEvidence(EvidenceSet& set, std::uint64_t task) noexcept;

// True when the path is the root or below it, at a component boundary.
// Paths beginning with a drive ("C:/") or "//" compare the root's length
// ignoring ASCII case, others byte for byte.
bool isUnderRoot(std::string_view path, std::string_view root) noexcept;

// True when a "/"-separated part of the path is exactly "..".
bool pathHasDotDot(std::string_view path) noexcept;

}  // namespace varnell::tools::exec
