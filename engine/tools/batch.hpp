// Tool rounds: running the admitted calls of one model response, and
// starting single calls early while the response still streams.
//
// runBatch cuts the round into groups of neighbouring calls of the same
// concurrency class. A concurrent group of two or more calls runs on tool
// threads in waves of at most eight; every other group runs on the calling
// thread, one call after another. Each result goes into its own record, so
// results come back in block order whatever order the calls finish in.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/tools/execute.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_thread.hpp"

namespace varnell::tools::exec {

inline constexpr std::size_t kMaxWave = 8;
inline constexpr std::size_t kMaxEarlyOutstanding = 8;

enum class Concurrency : std::uint8_t { notEligible = 0, sequential = 1, concurrent = 2 };

// The concurrency class of one call of a round.
Concurrency concurrencyClass(const PendingCall& call, const ToolContext& context);

// Stores an execution outcome into the call's record.
void storeOutcome(PendingCall& call, ExecutionOutcome&& outcome);

// Runs every call in state toRun that did not run early. HostToolFatal: a
// call ended fatal; the calls after it in its sequential group, the later
// waves of its concurrent group and all later groups did not run.
// OutOfMemory: a call could not be accounted for. Graph-task evidence is
// recorded after every group that ran (and for early-executed calls).
std::expected<void, Error> runBatch(std::span<PendingCall> calls, const ToolContext& context,
                                    std::string_view requestId);

// The early starts of one model response. Destroying it joins every thread
// still outstanding.
class EarlyStart {
 public:
  EarlyStart() = default;
  EarlyStart(const EarlyStart&) = delete;
  EarlyStart& operator=(const EarlyStart&) = delete;
  ~EarlyStart();

  // Starts the call on a tool thread unless eight early calls are already
  // outstanding (then it runs later in the batch). When no thread can be
  // started the call runs at once on this thread. The context must outlive
  // the early start.
  void runOnThread(const ToolContext& context, std::string_view callId, std::string_view toolName,
                   std::string arguments, std::string_view requestId);

  // Joins and takes the early results into the calls in state toRun with
  // the same call id; a call whose early start failed is left to the batch.
  void collect(std::span<PendingCall> calls);

  std::size_t outstanding() const noexcept;

 private:
  struct Slot {
    std::string callId;
    std::string toolName;
    std::string arguments;
    std::string requestId;
    Completed result;
    ToolThread thread;
    bool consumed = false;
    bool failed = false;
  };
  static void runSlot(Slot& slot, const ToolContext& context);

  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace varnell::tools::exec
