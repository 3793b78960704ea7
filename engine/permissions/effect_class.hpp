// What a tool call did to the workspace, as the turn loop's delivery cadence
// sees it: it only explored, it was bookkeeping, or it changed (or may have
// changed) something. A cadence heuristic, looser than the read-only check
// that guards permissions; anything it cannot judge is a mutation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace varnell::command_analysis {

// The simple commands of a shell line: cut at unquoted newlines, ";", "&&",
// "&", "||", "|&" and "|" (not the "&" of "<&" / ">&", not the "|" of
// ">|"), each trimmed of blanks, carriage returns and newlines, empty ones
// dropped. Slices of the input. Allocation failure throws std::bad_alloc.
std::vector<std::string_view> splitSegments(std::string_view text);

}  // namespace varnell::command_analysis

namespace varnell::effects {

enum class EffectClass : std::uint8_t { exploration = 0, neutral = 1, mutation = 2 };

// Never fails: unreadable arguments or a lack of memory give mutation.
EffectClass classifyToolCall(std::string_view toolName, std::string_view arguments) noexcept;

// Exploration calls of a round before its first mutation.
struct ExplorationTally {
  std::uint32_t count = 0;  // saturates
  bool mutated = false;
};

// One call of a round as the counter sees it.
struct CountedCall {
  std::string_view toolName;
  std::string_view arguments;
  bool settled = true;     // the call ran or was refused, and was not deferred
  bool heldBack = false;   // kept out of the round's results
  bool hasResult = true;   // a result text is present
  // The call is known to have changed something: a successful write, a
  // flag of the mutation-target analysis, or a recorded target of kind 0.
  bool mutationEvidence = false;
};

void countExplorationCalls(ExplorationTally& tally, std::span<const CountedCall> calls) noexcept;

}  // namespace varnell::effects
