// The per-run states of the finish gates and nudgers, as far as the end-of-
// run observation records read them, and what the records read of the turn
// loop's own bookkeeping. Each gate keeps its own counters here; the records
// (gate_observation.hpp) only read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/int128.hpp"
#include "engine/loop/lexical_coverage.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/verify/snapshot.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::task_list {
class TaskRecords;
}

namespace varnell::gates {

// ---------------------------------------------------------------------------
// What the records read of the turn loop's round bookkeeping.

struct LoopGateFacts {
  bool mutationsOccurred = false;       // the run changed files
  bool obligationOutstanding = false;   // files changed, no successful verification since
  bool knownFailing = false;            // the last verification after the changes failed
  std::uint8_t finalClosureTier = 0;    // tier of the verification that last closed the obligation
  // Tier-1, tier-2, reopened-after-verification and redundant verifications,
  // in that order.
  std::array<std::uint32_t, 4> verificationCounters{};
};

inline constexpr std::size_t kTier1Verifications = 0;
inline constexpr std::size_t kTier2Verifications = 1;
inline constexpr std::size_t kReopenedAfterVerification = 2;
inline constexpr std::size_t kRedundantVerifications = 3;

// ---------------------------------------------------------------------------
// Requirement ledger.

struct RequirementLedgerState {
  std::uint8_t promptEmitted = 0;   // the decomposition prompt was sent
  std::uint8_t nudges = 0;          // nudges sent
  std::uint8_t coverageNudged = 0;  // the coverage nudge was sent
  std::uint8_t shallowNudged = 0;   // the shallow nudge was sent
};

struct LedgerCounts {
  std::uint64_t open = 0;   // items neither completed nor deleted
  std::uint64_t total = 0;  // items in the list plus its separate item counter (saturating)
};

// Both counts in one pass over the list under its mutex; both 0 without a
// list.
LedgerCounts countLedgerItems(const task_list::TaskRecords* tasks);

// ---------------------------------------------------------------------------
// Pinned check.

enum class CheckVerdict : std::uint8_t { passed = 0, failed = 1, tainted = 2, unavailable = 3 };

struct CheckGateState {
  std::uint64_t lastFailureFingerprint = 0;
  std::uint32_t finalPassed = 0;       // tests passed in the last check
  std::uint32_t finalTotal = 0;        // tests in the last check
  bool uncheckedChanges = false;       // files changed since the last check
  std::uint8_t checks = 0;             // saturating at 255
  std::uint8_t continuations = 0;      // saturating at 255
  CheckVerdict lastVerdict = CheckVerdict::passed;
  bool hasVerdict = false;             // a check produced a verdict
  std::uint8_t sameFailureStreak = 0;  // saturating at 255
  std::uint8_t stopHookBlocks = 0;     // at most 5 per run
  bool verifierFailSent = false;
  bool testsTouched = false;
  // The test-integrity summary copied in before each check.
  bool testIntegritySummaryPresent = false;
  bool testIntegritySummaryNeedsAttention = false;
};

// ---------------------------------------------------------------------------
// Isolated verifier.

enum class VerifierVerdict : std::uint8_t { pass = 0, fail = 1, unverified = 2, unavailable = 3 };

enum class UnavailableReason : std::uint8_t {
  snapshot_failed = 0,
  spawn_failed = 1,
  provider_error = 2,
  stopped = 3,
  wall_clock = 4,
  no_token = 5,
  ambiguous_token = 6,
  workspace_changed = 7,
  run_budget = 8,
};

// The outcome of one verification boundary.
struct VerdictSummary {
  VerifierVerdict verdict = VerifierVerdict::pass;
  std::optional<UnavailableReason> reason;  // only for unavailable
  // Unverified only: the verifier claimed pass or fail without support.
  VerifierVerdict claimedVerdict = VerifierVerdict::pass;
  bool downgraded = false;
  std::array<char, 16> treePrefix{};  // first bytes of the candidate tree name
  std::uint8_t treeLength = 0;        // 0 to 16
};

struct VerifierGateState {
  double spent = 0.0;  // US dollars spent by this run's verifications
  std::uint64_t costMicrousd = 0;
  std::uint64_t wallMs = 0;
  std::vector<std::string> priorFailingProbes;
  std::optional<verify::Snapshot> snapshot;
  std::optional<std::string> baseRevision;
  std::string taskStatement;
  std::uint32_t turns = 0;
  std::uint32_t probesCited = 0;
  std::uint32_t probesMatched = 0;
  std::uint32_t leadProbes = 0;
  std::uint32_t leadsTurns = 0;
  std::uint8_t boundaries = 0;
  std::uint8_t spawns = 0;  // saturating at 255
  std::uint8_t leadsRounds = 0;
  bool sameModel = true;
  bool cleanupComplete = true;
  std::array<std::optional<VerdictSummary>, 2> summaries;  // boundary 1, boundary 2
  bool leadsRoundOpen = false;

