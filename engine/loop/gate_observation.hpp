// Gate observation records: at the end of a run every finish gate and nudger
// that was switched on writes one record of its settings, counters and
// decisions to the run's observation sink (the run journal). The records are
// the lasting account of how the gates behaved in a run.
//
// A record lives on the writer's stack for the duration of the sink call and
// allocates nothing; observationJson gives the journal body of one record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"

namespace varnell::task_list {
class TaskRecords;
}

namespace varnell::gates {

// Kind tags and the journal's event kind names (tags 0 and 10-17 belong to
// other subsystems).
enum class ObservationKind : std::uint8_t {
  requirement_ledger = 1,
  delivery_cadence = 2,
  progress_updates = 3,
  stall_gate = 4,
  check_gate = 5,
  isolated_verifier = 6,
  learning_turn = 7,
  test_integrity = 8,
  verification_final_gate = 9,
};

std::string_view observationKindName(ObservationKind kind);

inline constexpr std::string_view kRequirementLedgerSchema = "quillmarks-requirement-ledger-v1";
inline constexpr std::string_view kVerificationFinalGateSchema = "quillmarks-verification-final-gate-v3";
inline constexpr std::string_view kCheckGateSchema = "quillmarks-check-gate-v1";
inline constexpr std::string_view kIsolatedVerifierSchema = "quillmarks-isolated-verifier-v1";
inline constexpr std::string_view kLearningTurnSchema = "quillmarks-learning-turn-v1";
inline constexpr std::string_view kTestIntegritySchema = "quillmarks-test-integrity-v1";
inline constexpr std::string_view kStallGateSchema = "quillmarks-stall-gate-v1";
inline constexpr std::string_view kProgressUpdatesSchema = "quillmarks-progress-updates-v1";
inline constexpr std::string_view kDeliveryCadenceSchema = "quillmarks-delivery-cadence-v1";

// Lowercase hexadecimal SHA-256.
using HexDigest = std::array<char, 64>;

struct RequirementLedgerObservation {
  bool enforced = false;
  bool promptEmitted = false;
  std::uint32_t itemsTotal = 0;
  std::uint32_t itemsOpenAtFinal = 0;
  bool mutationsOccurred = false;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 2;
};

struct DeliveryCadenceObservation {
  bool enforced = false;
  std::uint32_t explorationCalls = 0;
  bool mutationsOccurred = false;
  std::uint8_t levelsReached = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 2;
  std::uint32_t firstThreshold = 0;
  std::uint32_t secondThreshold = 0;
};

struct ProgressUpdatesObservation {
  bool enforced = false;
  std::uint32_t silentRoundsThreshold = 0;
  std::uint64_t minSilentMs = 0;
  std::uint32_t maxSilentRounds = 0;
  std::uint8_t decisions = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 2;
};

enum class StallCause : std::uint8_t { none = 0, repeating = 1, stale = 2 };

struct StallGateObservation {
  bool enforced = false;
  std::uint32_t repeatRoundsThreshold = 0;
  std::uint32_t repeatCallsThreshold = 0;
  std::uint32_t staleRoundsThreshold = 0;
  std::uint32_t rounds = 0;
  std::uint32_t progressRounds = 0;
  std::uint32_t maxStaleRounds = 0;
  std::uint32_t maxRepeats = 0;
  std::uint32_t forgotten = 0;
  std::uint8_t decisions = 0;
  std::uint8_t maxDecisions = 1;
  StallCause cause = StallCause::none;
  std::uint32_t decidedRound = 0;
};

enum class CheckFinalVerdict : std::uint8_t { not_run = 0, passed, failed, tainted, unavailable };

struct CheckGateObservation {
  bool enforced = false;
  HexDigest commandSha256{};
  std::uint8_t checks = 0;
  std::uint8_t continuations = 0;
  std::uint8_t maxContinuations = 0;
  CheckFinalVerdict finalVerdict = CheckFinalVerdict::not_run;
  std::uint32_t finalPassed = 0;
  std::uint32_t finalTotal = 0;
  bool uncheckedChanges = false;
  std::uint8_t stopHookBlocks = 0;
};

enum class BoundaryVerdict : std::uint8_t { not_run = 0, pass, fail, unverified, unavailable };

enum class BoundaryReason : std::uint8_t {
  none = 0,
  unsupported_pass,
  unsupported_fail,
  snapshot_failed,
  spawn_failed,
  provider_error,
  stopped,
  wall_clock,
  no_token,
  ambiguous_token,
  workspace_changed,
  run_budget,
};

struct BoundaryObservation {
  BoundaryVerdict verdict = BoundaryVerdict::not_run;
  BoundaryReason reason = BoundaryReason::none;
  // The first up to 16 bytes of the candidate tree name, the rest '0'.
  std::array<char, 16> tree{'0', '0', '0', '0', '0', '0', '0', '0',
                            '0', '0', '0', '0', '0', '0', '0', '0'};
};

struct IsolatedVerifierObservation {
  bool enforced = false;
  std::uint8_t boundaries = 0;
  std::uint8_t spawns = 0;
  std::uint8_t leadsRounds = 0;
  std::array<BoundaryObservation, 2> boundary{};
  HexDigest charterSha256{};
  bool sameModel = true;
  std::uint32_t turns = 0;
  std::uint64_t costMicrousd = 0;
  std::uint64_t wallMs = 0;
  std::uint32_t probesCited = 0;
  std::uint32_t probesMatched = 0;
  std::uint32_t leadProbes = 0;
  bool cleanupComplete = true;
};

struct LearningTurnObservation {
  bool enforced = false;
  learning::Grounding grounding = learning::Grounding::unchecked;
  learning::Decision decision = learning::Decision::none_unfinished;
  std::uint8_t passes = 0;
  std::uint32_t distillTurns = 0;
  std::uint32_t reconcileTurns = 0;
  std::uint8_t lessonsAccepted = 0;
  std::uint32_t lessonsRefused = 0;
  std::uint32_t reconciled = 0;
  bool truncated = false;
};

struct TestIntegrityObservation {
  bool enforced = false;
  TestCoverage coverage = TestCoverage::git;
  std::uint32_t scans = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 1;
  TestIntegrityOutcome outcome = TestIntegrityOutcome::clean;
  std::uint32_t filesWeakened = 0;
  std::uint32_t filesWeakenedPeak = 0;
  std::uint32_t removedLines = 0;
  std::uint32_t removedAssertLines = 0;
  std::uint32_t skipMarkersAdded = 0;
  std::uint32_t deletedFiles = 0;
  std::uint32_t supportFilesChanged = 0;
  std::uint32_t postNudgeNewFiles = 0;
  std::uint32_t unverifiedFiles = 0;
  bool overflow = false;
};

struct VerificationFinalGateObservation {
  bool enforced = false;
  bool mutationsOccurred = false;
  bool obligationMet = false;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 2;
  std::uint32_t tier1Verifications = 0;
  std::uint32_t tier2Verifications = 0;
  std::uint32_t redundantVerifications = 0;
  std::uint8_t finalClosureTier = 0;
  std::uint32_t reopenedAfterVerification = 0;
  bool knownFailing = false;
};

// The kind-specific fields; the alternative's position plus one is the kind
// tag.
using ObservationFields =
    std::variant<RequirementLedgerObservation, DeliveryCadenceObservation, ProgressUpdatesObservation,
                 StallGateObservation, CheckGateObservation, IsolatedVerifierObservation,
                 LearningTurnObservation, TestIntegrityObservation, VerificationFinalGateObservation>;

struct GateObservation {
  std::string_view schemaVersion;
  ObservationFields fields;

