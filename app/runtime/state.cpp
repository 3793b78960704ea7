#include "app/runtime/state.hpp"

#include <new>
#include <thread>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace state {
namespace {

RunOutcome outcomeOfPhase(RunPhase phase) noexcept {
  switch (phase) {
    case RunPhase::completed: return RunOutcome::completed;
    case RunPhase::stopped: return RunOutcome::stopped;
    case RunPhase::cancelled: return RunOutcome::cancelled;
    case RunPhase::interrupted: return RunOutcome::interrupted;
    default: return RunOutcome::failed;
  }
}

bool plainText(std::string_view text, std::size_t max) noexcept {
  if (text.empty() || text.size() > max || !varnell::text::isValidUtf8(text)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

ProjectionFacts runProjectionFacts(const RunRecord& run) noexcept {
  ProjectionFacts facts;
  facts.phase = run.phase;
  if (run.event_projection_failure == EventProjectionFailure::dependency_contract_failure) {
    facts.phase = RunPhase::failed;
    facts.terminal = true;
    facts.outcome = RunOutcome::dependency_contract_failure;
    return facts;
  }
  if (run.phase < RunPhase::completed) return facts;
  facts.terminal = true;
  facts.outcome = outcomeOfPhase(run.phase);
  Publication marker = run.terminal_marker.load(std::memory_order_acquire);
  while (marker == Publication::being_written) {
    std::this_thread::yield();
    marker = run.terminal_marker.load(std::memory_order_acquire);
  }
  if (marker == Publication::present) {
    facts.outcome = run.terminal.outcome;
    facts.cause = run.terminal.cause;
  } else if (marker != Publication::absent) {
    varnell::panic("run terminal marker holds an unknown state");
  }
  return facts;
}

bool submissionHasExecution(std::span<const std::unique_ptr<RunRecord>> runs,
                            std::string_view operation_id) noexcept {
  for (const auto& run : runs) {
    if (!run) continue;
    if (run->submission && run->submission->operation_id.view() == operation_id) return true;
    for (const auto& input : run->additional_inputs) {
      if (input && input->operation_id.view() == operation_id) return true;
    }
  }
  return false;
}

bool ModelIntent::valid(std::string_view source_id, std::string_view model_id,
                        std::uint64_t revision) noexcept {
  return revision != 0 && plainText(source_id, 144) && plainText(model_id, 256);
}

std::expected<ModelIntent, Error> ModelIntent::init(std::string_view source_id,
                                                    std::string_view model_id,
                                                    std::uint64_t revision) {
  if (!valid(source_id, model_id, revision)) return std::unexpected(Error::InvalidModelIntent);
  try {
    return ModelIntent{Text(source_id), Text(model_id), revision};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace state