  // Removes a snapshot that is still held, frees everything and returns to
  // the initial value.
  void reset();
};

// ---------------------------------------------------------------------------
// Test integrity.

enum class TestCoverage : std::uint8_t { git = 0, no_git = 1, git_failed = 2 };

enum class WeakenedKind : std::uint8_t { deleted = 0, weakened = 1, support_file = 2 };

struct WeakenedFile {
  std::string path;
  std::uint32_t removedLines = 0;
  std::uint32_t removedAssertLines = 0;
  std::uint32_t skipMarkersAdded = 0;
  WeakenedKind kind = WeakenedKind::weakened;
};

inline constexpr std::size_t kMaxNudgedFiles = 32;

struct TestIntegrityState {
  TestCoverage coverage = TestCoverage::git;
  bool baselineOverflow = false;
  std::optional<std::vector<WeakenedFile>> weakened;  // absent before the first scan
  bool listOverflow = false;
  std::array<std::uint64_t, kMaxNudgedFiles> nudgedFiles{};  // path hashes at the notice
  std::uint8_t nudgedFileCount = 0;
  std::uint32_t scans = 0;
  std::uint32_t filesWeakenedPeak = 0;
  std::uint32_t postNudgeNewFiles = 0;
  std::uint32_t unverifiedFiles = 0;
  bool on = false;          // the run took a test baseline
  bool finalScan = false;   // a rescan is due
  bool finalScanDone = false;
  std::uint8_t nudges = 0;  // saturating at 255
  bool allCited = false;
  bool citationChecked = false;
  bool scanOverflow = false;

  // Frees the list and returns to the initial value.
  void reset() { *this = TestIntegrityState{}; }
};

// The workspace's test files as they stood when the run started.
struct TestBaseline {
  struct TestFile {
    std::string path;
    std::string contents;
  };

  std::string topLevel;    // the repository's top-level directory
  std::string prefix;      // the workspace's place inside it
  std::string headCommit;  // empty in a repository without commits
  TestCoverage coverage = TestCoverage::git;
  std::vector<TestFile> testFiles;  // at most 32
  bool overflow = false;

  // Frees the texts and returns to the initial value.
  void reset() { *this = TestBaseline{}; }
};

enum class TestIntegrityOutcome : std::uint8_t {
  observed = 0,
  clean = 1,
  kept_cited = 2,
  kept_silent = 3,
  restored = 4,
};

// The weakened-file report the run result receives.
struct TestIntegrityReport {
  bool present = false;
  TestCoverage coverage = TestCoverage::git;
  TestIntegrityOutcome outcome = TestIntegrityOutcome::clean;
  bool noticeSent = false;
  bool overflow = false;
  std::uint32_t unverifiedFiles = 0;
  std::vector<WeakenedFile> entries;
};

// ---------------------------------------------------------------------------
// Stall gate: the counters its record reads (the window and recent calls
// belong to the gate itself).

struct StallState {
  std::uint32_t rounds = 0;
  std::uint32_t progressRounds = 0;
  std::uint32_t maxStaleRounds = 0;
  std::uint32_t maxRepeats = 0;
  std::uint32_t forgotten = 0;
  agent::StallSnapshot snapshot;  // filled by the decision
  bool decided = false;
  std::uint8_t decisions = 0;  // saturating at 255
};

}  // namespace varnell::gates

