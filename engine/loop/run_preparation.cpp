#include "engine/loop/run_preparation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "engine/base/panic.hpp"
#include "engine/loop/budget.hpp"
#include "engine/loop/round_evidence.hpp"
#include "engine/loop/test_baseline.hpp"
#include "engine/loop/user_request.hpp"
#include "engine/providers/request_limiter.hpp"
#include "engine/verify/harness_plan.hpp"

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

// The plan journal, closed when the run ends.
class HarnessJournal {
 public:
  HarnessJournal() = default;
  HarnessJournal(const HarnessJournal&) = delete;
  HarnessJournal& operator=(const HarnessJournal&) = delete;
  ~HarnessJournal() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, Error> open(std::string_view root) {
    if (root.empty() || root.front() != '/') {
      return std::unexpected(Error::RuvudorEVNeedsArtifactRoot);
    }
    std::string path(root);
    if (path.back() != '/') path += '/';
    path += kHarnessJournalName;
    if (path.find('\0') != std::string::npos) {
      return std::unexpected(Error::RuvudorEVJournalUnavailable);
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(Error::RuvudorEVJournalUnavailable);
    ::fsync(fd_);
    return {};
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

std::string_view scopeKeyOf(const RunPreparation& run) {
  if (run.scopeText) return *run.scopeText;
  if (run.ownerKey) return {run.ownerKey->data(), run.ownerKey->size()};
  return {run.ids.data(), run.ids.size()};
}

void setRequestId(RunIdentity& identity, std::string_view id) {
  identity.requestId.fill('0');
  std::copy_n(id.begin(), std::min(id.size(), identity.requestId.size()),
              identity.requestId.begin());
}

}  // namespace

const std::string_view kAuthoringBlock =
    "<ruvudorev-authoring>\nWhen the native Bash tool is available, you may author an "
    "episode-local executable decision graph before a SINGLE root Bash call. Only store useful "
    "future calls whose complete native arguments are already determined from the task and "
    "prior observations. Emit in assistant text: <RUVUDOREV_PLAN>{\"schema_version\":1,"
    "\"root\":{\"tool\":\"Bash\",\"arguments\":{\"command\":\"the exact root command\"}},"
    "\"nodes\":[{\"id\":\"A\",\"after\":\"root\",\"tool\":\"Bash\",\"arguments\":"
    "{\"command\":\"an already decided successor\"},\"guard\":{\"kind\":\"exit_zero\"}}]}"
    "</RUVUDOREV_PLAN>\nThen issue the root through the ordinary native tool. Root arguments "
    "must match exactly, including all supplied fields and their order. Up to 8 nodes; after is "
    "root or an earlier node ID. Guards are exit_zero, stdout_equals or stdout_contains; the "
    "latter two require a nonempty literal. Every guard also requires a successful native exit. "
    "Do not execute future calls inside the root, predict receipts, add unresolved "
    "placeholders, request background execution or author unnecessary work. An empty nodes "
    "array is valid when new reasoning is needed. Native permissions and task limits still "
    "apply. Unsupported observations or ambiguous candidates return control to you.\n"
    "</ruvudorev-authoring>";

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
  HarnessJournal journal;
  harness_plan::Plan plan;
  try {
    if ((run.featureFlags & kFeatureCommentPolicy) != 0) {
      settings.systemPrompt = withCommentPolicy(settings.systemPrompt);
    }
    if (run.harnessAuthoring) {
      if (std::expected<void, Error> opened = journal.open(run.artifactRoot); !opened) {
        return std::unexpected(opened.error());
      }
      settings.harnessJournalFd = journal.fd();
      settings.harnessPlan.on = true;
      if (!settings.harnessPlan.parse) {
        settings.harnessPlan.parse = [&plan](const conversation::Message& reply) {
          return harness_plan::parsePlan(plan, reply);
        };
      }
      if (!injectedSinceLatestRequest(*run.conversation, "<ruvudorev-authoring>")) {
        run.conversation->appendInjected(kAuthoringBlock);
      }
    }
    if (run.requirementLedger != nullptr) {
      run.requirementLedger->setScopeKey(scopeKeyOf(run));
      settings.taskLedger = run.requirementLedger;
    }
    if (run.dateTracker != nullptr) {
      std::expected<bool, Error> reminded = remindOfDateChange(*run.dateTracker, *run.conversation);
      if (!reminded) return std::unexpected(reminded.error());
    }
    if (run.abortFlags != nullptr) {
      settings.cancel = run.abortFlags->view();
      settings.cancelKey = &run.abortFlags->request;
    }
    setRequestId(context.identity, model_http::newLocalRequestId());

    // The per-run states. From here on the end-of-run records are written
    // whatever happens.
    statesReady = true;
    state.tools = run.tools;
    if (settings.gates.stallGateOn) state.gates.stall = std::make_unique<gates::StallState>();

    const gates::GateSettings& gateSettings = settings.gates;
    const std::string latestRequest = latestUserRequest(*run.conversation);
    if (!gateSettings.auxiliaryRun &&
        (gateSettings.testIntegrityOn || gateSettings.checkGate.has_value())) {
      std::expected<gates::TestBaseline, Error> baseline =
          takeTestBaseline(run.workspace, settings.cancelKey);
      if (!baseline) throw std::bad_alloc();
      state.gates.testIntegrity.on = true;
      state.gates.testIntegrity.coverage = baseline->coverage;
      state.gates.testIntegrity.baselineOverflow = baseline->overflow;
      if (gateSettings.checkGate && gateSettings.isolatedVerifier) {
        state.gates.verifierSetUp = true;
        state.gates.verifier.taskStatement = latestRequest;
        if (!baseline->headCommit.empty()) state.gates.verifier.baseRevision = baseline->headCommit;
      }
      state.gates.testBaseline = std::move(*baseline);
    }
    if (mentionsEnumeration(latestRequest) ||
        (run.enumerationText && mentionsEnumeration(*run.enumerationText))) {
      settings.enumerationRequired = true;
    }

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
