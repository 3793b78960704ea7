// Environment faults: tool failures that are not the model's doing and that
// trying again cannot fix (a missing executable, a broken sandbox, an
// unusable working directory). The tool reports them as a system error it
// marks not recoverable. The loop counts them over the whole run (the count
// never goes down and carries over into later loop invocations), reports
// each one, and stops the run once three have happened instead of letting
// the model loop against a broken environment.
//
// After every tool round the loop calls noteEnvironmentFaults; at the next
// turn boundary, once the round's results are in the conversation and before
// the stall gate's decision, endForEnvironmentFaults.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "engine/loop/run_end.hpp"
#include "engine/loop/stall_gate.hpp"

namespace varnell::tools {
struct PendingCall;
}

namespace varnell::agent {

inline constexpr std::uint32_t kEnvironmentFaultLimit = 3;

// True for a tool error result of the engine's form that says the
// environment failed: at least 9 bytes beginning with "{\"error\":", a
// "category" member whose string is "system_error", and a first
// "\"recoverable\":" followed (after spaces and tabs) by the literal false.
// A missing "recoverable", the literal true or any other value gives false.
bool isEnvironmentFault(std::string_view resultText) noexcept;

// One counted fault, for loop event 20: the tool's name, the result's "code"
// and "detail" strings as written (escapes kept; empty when absent), the run's
// fault count including this fault, and the limit. The texts are views into
// the call's record and its result.
struct EnvironmentFault {
  std::string_view toolName;
  std::string_view code;
  std::string_view detail;
  std::uint32_t count = 0;
  std::uint32_t limit = kEnvironmentFaultLimit;
};

using EnvironmentFaultReport = std::function<void(const EnvironmentFault& fault)>;

// After a tool round: for each call with an error result, in call order,
// whose result is an environment fault, raises `faultCount` by one
// (saturating) and reports the fault. Returns the number of faults found.
std::uint32_t noteEnvironmentFaults(std::span<const tools::PendingCall> calls,
                                    std::uint32_t& faultCount,
                                    const EnvironmentFaultReport& report);

// At the turn boundary: when the run's fault count is above 2, sends the
// environment stop event (kind 36, the count), the pre-finish event (kind
// 30), notifies the Stop hooks with "tool_loop" and ends the run with stop
// reason tool_loop; returns true then, false otherwise.
bool endForEnvironmentFaults(TurnResult& result, std::uint32_t faultCount,
                             const GateStopContext& stop);

}  // namespace varnell::agent
