// The knowledge-graph client as the tool execution core sees it: the store's
// readiness and the evidence that successful tool calls leave on the graph
// task the agent is working on. The client owns the evidence set; the tool
// batches add to it under the evidence lock (engine/tools/task_evidence.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::tools::exec {

// What an evidence key says about a task.
enum class EvidenceKind : std::uint8_t {
  file_named = 0,    // a file the call named
  tool_used = 1,     // a tool of the tracked set was used
  file_written = 2,  // a file the call wrote
};

struct EvidenceEntry {
  std::uint64_t task = 0;
  std::string key;
  EvidenceKind kind = EvidenceKind::file_named;
};

struct DroppedEvidence {
  std::uint64_t task = 0;
  std::uint64_t count = 0;  // saturating
};

// Limits of the set: entries in all, entries per task, tasks with a dropped
// count, key length in bytes.
inline constexpr std::size_t kMaxEvidenceEntries = 256;
inline constexpr std::size_t kMaxEvidencePerTask = 64;
inline constexpr std::size_t kMaxDroppedTasks = 256;
inline constexpr std::size_t kMaxEvidenceKeyBytes = 512;

// Entries in insertion order, and how many keys each task could not keep.
struct EvidenceSet {
  std::vector<EvidenceEntry> entries;
  std::vector<DroppedEvidence> dropped;
};

}  // namespace varnell::tools::exec

namespace varnell::lodestar {

// Where a session's knowledge graph lives.
struct Config {
  // The store's directory; empty: below the engine state root.
  std::string storeDirectory;
};

// One run's handle on the task knowledge graph (the parts the tool execution
// core uses).
struct Client {
  // Opens the client for one run. The store itself is opened separately
  // (openStore); a client without a store still collects evidence.
  static std::expected<std::unique_ptr<Client>, Error> openForRun(const Config& config,
                                                                 std::string_view stateRoot);
  // Opens the client's store; false (and storeReady clear) when it cannot
  // be used.
  bool openStore();

  std::string storeDirectory;
  // The client is configured and its store can be used.
  bool storeReady = false;
  // Guards `evidence`; never held together with the task list's mutex.
  std::mutex evidenceLock;
  tools::exec::EvidenceSet evidence;
};

}  // namespace varnell::lodestar
