#include "engine/loop/round_counts.hpp"

#include <algorithm>
#include <limits>
#include <vector>
#include <string_view>

#include "engine/base/jsonscan.hpp"
#include "engine/permissions/effect_class.hpp"

namespace varnell::agent {
namespace {

bool completedOk(const tools::PendingCall& call) {
  return call.state == tools::PendingState::toRun && !call.uiPending && !call.isError &&
         !call.resultText.empty();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::uint32_t countLessonRemembers(std::span<const tools::PendingCall> calls) {
  std::uint32_t count = 0;
  for (const tools::PendingCall& call : calls) {
    if (call.toolName != "KgRemember" || !completedOk(call)) continue;
    const auto kind = jsonscan::rawStringField(call.arguments, "kind");
    if (kind && equalsIgnoringCase(*kind, "lesson") &&
        count != std::numeric_limits<std::uint32_t>::max()) {
      ++count;
    }
  }
  return count;
}

void countExplorationCalls(DeliveryCadenceState& record, std::span<const tools::PendingCall> calls) {
  std::vector<effects::CountedCall> counted;
  counted.reserve(calls.size());
  for (const tools::PendingCall& call : calls) {
    effects::CountedCall c;
    c.toolName = call.toolName;
    c.arguments = call.arguments;
    c.settled = call.state == tools::PendingState::toRun && !call.uiPending;
    c.heldBack = !call.keep;
    c.hasResult = !call.resultText.empty();
    const bool wrote = call.writeEvidence.target && !call.isError && !call.resultText.empty();
    const bool modifiedTarget = std::any_of(call.mutationTargets.begin(), call.mutationTargets.end(),
                                            [](const mutations::MutationTarget& target) {
                                              return target.operation == mutations::TargetOperation::modify;
                                            });
    c.mutationEvidence = wrote || call.targetFlagA || call.targetFlagB || modifiedTarget;
    counted.push_back(c);
  }
  effects::ExplorationTally tally{record.explorationCalls, record.mutationSeen};
  effects::countExplorationCalls(tally, counted);
  record.explorationCalls = tally.count;
  record.mutationSeen = tally.mutated;
}

}  // namespace varnell::agent
