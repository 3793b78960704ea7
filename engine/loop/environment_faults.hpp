// Environment faults: tool failures that are not the model's doing and that
// trying again cannot fix (a missing executable, a broken sandbox, an
// unusable working directory). The tool reports them as a system error it
// marks not recoverable. The loop counts them over the whole run (the count
// never goes down and carries over into later loop invocations), reports
// each one, and stops the run once three have happened instead of letting
// the model loop against a broken environment.
//
// The tool round counts them while it builds the round's results (run event
// 20 for each); the round end stops the run at the limit.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnell::agent {

inline constexpr std::uint32_t kEnvironmentFaultLimit = 3;

// True for a tool error result of the engine's form that says the
// environment failed: at least 9 bytes beginning with "{\"error\":", a
// "category" member whose string is "system_error", and a first
// "\"recoverable\":" followed (after spaces and tabs) by the literal false.
// A missing "recoverable", the literal true or any other value gives false.
bool isEnvironmentFault(std::string_view resultText) noexcept;

}  // namespace varnell::agent
