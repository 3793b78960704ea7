#include "engine/loop/stall_gate.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/redaction.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::agent {

void endRunFromGate(TurnResult& result, const GateStopContext& stop, RunOutcome outcome) {
  stop.sink.send(stop.ids, RunEvent{RunEventKind::gateNotice,
                                    events::GateNotice{stop.turn, stop.toolCalls, stop.identity}});
  if (stop.notifyStopHooks) stop.notifyStopHooks(stopReasonName(outcome.stopReason));
  outcome.turns = stop.turn;
  outcome.toolCalls = stop.toolCalls;
  finishRun(result, stop.sink, stop.ids, stop.identity, std::move(outcome));
}

}  // namespace varnell::agent

namespace varnell::gates {
namespace {

// The wait figures of a job poll: the digits after these are not part of a
// result's identity.
constexpr std::array<std::string_view, 3> kWaitFigureKeys = {
    "\"waited_ms\":", "\"low_yield_polls\":", "\"min_wait_ms\":"};

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

void beginKey(std::string& scratch, char tag, std::string_view toolName) {
  scratch.clear();
  scratch.push_back(tag);
  scratch.append(toolName);
  scratch.push_back('\0');
}

std::uint64_t keyOf(const std::string& scratch) noexcept {
  return wyhash::hash(scratch, 0);
}

// Swaps the last observation into slot `at` and drops the last one.
void removeAt(std::vector<StallObservation>& observations, std::size_t at) noexcept {
  if (at + 1 != observations.size()) observations[at] = observations.back();
  observations.pop_back();
}

// Adds a recent call at the ring's next index.
void pushRecent(StallWindow& window, std::uint64_t key, std::string_view toolName) noexcept {
  RecentCall& slot = window.recentCalls[window.recentNext];
  slot.key = key;
  const std::size_t length = std::min(toolName.size(), kStallToolNameBytes);
  std::copy_n(toolName.data(), length, slot.name.data());
  slot.nameLength = static_cast<std::uint8_t>(length);
  window.recentNext = static_cast<std::uint8_t>((window.recentNext + 1) % kStallRecentCalls);
  if (window.recentCount < kStallRecentCalls) ++window.recentCount;
}

// Records one observation; true when it is new to the window.
bool observe(StallWindow& window, std::uint64_t hash, std::uint64_t callIndex) {
  saturatingIncrement(window.observationSeq);
  for (StallObservation& seen : window.observations) {
    if (seen.hash == hash) {
      seen.lastSeen = window.observationSeq;
      seen.callIndex = callIndex;
      seen.pending = true;
      return false;
    }
  }
  StallObservation fresh;
  fresh.hash = hash;
  fresh.lastSeen = window.observationSeq;
  fresh.callIndex = callIndex;
  fresh.pending = true;
  if (window.observations.size() < kStallWindowCapacity) {
    window.observations.push_back(fresh);
  } else {
    auto oldest = std::min_element(
        window.observations.begin(), window.observations.end(),
        [](const StallObservation& a, const StallObservation& b) { return a.lastSeen < b.lastSeen; });
    *oldest = fresh;
  }
  return true;
}

template <typename CallAt>
std::expected<void, Error> recordCalls(StallState& state, StallWindow& window, std::size_t count,
                                       const CallAt& callAt) {
  bool recorded = false;
  bool progress = false;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const StallCall call = callAt(i);
      if (!call.settled || call.skipped) continue;
      std::optional<std::uint64_t> observation;
      if (call.acting) {
        observation = stallActingKey(window.scratch, call.toolName, call.input);
      } else if (!call.hasResult) {
        continue;
      } else if (!call.isError) {
        observation = stallResultKey(window.scratch, call.toolName, call.result);
      }
      const std::uint64_t key = stallCallKey(window.scratch, call.toolName, call.input);
      pushRecent(window, key, call.toolName);
      recorded = true;
      if (observation && observe(window, *observation, i)) progress = true;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!recorded) return {};
  saturatingIncrement(state.rounds);
  if (progress) {
    saturatingIncrement(state.progressRounds);
    window.recentCount = 0;
    window.recentNext = 0;
    window.staleRounds = 0;
  } else {
    saturatingIncrement(window.staleRounds);
    state.maxStaleRounds = std::max(state.maxStaleRounds, window.staleRounds);
    state.maxRepeats = std::max(state.maxRepeats, mostRepeatedCount(window));
  }
  return {};
}

}  // namespace

