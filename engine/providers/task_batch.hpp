// TaskBatch items: the child tool list and prompt of each item, the item
// record the TaskBatch tool fills, and the runner that executes the items in
// parallel under a watchdog and turns each child run's outcome into the
// item's result fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/providers/provider.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {
// The configuration of one agent run; defined by the agent layer, carried
// here by pointer only.
struct AgentRunConfig;
}  // namespace varnell::agent

namespace varnell::task_batch {

// The control bytes of one child run. The agent run polls `cancel` and
// `abortReason` (0 none, 2 timeout, else the parent's abort reason, at most
// 7); `cancel` is also the key its model requests register for the
// provider's cancel slot. `cancelSent` and `done` belong to the batch,
// `incomplete` is a result.
struct RunControl {
  std::atomic<std::uint8_t> cancel{0};
  std::atomic<std::uint8_t> abortReason{0};
  std::atomic<std::uint8_t> cancelSent{0};
  std::atomic<std::uint8_t> done{0};
  std::atomic<std::uint8_t> incomplete{0};
};

// The parent run's abort record as the watchdog reads it: bit 0 of
// `aborted` is set once the parent is aborted, `reason` holds its abort
// reason. Either pointer may be null (no parent record, reason 0).
struct ParentAbort {
  const std::atomic<std::uint8_t>* aborted = nullptr;
  const std::atomic<std::uint8_t>* reason = nullptr;
};

// Where a child's run events go: the parent's event callback (context,
// header of three words, payload, kind) that the agent run forwards child
// events to. Without a callback the events are dropped.
struct EventForwarding {
  void* context = nullptr;
  void (*callback)(void* context, std::span<const std::uint64_t, 3> header, const void* payload,
                   std::uint8_t kind) = nullptr;
};

// How an agent run ended. Stop kinds: 0 end_turn, 1 max_turns, 2 aborted,
// 3 tool_error, 4 api_error, 5 tool_loop, 6 suspended, 7 backgrounded,
// 8 budget, 9 max_tokens_exhausted, 10 stalled.
struct AgentOutcome {
  std::uint8_t stopKind = 0;
  std::string finalText;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
};

// The agent run a child is executed with: (provider interface, the
// Messages-API client when the provider is of kind 0 else null, tool
// definitions, parent context word, run control, prompt, run configuration,
// event forwarding) -> outcome or error. Runs on the item's thread.
using AgentRun = std::function<std::expected<AgentOutcome, Error>(
    const provider::ProviderInterface& provider, void* messagesClient,
    std::span<const tools::ToolDefinition> tools, const void* parentContext, RunControl& control,
    std::string_view prompt, const agent::AgentRunConfig* config, const EventForwarding& events)>;

// One TaskBatch item. The TaskBatch tool fills the inputs; the runner
// writes the start time; the item's run writes the results and then `done`.
// Result fields are read only after the runner has returned.
struct ChildSlot {
  // Inputs.
  std::uint64_t index = 0;
  std::string prompt;
  std::span<const tools::ToolDefinition> tools;
  const void* parentContext = nullptr;
  const agent::AgentRunConfig* runConfig = nullptr;
  std::unique_ptr<provider::Provider> provider;  // absent: "ProviderUnavailable"

  // Monotonic milliseconds when the item was started; 0 not started (or the
  // clock could not be read, and then the item is never timed).
  std::atomic<std::uint64_t> startMillis{0};

  // Results. Stop reason and error are static texts.
  std::string finalText;
  std::string_view stopReason = "error";
  std::string_view error;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;

  RunControl control;
};

// A copy of the tool list without the definition named exactly "TaskBatch";
// OutOfMemory when the copy cannot be made.
std::expected<std::vector<tools::ToolDefinition>, Error> childTools(
    std::span<const tools::ToolDefinition> definitions);

// The item's prompt: the template with "{{" and "}}" turned into "{" and
// "}", and every "{key}" replaced by the member `key` of the item when the
// item (JSON text) is an object that has it: a string as its characters, a
// boolean as true/false, an integer in decimal, a fraction as the shortest
// plain decimal that reads back as the same double; null, arrays, objects
// and integers beyond 64-bit signed give nothing. A placeholder whose key the
// item lacks (or whose item is not an object) stays as written. A "{" with no
// later "}" is copied. OutOfMemory when the text cannot be built.
std::expected<std::string, Error> renderItemPrompt(std::string_view templateText,
                                                   std::string_view itemJson);

// The shortest decimal text that reads back as `value`, in plain notation
// (no exponent): 0.1 -> "0.1", 1e21 -> "1000000000000000000000", 2.0 -> "2".
std::string plainShortestDecimal(double value);

}  // namespace varnell::task_batch

namespace varnell::provider {

// How runSubagent runs its items.
struct SubagentRun {
  task_batch::AgentRun agentRun;
  task_batch::EventForwarding events;
  // An item still running this long after its start is cancelled with
  // reason 2 (timeout).
  std::uint64_t itemLimitMillis = 300000;
  // How often the watchdog looks at the items.
  std::uint64_t watchdogPollMillis = 200;
};

// Runs every item, at most 8 at a time (items 0-7, then 8-15, ...; a group
// starts when the previous one has been joined), each on its own thread
// (16 MiB stack, 4096-byte guard; inline when the thread cannot start),
// under a watchdog thread that cancels items older than the limit and
// copies a parent abort into every running item. Fills each item's result
// fields and sets its done flag; returns when every thread has been joined.
void runSubagent(std::span<task_batch::ChildSlot> items, const task_batch::ParentAbort& parent,
                 const SubagentRun& run);

}  // namespace varnell::provider
