// Run preparation: what happens between the invocation and the turns. The
// preparation works on its own copy of the run's settings: it adds the
// comment policy to the instruction text, reminds the model once when the
// date has changed since it was last told, sets up the per-run states, drives
// the turns (driveTurns) and, once they are over, writes the end-of-run gate
// records and closes the finish tracker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/loop/finish_tracker.hpp"
#include "engine/loop/gate_observation.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"
#include "engine/loop/turn.hpp"
#include "engine/agents/task_list.hpp"
#include "engine/providers/provider.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {

// The policy added to the instruction text when the comment policy is on
// (210 bytes).
inline constexpr std::string_view kCommentPolicy =
    "Do not add explanatory code comments. Express intent through names and structure. "
    "Preserve existing comments and necessary tool directives. The built-in file editing tools "
    "check for new comments before writing.";

// Feature flag bit of the comment policy (value 4).
inline constexpr std::uint8_t kFeatureCommentPolicy = 0x04;

// The harness journal below the artifact root, and the authoring block
// offered to the model once per host request (1250 bytes).
inline constexpr std::string_view kHarnessJournalName = "ruvudorev.jsonl";
extern const std::string_view kAuthoringBlock;

// The instruction text with the policy: unchanged when it already holds the
// policy, else the text, "\n\n" (only after a non-empty text) and the policy.
std::string withCommentPolicy(std::string_view instructions);

// A civil date; dates are compared by year, month and day only.
struct TrackedDate {
  std::uint32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t weekday = 4;  // 0 Sunday .. 6 Saturday; kept for the announced date
};

bool sameDay(const TrackedDate& a, const TrackedDate& b) noexcept;

// The zone the today's-date sentence names.
struct DateZone {
  std::int32_t offsetMinutes = 0;
  std::string name;    // empty when no name is known
  bool known = false;  // false: the date is given in UTC, zone unknown
};

// The session's date tracker, shared by its runs (they take its mutex while
// they compare and announce).
struct DateTracker {
  // The current time in seconds since the epoch.
  std::function<std::int64_t()> now;
  // The date the session's system prompt states, and the date last
  // announced to the model.
  TrackedDate promptDate;
  TrackedDate announced;
  // The local zone at a time; empty reads the machine's zone.
  std::function<clock::LocalZone(std::int64_t seconds)> localZone;
  // Writes the today's-date sentence ("Today's date is YYYY-MM-DD
  // (Weekday). ..."); the session installs the prompt's own writer.
  std::function<std::expected<std::string, Error>(std::int64_t seconds, const DateZone& zone)>
      todayDate;
  std::mutex mutex;
};

// The date reminder: when the announced date differs from the prompt's date
// and no "<system-reminder>\nThe date has changed. Today's date is
// YYYY-MM-DD" message for it is left among the user messages from the
// conversation's live start on, the announced date falls back to the
// prompt's. When today (local zone; an offset outside -840..840 minutes
// counts as none) differs from the announced date, one engine-written user
// message "<system-reminder>\nThe date has changed. " + sentence + " Do not
// mention this to the user explicitly because they are already aware.\n
// </system-reminder>" is appended and today becomes the announced date.
// Answers whether a reminder was appended.
std::expected<bool, Error> remindOfDateChange(DateTracker& tracker,
                                              conversation::Conversation& conversation);

// Everything the preparation reads of the run.
struct RunPreparation {
  conversation::Conversation* conversation = nullptr;
  provider::ProviderInterface provider;
  RunEventSink sink;
  RunIds ids{};
  RunIdentity identity;
  // The run's settings; the preparation copies them. Their system prompt is
  // the run's instruction text.
  RunSettings settings;
  std::vector<tools::ToolDefinition> tools;
  std::uint8_t featureFlags = 0;
  DateTracker* dateTracker = nullptr;
  // When given, the turns watch these flags for an abort (cause 7: budget).
  AbortFlags* abortFlags = nullptr;
  // The model priced; absent prices the provider's current model.
  std::optional<std::string> priceModel;
  AnswerText* answer = nullptr;
  // Receives the learning turn's values when it took a decision.
  gates::LearningTurnSummary* learningSummary = nullptr;
  // The test-integrity rescan run before its record; may be empty.
  gates::FinalTestScan finalTestScan;
  // Offer the harness plan: the authoring block goes into the conversation
  // and the plan journal is opened below the (absolute) artifact root.
  bool harnessAuthoring = false;
  std::string artifactRoot;
  // The run's requirement ledger and what keys its scope: the scope text,
  // else the owner key, else the run identity.
  task_list::TaskRecords* requirementLedger = nullptr;
  std::optional<std::string> scopeText;
  std::optional<std::array<char, 24>> ownerKey;
  // Where git runs for the test baseline.
  std::string workspace;
  // A second text checked for enumeration phrases when the user's request
  // has none.
  std::optional<std::string> enumerationText;
};

// Prepares the run, drives its turns and ends it: the outcome of the turn
// that finished the run, or of the turn limit or an abort before a turn
// (both send run event 40). A failure of the preparation or of a turn is
// returned after the end-of-run records are written.
std::expected<RunOutcome, Error> prepareRun(const RunPreparation& run);

}  // namespace varnell::agent