namespace varnell::learning {

enum class Grounding : std::uint8_t { unchecked = 0, passed = 1, failed = 2, tainted = 3, unavailable = 4 };

enum class Decision : std::uint8_t {
  none_unfinished = 0,
  none_unchecked = 1,
  none_unavailable = 2,
  none_tainted = 3,
  none_unstorable = 4,
  distill = 5,
};

struct LearningState {
  std::uint64_t existingLessons = 0;
  std::string taskToken;
  std::string runToken;  // at most 64 bytes
  std::uint8_t groundedOnFailure = 0;
  std::uint8_t lessonsAccepted = 0;
  std::uint32_t passTurns = 0;
  std::uint32_t distillTurns = 0;
  std::uint32_t reconcileTurns = 0;
  std::uint32_t lessonsRefused = 0;
  // Lessons stored by KgRemember during learning turns (saturating).
  std::uint32_t lessonRemembers = 0;
  // The report of the last pinned check, shown to the model in the learning
  // turn (host_check_gate.hpp writes it).
  std::string hostCheckReport;
  Grounding grounding = Grounding::unchecked;
  Decision decision = Decision::none_unfinished;
  bool decisionPresent = false;  // a decision was taken
  std::uint8_t mode = 0;         // 0 idle, 1 distill pass, 2 reconcile pass
  std::uint8_t passes = 0;
  std::uint8_t acceptedAfterDistill = 0;
  bool truncated = false;
};

}  // namespace varnell::learning

namespace varnell::agent {

struct DeliveryCadenceState {
  std::uint32_t explorationCalls = 0;
  bool mutationSeen = false;
  std::uint8_t levelsReached = 0;  // 0, 1 or 2
  std::uint8_t nudges = 0;
};

struct ProgressUpdateState {
  i128 lastUpdate = 0;  // monotonic nanoseconds
  std::uint32_t silentRounds = 0;
  std::uint32_t peakSilentRounds = 0;
  std::uint8_t decisions = 0;  // saturating at 255
  std::uint8_t nudges = 0;     // saturating at 255
};

}  // namespace varnell::agent

namespace varnell::gates {

// The learning-turn values the run result carries.
struct LearningTurnSummary {
  bool present = false;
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

// Every per-run gate state, owned by run preparation and reported and
// disposed of at the end of the run.
struct RunGateStates {
  RequirementLedgerState requirementLedger;
  std::uint8_t verificationFinalGateNudges = 0;
  CheckGateState checkGate;
  VerifierGateState verifier;
  bool verifierSetUp = false;  // the isolated verifier was set up for this run
  TestIntegrityState testIntegrity;
  TestBaseline testBaseline;  // when testIntegrity.on
  // The test-integrity gate's services (test_integrity_gate.hpp): the rescan
  // against the baseline and the "[test integrity]" notice writer.
  std::function<std::expected<void, Error>(TestIntegrityState&)> testIntegrityRescan;
  std::function<std::expected<std::string, Error>(const TestIntegrityState&)> testIntegrityNotice;
  learning::LearningState learning;
  agent::DeliveryCadenceState deliveryCadence;
  std::unique_ptr<StallState> stall;  // only while the stall gate is on
  agent::ProgressUpdateState progress;
  // The round bookkeeping's test evidence (round_evidence.hpp) and the
  // enumeration obligations (lexical_coverage.hpp).
  test_evidence::VerificationState verification;
  agent::LexicalObligationFlags lexical;
};

}  // namespace varnell::gates