  ObservationKind kind() const noexcept { return static_cast<ObservationKind>(fields.index() + 1); }
};

// The journal body of one record: {"<kind name>":{"schema_version":...,
// then the record's keys in their fixed order}}. Allocation failure throws
// std::bad_alloc.
std::string observationJson(const GateObservation& observation);

// Names of the record enums as the journal writes them.
std::string_view checkFinalVerdictName(CheckFinalVerdict verdict);
std::string_view boundaryVerdictName(BoundaryVerdict verdict);
std::string_view boundaryReasonName(BoundaryReason reason);
std::string_view groundingName(learning::Grounding grounding);
std::string_view decisionName(learning::Decision decision);
std::string_view coverageName(TestCoverage coverage);
std::string_view testIntegrityOutcomeName(TestIntegrityOutcome outcome);
std::string_view stallCauseName(StallCause cause);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
HexDigest sha256Hex(std::string_view bytes);

// The isolated verifier's charter: the fixed system prompt of its runs
// (2235 bytes), and its digest as the records report it.
std::string_view verifierCharter() noexcept;
const HexDigest& verifierCharterSha256();

// ---------------------------------------------------------------------------
// The records. Each returns at once, building nothing, when the settings'
// sink is not present.

// `requirement_ledger`: the ledger state, the item counts of the run's task
// list (taken under its mutex; 0 without a list) and the loop's mutations
// flag.
void recordRequirementLedger(const GateSettings& settings, const RequirementLedgerState& state,
                             const task_list::TaskRecords* tasks, const LoopGateFacts& loop);

// `verification_final_gate`: the loop's verification facts and the gate's
// nudges.
void recordVerificationFinalGate(const GateSettings& settings, const LoopGateFacts& loop,
                                 std::uint8_t nudges);

// `check_gate`: the pinned check's settings and state.
void recordCheckGate(const GateSettings& settings, const CheckGateConfig& config,
                     const CheckGateState& state);

// `isolated_verifier`: the verifier gate state; `observe` is the verifier's
// observe switch.
void recordIsolatedVerifier(const GateSettings& settings, bool observe, const VerifierGateState& state);

// `learning_turn`: the learning state; `observe` is the learning turn's
// observe switch.
void recordLearningTurn(const GateSettings& settings, const learning::LearningState& state, bool observe);

// The final rescan of changed files run before the test-integrity record when
// one is due; it refreshes the state's list and counters. An error drops the
// list.
using FinalTestScan = std::function<std::expected<void, Error>(TestIntegrityState&)>;

// `test_integrity`, then the report: when `destination` is given its entries
// are replaced by copies of the weakened-file list. Running out of memory
// while copying leaves the entries copied so far and logs a warning. An empty
// `finalScan` runs no rescan.
void recordTestIntegrity(const GateSettings& settings, TestIntegrityReport* destination, bool observe,
                         TestIntegrityState& state, const FinalTestScan& finalScan);

// `stall_gate`, then an INFO line when the gate took a decision.
void recordStallGate(const GateSettings& settings, bool observe, const StallState& state);

// `progress_updates`, then an INFO line when a progress decision was taken.
void recordProgressUpdates(const GateSettings& settings, const agent::ProgressUpdateState& state);

// `delivery_cadence`.
void recordDeliveryCadence(const GateSettings& settings, const agent::DeliveryCadenceState& state);

// The learning-turn values of the record, copied into the run result's
// summary, which is marked present.
void copyLearningTurnSummary(const learning::LearningState& state, bool observe,
                             LearningTurnSummary& summary);

// ---------------------------------------------------------------------------
// End of run.

// Finish-attempt kind 3: the run ends with the text as it stands.
inline constexpr std::uint8_t kFinishKindPartial = 3;

struct EndOfRunHooks {
  // Closes the run's finish-attempt tracker with the given kind and text.
  std::function<void(std::uint8_t kind, std::string_view text)> closeFinishTracker;
  // The test-integrity rescan; may be empty.
  FinalTestScan finalTestScan;
};

// Writes the records of every gate that was switched on, in their fixed
// order, disposing of the verifier, test-integrity and stall states on the
// way, copies the learning values into `learningSummary` (when given and the
// learning turn took a decision), and closes the finish-attempt tracker as
// partial with an empty text. Runs when the turn loop has returned, normally
// or through a failure once the states exist.
void writeEndOfRunRecords(const GateSettings& settings, const LoopGateFacts& loop,
                          const task_list::TaskRecords* tasks, RunGateStates& states,
                          LearningTurnSummary* learningSummary, const EndOfRunHooks& hooks);

}  // namespace varnell::gates