StallCall stallCallOf(const tools::PendingCall& call) {
  StallCall view;
  view.toolName = call.toolName;
  view.input = call.arguments;
  view.result = call.resultText;
  view.hasResult = !call.resultText.empty();
  view.isError = call.isError;
  view.settled = call.state == tools::PendingState::toRun;
  view.skipped = call.uiPending;
  view.acting = std::any_of(call.mutationTargets.begin(), call.mutationTargets.end(),
                            [](const mutations::MutationTarget& t) { return t.changeCode == 0; });
  return view;
}

std::uint64_t stallCallKey(std::string& scratch, std::string_view toolName,
                           std::string_view input) {
  beginKey(scratch, 'C', toolName);
  scratch.append(input);
  return keyOf(scratch);
}

std::uint64_t stallActingKey(std::string& scratch, std::string_view toolName,
                             std::string_view input) {
  beginKey(scratch, 'A', toolName);
  scratch.append(input);
  return keyOf(scratch);
}

std::uint64_t stallResultKey(std::string& scratch, std::string_view toolName,
                             std::string_view result) {
  beginKey(scratch, 'O', toolName);
  std::size_t i = 0;
  while (i < result.size()) {
    const std::string_view rest = result.substr(i);
    const auto figure = std::find_if(kWaitFigureKeys.begin(), kWaitFigureKeys.end(),
                                     [&](std::string_view k) { return rest.starts_with(k); });
    if (figure == kWaitFigureKeys.end()) {
      scratch.push_back(result[i]);
      ++i;
      continue;
    }
    scratch.append(*figure);
    i += figure->size();
    while (i < result.size() && isDigit(result[i])) ++i;
  }
  return keyOf(scratch);
}

void pruneForgotten(StallState& state, StallWindow& window,
                    std::span<const conversation::Message> messages, std::size_t liveStart) {
  const std::size_t firstLive = std::min(liveStart, messages.size());
  auto stillThere = [&](const StallObservation& o) {
    if (!o.anchored || o.messageIndex < firstLive || o.messageIndex >= messages.size()) {
      return false;
    }
    const auto& blocks = messages[o.messageIndex].blocks;
    if (o.blockIndex >= blocks.size()) return false;
    const content::Block& block = blocks[o.blockIndex];
    if (block.kind() != content::BlockKind::tool_result) return false;
    const std::string_view text = block.resultContent();
    return text.data() == o.resultData && text.size() == o.resultLength;
  };
  for (std::size_t i = 0; i < window.observations.size();) {
    if (stillThere(window.observations[i])) {
      ++i;
      continue;
    }
    removeAt(window.observations, i);
    saturatingIncrement(state.forgotten);
  }
}

std::expected<void, Error> recordRound(StallState& state, StallWindow& window,
                                       std::span<const StallCall> calls) {
  return recordCalls(state, window, calls.size(), [&](std::size_t i) { return calls[i]; });
}

std::expected<void, Error> recordRound(StallState& state, StallWindow& window,
                                       std::span<const tools::PendingCall> calls) {
  return recordCalls(state, window, calls.size(),
                     [&](std::size_t i) { return stallCallOf(calls[i]); });
}

