// The turn boundary: what happens between the start of a turn and the
// building of its request.
#include <new>
#include <string>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/loop/job_notifications.hpp"
#include "engine/loop/nudges.hpp"
#include "engine/loop/turn_internal.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::agent::detail {
namespace {

constexpr std::string_view kScope = "agent";
constexpr std::string_view kGoalWrapUp =
    "<system-reminder>\nThe token budget for the active goal is used up. Wrap up this turn soon: "
    "say what is done and what remains, and do not start new work. Do not mention this "
    "reminder.\n</system-reminder>";
constexpr std::uint8_t kMaxSharedNudges = 13;

std::string_view trimBlank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The learning pass and the verifier-leads round. Proceed when neither is
// running; otherwise the boundary ends here (restricted turn) or the run
// ends.
enum class Restriction : std::uint8_t { none, restricted, exited };

Restriction learningAndLeads(TurnState& turn, TurnResult& result) {
  LoopState& state = *turn.context.state;
  RunSettings& settings = *turn.context.settings;
  learning::LearningState& learning = state.gates.learning;
  if (learning.mode != 0) {
    if (learning.passTurns > 5) {
      state.learningPassCut = true;
      util::log::info(kScope, "learning turn ", learning.mode == 1 ? "distill" : "reconcile",
                      " pass cut at ", "6", " turns");
      stop(turn, result, StopReason::end_turn, turn.index);
      return Restriction::exited;
    }
    ++learning.passTurns;
    if (learning.mode == 1) {
      ++learning.distillTurns;
    } else {
      ++learning.reconcileTurns;
    }
  }
  if (state.leadsRoundPending) {
    ++state.leadsRoundTurns;
    if (state.leadsRoundTurns < 4) return Restriction::restricted;
    util::log::info(kScope, "verifier leads round cut at ", "3", " turns");
    state.leadsRoundPending = false;
    std::pair<std::uint8_t, std::string> decision{0, {}};
    if (settings.decideWithoutLeads) decision = settings.decideWithoutLeads();
    if (decision.first == 1) {
      turn.context.conversation->appendInjected(decision.second);
      continueRun(result);
      state.outputContinuation = false;
    } else {
      stop(turn, result, StopReason::end_turn, turn.index);
    }
    return Restriction::exited;
  }
  return learning.mode != 0 ? Restriction::restricted : Restriction::none;
}

// Polls the host for queued messages and interrupts. Exit when an
// interrupt ended the run.
Flow queuedMessages(TurnState& turn, TurnResult& result) {
  TurnContext& c = turn.context;
  for (;;) {
    PollResult item = c.sink.pollHost(c.ids);
    if (item.kind == PollResult::Kind::nothing) return Flow::proceed;
    if (item.kind == PollResult::Kind::interrupt) {
      endForInterrupt(result, item.cause, c.sink, c.ids, c.identity, turn.index,
                      c.state->toolCalls);
      return Flow::exit;
    }
    std::string_view text = trimBlank(item.message);
    if (!text.empty()) {
      c.conversation->appendText(conversation::Role::user, text);
      util::log::info(kScope, "queued user message consumed at turn ", turn.number,
                      " boundary bytes=", text.size());
    }
  }
}

void jobNotifications(TurnState& turn) {
  TurnContext& c = turn.context;
  RunSettings& settings = *c.settings;
  if (settings.jobs == nullptr) return;
  auto notices = collectJobNotifications(*settings.jobs, settings.jobOwner);
  if (!notices) {
    boundaryLog::jobNotificationSkipped(notices.error());
  } else if (!notices->empty()) {
    try {
      std::string ids;
      for (const JobNotice& notice : *notices) {
        if (!ids.empty()) ids += ',';
        ids.append(notice.idText());
      }
      auto text = formatJobNotifications(*notices);
      if (!text) {
        boundaryLog::jobNotificationDropped(text.error());
      } else {
        c.conversation->appendInjected(*text);
        boundaryLog::jobNotificationDelivered(ids, turn.number);
      }
    } catch (const std::bad_alloc&) {
      boundaryLog::jobNotificationDropped(Error::OutOfMemory);
    }
  }
  if (!settings.monitorEvents) return;
  auto monitor = collectMonitorNotifications(*settings.jobs, settings.jobOwner);
  if (!monitor) {
    boundaryLog::monitorNotificationSkipped(monitor.error());
    return;
  }
  if (monitor->empty()) return;
  try {
    c.conversation->appendInjected(*monitor);
    boundaryLog::monitorNotificationDelivered(turn.number);
  } catch (const std::bad_alloc&) {
    boundaryLog::monitorNotificationDropped(Error::OutOfMemory);
  }
}

Error nudges(TurnState& turn) {
  TurnContext& c = turn.context;
  RunSettings& settings = *c.settings;
  LoopState& state = *c.state;
  const gates::GateSettings& g = settings.gates;

  DeliveryCadenceState& cadence = state.gates.deliveryCadence;
  if ((g.deliveryCadenceEnforce || g.deliveryCadenceObserve) &&
      !(g.deliveryCadenceEnforce && state.sharedNudges >= kMaxSharedNudges) &&
      !cadence.mutationSeen) {
    const std::uint32_t calls = cadence.explorationCalls;
    const bool qualifies = (cadence.levelsReached == 0 && calls >= g.deliveryFirstThreshold) ||
                           (cadence.levelsReached == 1 && calls >= g.deliverySecondThreshold);
    if (qualifies) {
      const std::uint8_t stage = cadence.levelsReached++;
      if (g.deliveryCadenceEnforce) {
        if (state.sharedNudges < kMaxSharedNudges) ++state.sharedNudges;
        if (cadence.nudges < 255) ++cadence.nudges;
        auto text = stage == 0 ? deliveryCadenceFirstText(calls) : deliveryCadenceSecondText(calls);
        if (!text) return text.error();
        c.conversation->appendInjected(*text);
        logDeliveryCadenceNudge(cadence.nudges, calls);
      } else {
        logDeliveryCadenceObserve(cadence.levelsReached, calls);
      }
    }
  }

  ProgressUpdateState& progress = state.gates.progress;
  if ((g.progressUpdatesEnforce || g.progressUpdatesObserve) && progressUpdatesConsidered(settings)) {
    const i128 now = clock::monotonicNanos();
    if (progressUpdateDue(progress, g.progressMinSilentMs, g.progressSilentRoundsThreshold, now)) {
      const std::uint32_t silent = progress.silentRounds;
      if (!g.progressUpdatesEnforce) {
        if (progress.decisions < 255) ++progress.decisions;
        progress.silentRounds = 0;
        progress.lastUpdate = now;
        logProgressObserve(progress.decisions, silent);
      } else if (state.sharedNudges <= 12) {
        ++state.sharedNudges;
        auto text = progressUpdateText(silent);
        if (!text) return text.error();
        if (progress.decisions < 255) ++progress.decisions;
        if (progress.nudges < 255) ++progress.nudges;
        progress.silentRounds = 0;
        progress.lastUpdate = now;
        c.conversation->appendInjected(*text);
        logProgressNudge(progress.nudges);
      }
    }
  }
  return Error::None;
}

}  // namespace

