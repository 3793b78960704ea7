#include "engine/loop/run_preparation.hpp"

#include <cstdio>
#include <memory>
#include <new>

#include "engine/interface/panic.hpp"
#include "engine/loop/budget.hpp"
#include "engine/loop/round_evidence.hpp"

namespace varnell::agent {

namespace {

constexpr std::string_view kDateChangedHead = "<system-reminder>\nThe date has changed. ";
constexpr std::string_view kTodayPrefix = "Today's date is ";
constexpr std::string_view kDateChangedTail =
    " Do not mention this to the user explicitly because they are already aware.\n</system-reminder>";
constexpr std::int32_t kMaxZoneOffsetMinutes = 840;

std::string isoDate(const TrackedDate& date) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%u-%02u-%02u", static_cast<unsigned>(date.year),
                              static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
  return std::string(buf, static_cast<std::size_t>(n));
}

// A user message from the live start on still announces `date`.
bool announcementPresent(const conversation::Conversation& conversation, const TrackedDate& date) {
  std::string wanted(kDateChangedHead);
  wanted += kTodayPrefix;
  wanted += isoDate(date);
  bool found = false;
  conversation.readState([&](const conversation::Conversation::State& state) {
    for (std::size_t i = state.liveStart; i < state.messages.size() && !found; ++i) {
      const conversation::Message& m = state.messages[i];
      if (m.role != conversation::Role::user) continue;
      for (const content::Block& b : m.blocks) {
        if (b.kind() == content::BlockKind::text && b.text().starts_with(wanted)) {
          found = true;
          break;
        }
      }
    }
  });
  return found;
}

}  // namespace

std::string withCommentPolicy(std::string_view instructions) {
  if (instructions.find(kCommentPolicy) != std::string_view::npos) return std::string(instructions);
  std::string out;
  out.reserve(instructions.size() + 2 + kCommentPolicy.size());
  out += instructions;
  if (!instructions.empty()) out += "\n\n";
  out += kCommentPolicy;
  return out;
}

bool sameDay(const TrackedDate& a, const TrackedDate& b) noexcept {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::expected<bool, Error> remindOfDateChange(DateTracker& tracker,
                                              conversation::Conversation& conversation) {
  if (!tracker.now || !tracker.todayDate) panic("date tracker without a clock or a date writer");
  std::lock_guard<std::mutex> lock(tracker.mutex);
  try {
    if (!sameDay(tracker.announced, tracker.promptDate) &&
        !announcementPresent(conversation, tracker.announced)) {
      tracker.announced = tracker.promptDate;
    }
    const std::int64_t seconds = tracker.now();
    const clock::LocalZone local =
        tracker.localZone ? tracker.localZone(seconds) : clock::localZoneName(seconds);
    DateZone zone;
    if (local.present && local.offsetMinutes >= -kMaxZoneOffsetMinutes &&
        local.offsetMinutes <= kMaxZoneOffsetMinutes) {
      zone.offsetMinutes = local.offsetMinutes;
      zone.name = std::string(local.zoneName());
      zone.known = true;
    }
    const clock::CivilDate civil = clock::civilFromEpoch(seconds, zone.offsetMinutes);
    TrackedDate today;
    today.year = static_cast<std::uint32_t>(civil.year);
    today.month = civil.month;
    today.day = civil.day;
    today.weekday = civil.weekday;
    if (sameDay(today, tracker.announced)) return false;

    std::expected<std::string, Error> sentence = tracker.todayDate(seconds, zone);
    if (!sentence) return std::unexpected(sentence.error());
    std::string reminder(kDateChangedHead);
    reminder += *sentence;
    reminder += kDateChangedTail;
    conversation.appendInjected(reminder);
    tracker.announced = today;
    return true;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<RunOutcome, Error> prepareRun(const RunPreparation& run) {
  if (run.conversation == nullptr) panic("run preparation without a conversation");

  // The preparation's own copy of the settings.
  RunSettings settings = run.settings;
  LoopState state;
  FinishTracker tracker(run.sink, run.ids, run.identity, run.answer);
  TurnContext context;
  context.conversation = run.conversation;
  context.provider = run.provider;
  context.sink = run.sink;
  context.ids = run.ids;
  context.identity = run.identity;
  context.settings = &settings;
  context.state = &state;
  context.tracker = &tracker;

  Error failure = Error::None;
  bool statesReady = false;
  try {
    if ((run.featureFlags & kFeatureCommentPolicy) != 0) {
      settings.systemPrompt = withCommentPolicy(settings.systemPrompt);
    }
    if (run.dateTracker != nullptr) {
      std::expected<bool, Error> reminded = remindOfDateChange(*run.dateTracker, *run.conversation);
      if (!reminded) return std::unexpected(reminded.error());
    }
    if (run.abortFlags != nullptr) {
      settings.cancel = run.abortFlags->view();
      settings.cancelKey = &run.abortFlags->request;
    }

    // The per-run states. From here on the end-of-run records are written
    // whatever happens.
    statesReady = true;
    state.tools = run.tools;
    if (settings.gates.stallGateOn) state.gates.stall = std::make_unique<gates::StallState>();
    if (run.priceModel) {
      settings.prices = budget::modelPrice(*run.priceModel);
    } else if (run.provider.modelName) {
      settings.prices = budget::modelPrice(run.provider.modelName(run.provider.client));
    }
    state.cost = 0;
  } catch (const std::bad_alloc&) {
    if (!statesReady) return std::unexpected(Error::OutOfMemory);
    failure = Error::OutOfMemory;
  }

  RunOutcome outcome;
  if (failure == Error::None) {
    outcome = driveTurns(context);
    failure = outcome.error;
  }

  gates::EndOfRunHooks hooks;
  hooks.closeFinishTracker = [&tracker](std::uint8_t kind, std::string_view text) {
    tracker.close(static_cast<FinishKind>(kind), text);
  };
  hooks.finalTestScan = run.finalTestScan;
  gates::writeEndOfRunRecords(settings.gates, loopGateFacts(state.gates.verification),
                              settings.taskLedger, state.gates, run.learningSummary, hooks);

  if (failure != Error::None) return std::unexpected(failure);
  return outcome;
}

}  // namespace varnell::agent
