#include "engine/loop/round_counts.hpp"

#include <limits>
#include <string_view>

#include "engine/base/jsonscan.hpp"
#include "engine/permissions/effects.hpp"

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

bool writesFiles(std::string_view name) {
  return name == "Write" || name == "Edit" || name == "NotebookEdit" || name == "ApplyPatch";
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
  for (const tools::PendingCall& call : calls) {
    if (!completedOk(call)) continue;
    if (writesFiles(call.toolName)) {
      record.mutationSeen = true;
    } else if (effects::mayRunConcurrently(call.toolName, call.arguments) &&
               record.explorationCalls != std::numeric_limits<std::uint32_t>::max()) {
      ++record.explorationCalls;
    }
  }
}

}  // namespace varnell::agent