std::expected<void, Error> adoptHostInput(HostInputQueue& queue,
                                          conversation::Conversation& conversation,
                                          const RunEventSink& sink, const RunIds& ids,
                                          std::uint32_t turn, const CancelView& cancel) {
  for (;;) {
    std::optional<HostInputQueue::Input> input = queue.next();
    if (!input) return {};
    if (cancel.cancelled()) return {};
    try {
      conversation.appendText(conversation::Role::user, input->text);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    queue.adopted(input->position);
    const std::uint32_t sequence = input->position + 1;
    util::log::info(kScope, "host input adopted at turn ", turn, " boundary sequence=", sequence,
                    " bytes=", input->text.size());
    sink.send(ids, RunEvent{RunEventKind::inputAdopted,
                            events::InputAdopted{input->id, sequence, turn}});
  }
}

Flow turnBoundary(TurnState& turn, TurnResult& result) {
  TurnContext& c = turn.context;
  RunSettings& settings = *c.settings;
  LoopState& state = *c.state;

  if (settings.costBudget && budget::budgetReached(state.cost, settings.costBudget)) {
    budget::logBudgetReached(state.cost, *settings.costBudget);
    stop(turn, result, StopReason::budget, turn.index);
    return Flow::exit;
  }
  switch (learningAndLeads(turn, result)) {
    case Restriction::exited: return Flow::exit;
    case Restriction::restricted: turn.restricted = true; return Flow::proceed;
    case Restriction::none: break;
  }
  if (endIfBackgroundRequested(result, settings.backgroundRequest, c.sink, c.ids, c.identity,
                               turn.index, state.toolCalls)) {
    return Flow::exit;
  }
  if (!state.outputContinuation) {
    if (queuedMessages(turn, result) == Flow::exit) return Flow::exit;
    if (settings.hostInputs != nullptr) {
      auto adopted = adoptHostInput(*settings.hostInputs, *c.conversation, c.sink, c.ids,
                                    turn.number, settings.cancel);
      if (!adopted) {
        failTurn(result, adopted.error());
        return Flow::exit;
      }
      if (settings.cancel.cancelled()) {
        boundaryLog::abortedAdoptingHostInput(turn.number);
        stop(turn, result, stopForCancelCause(settings.cancel.cause()), turn.index);
        return Flow::exit;
      }
    }
    if (settings.goal.wrapUpReminder != nullptr && settings.goal.wrapUpReminder->load() == 1) {
      settings.goal.wrapUpReminder->store(0);
      boundaryLog::goalWrapUp(turn.number);
      c.conversation->appendInjected(kGoalWrapUp);
    }
  }
  jobNotifications(turn);
  if (Error error = nudges(turn); error != Error::None) {
    failTurn(result, error);
    return Flow::exit;
  }
  return Flow::proceed;
}

}  // namespace varnell::agent::detail