void anchorResults(StallState& state, StallWindow& window,
                   std::span<const conversation::Message> messages) {
  for (std::size_t i = 0; i < window.observations.size();) {
    StallObservation& o = window.observations[i];
    if (!o.pending) {
      ++i;
      continue;
    }
    o.pending = false;
    if (!messages.empty()) {
      const std::size_t last = messages.size() - 1;
      const auto& blocks = messages[last].blocks;
      if (o.callIndex < blocks.size() &&
          blocks[o.callIndex].kind() == content::BlockKind::tool_result) {
        const std::string_view text = blocks[o.callIndex].resultContent();
        o.anchored = true;
        o.messageIndex = last;
        o.blockIndex = o.callIndex;
        o.resultData = text.data();
        o.resultLength = text.size();
        ++i;
        continue;
      }
    }
    removeAt(window.observations, i);
    saturatingIncrement(state.forgotten);
  }
}

std::uint32_t mostRepeatedCount(const StallWindow& window) noexcept {
  const std::span<const RecentCall> recent = window.recent();
  std::uint32_t most = 0;
  for (const RecentCall& call : recent) {
    const auto same = static_cast<std::uint32_t>(std::count_if(
        recent.begin(), recent.end(), [&](const RecentCall& c) { return c.key == call.key; }));
    most = std::max(most, same);
  }
  return most;
}

std::optional<StallCause> check(const StallState& state, const StallWindow& window,
                                const StallThresholds& thresholds) noexcept {
  if (state.decided || window.staleRounds == 0) return std::nullopt;
  if (window.staleRounds >= thresholds.repeatRounds &&
      mostRepeatedCount(window) >= thresholds.repeatCalls) {
    return StallCause::repeating;
  }
  if (window.staleRounds >= thresholds.staleRounds) return StallCause::stale;
  return std::nullopt;
}

std::expected<agent::StallSnapshot, Error> decide(StallState& state, const StallWindow& window,
                                                  StallCause cause) {
  if (cause == StallCause::none) panic("stall gate: a decision needs a cause");
  // The most repeated recent call: the first, in ring order, whose key
  // reaches the largest count.
  const std::span<const RecentCall> recent = window.recent();
  std::uint32_t repeats = 0;
  std::string_view tool;
  for (const RecentCall& call : recent) {
    const auto same = static_cast<std::uint32_t>(std::count_if(
        recent.begin(), recent.end(), [&](const RecentCall& c) { return c.key == call.key; }));
    if (same > repeats) {
      repeats = same;
      tool = call.toolName();
    }
  }
  agent::StallSnapshot snapshot;
  try {
    snapshot.tool = tool;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  snapshot.staleRounds = window.staleRounds;
  snapshot.repeats = repeats;
  snapshot.round = state.rounds;
  snapshot.cause = cause == StallCause::repeating ? 0 : 1;
  if (state.decisions != std::numeric_limits<std::uint8_t>::max()) ++state.decisions;
  state.decided = true;
  state.snapshot = snapshot;
  return snapshot;
}

std::expected<bool, Error> applyStallGate(agent::TurnResult& result, StallState& state,
                                          const StallWindow& window, const GateSettings& settings,
                                          const agent::GateStopContext& stop) {
  const std::optional<StallCause> cause = check(state, window, StallThresholds::of(settings));
  if (!cause) return false;
  std::expected<agent::StallSnapshot, Error> snapshot = decide(state, window, *cause);
  if (!snapshot) return std::unexpected(snapshot.error());
  const bool observe = settings.stallGateObserve;
  if (util::log::enabled(util::log::Level::warn, "agent")) {
    // The tool name is the model's text: shown only in its printable,
    // redacted form so that it cannot break or forge a log line.
    std::string tool;
    try {
      tool = model_http::logSafe(snapshot->tool);
    } catch (const std::bad_alloc&) {
      tool.clear();
    }
    util::log::warn("agent", "stall gate ", observe ? "observe" : "enforce",
                    ": cause=", stallCauseName(*cause), " stale_rounds=", snapshot->staleRounds,
                    " repeats=", snapshot->repeats, " tool=", tool, " round=", snapshot->round);
  }
  if (observe) return false;
  agent::RunOutcome outcome;
  outcome.stopReason = agent::StopReason::stalled;
  outcome.stallSnapshot = std::move(*snapshot);
  agent::endRunFromGate(result, stop, std::move(outcome));
  return true;
}

}  // namespace varnell::gates
