#include "engine/loop/environment_faults.hpp"

#include <limits>
#include <utility>

#include "engine/providers/sse.hpp"
#include "engine/tools/pending_call.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kErrorHead = "{\"error\":";
constexpr std::string_view kRecoverableKey = "\"recoverable\":";

}  // namespace

bool isEnvironmentFault(std::string_view resultText) noexcept {
  if (!resultText.starts_with(kErrorHead)) return false;
  if (jsonscan::valueAfterKey(resultText, "category") != std::string_view("system_error")) {
    return false;
  }
  const std::size_t at = resultText.find(kRecoverableKey);
  if (at == std::string_view::npos) return false;
  std::string_view value = resultText.substr(at + kRecoverableKey.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value.starts_with("false");
}

std::uint32_t noteEnvironmentFaults(std::span<const tools::PendingCall> calls,
                                    std::uint32_t& faultCount,
                                    const EnvironmentFaultReport& report) {
  std::uint32_t found = 0;
  for (const tools::PendingCall& call : calls) {
    if (!call.isError || !isEnvironmentFault(call.resultText)) continue;
    ++found;
    if (faultCount != std::numeric_limits<std::uint32_t>::max()) ++faultCount;
    if (!report) continue;
    EnvironmentFault fault;
    fault.toolName = call.toolName;
    fault.code = jsonscan::valueAfterKey(call.resultText, "code").value_or(std::string_view());
    fault.detail = jsonscan::valueAfterKey(call.resultText, "detail").value_or(std::string_view());
    fault.count = faultCount;
    report(fault);
  }
  return found;
}

bool endForEnvironmentFaults(TurnResult& result, std::uint32_t faultCount,
                             const GateStopContext& stop) {
  if (faultCount < kEnvironmentFaultLimit) return false;
  stop.sink.send(stop.ids,
                 RunEvent{RunEventKind::toolLoop, events::ToolLoop{faultCount, stop.identity}});
  RunOutcome outcome;
  outcome.stopReason = StopReason::tool_loop;
  endRunFromGate(result, stop, std::move(outcome));
  return true;
}

}  // namespace varnell::agent
