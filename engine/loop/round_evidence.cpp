#include "engine/loop/round_evidence.hpp"

#include <string>
#include <string_view>

#include "engine/loop/gate_observation.hpp"

namespace varnell::agent {
namespace {

// The reminders, as the model reads them.
constexpr std::string_view kCheckpointText =
    "[verification checkpoint]\n"
    "A post-mutation verification command succeeded. Before doing more work:\n"
    "1. Re-read the ORIGINAL task statement and check each explicitly requested behavior or "
    "requirement is actually implemented — visible tests passing does not prove the "
    "statement is satisfied (test suites routinely cover less than what was asked).\n"
    "2. Compare the implementation and exact user-visible behavior with the nearest existing "
    "repository tests/contracts.\n"
    "3. If the requested behavior is satisfied, run at most one proportionate regression "
    "check and finish.\n"
    "4. Continue editing only when a concrete failure or unmet requirement justifies it.\n"
    "Do not add unrelated tests, docs, or refactors.";
constexpr std::string_view kLedgerText =
    "[requirement ledger]\n"
    "Before going further: decompose the task statement AND every host-injected requirement "
    "(the attempt-history verdict note and any task obligations, when present) into your "
    "task list (TaskCreate) — these are your acceptance criteria, one item per explicitly "
    "requested behavior or requirement, including edge conditions the statement names. Every "
    "conditional clause, named boundary (empty/zero/duplicate/ordering/case), requested "
    "output artifact, and artifact a verifier reason names as missing is a candidate item — "
    "a statement with many clauses deserves many items. Your Definition of Done: every "
    "acceptance criterion verified by a check you actually executed in this session (a "
    "command, a test, an observed output) — asserting it works without running anything is "
    "not verification. Close inapplicable items with a short reason. Keep the ledger current "
    "as you work.\n"
    "When your plan fixes a concrete choice (a level, a format, an algorithm, a name), "
    "record it as a one-line decision (KgRemember, kind=decision). Before your final answer, "
    "re-check each recorded decision against your actual changes: honored, or explicitly "
    "revised with a reason. If you discover a defect you decide not to fix, record it as an "
    "open task item instead of prose. When a convention is NOT stated by the task (accepted "
    "input values, an output field's exact shape, an argv form), search the repository for "
    "prior art before inventing one — existing tests, caches, and sibling call sites usually "
    "already pin it. Prior art only fills gaps: when any explicit signal in your inputs "
    "conflicts with repository convention, the input wins — Garbage In, Garbage Out — so "
    "audit what your inputs actually say before reaching for convention.";
constexpr std::string_view kFreshnessText =
    "[verification freshness]\n"
    "This mutation happened after a successful verification; that verification no longer "
    "covers the current state.\n"
    "1. Re-run the relevant verification before finishing.\n"
    "2. Verification is for confirming behavior — do not rewrite already-passing "
    "implementations without a concrete failing reason.";

bool isTestEditTool(std::string_view name) noexcept {
  return name == "Edit" || name == "Write" || name == "NotebookEdit";
}

void watchTestEdits(const test_evidence::WeakeningWatcher& watcher,
                    std::span<const tools::PendingCall> calls, bool priorSuccess) {
  for (const tools::PendingCall& call : calls) {
    // Ran in this round, to success.
    if (call.state != tools::PendingState::toRun || call.isError || call.resultText.empty() ||
        !isTestEditTool(call.toolName)) {
      continue;
    }
    const auto path = test_evidence::toolFilePath(call.arguments);
    if (!path || !test_evidence::isTestPath(*path)) continue;
    const gates::HexDigest digest = gates::sha256Hex(*path);
    test_evidence::WeakeningCandidate candidate;
    candidate.toolUseId = call.callId;
    candidate.toolName = call.toolName;
    candidate.pathSha256 = std::string_view(digest.data(), digest.size());
    candidate.assertionKeyword = test_evidence::findAssertionKeyword(call.arguments).found;
    candidate.priorSuccess = priorSuccess;
    watcher(candidate);
  }
}

}  // namespace

bool testEvidenceWanted(const gates::GateSettings& settings) noexcept {
  return settings.verificationCheckpointOn || settings.verificationFinalGateEnforce ||
         settings.verificationFinalGateObserve || settings.requirementLedgerEnforce ||
         settings.requirementLedgerObserve;
}

bool completedFileChange(const tools::PendingCall& call) noexcept {
  if (call.state != tools::PendingState::toRun || call.isError || call.resultText.empty()) {
    return false;
  }
  // A file tool's successful call carries its observed file; a Read observes
  // one without changing it.
  return !call.fileChanges.empty() && call.fileChanges.front().kind != "read";
}

test_evidence::RoundCall roundCall(const tools::PendingCall& call) noexcept {
  test_evidence::RoundCall view;
  view.toolName = call.toolName;
  view.arguments = call.arguments;
  if (!call.resultText.empty()) view.resultText = call.resultText;
  view.settled = call.state == tools::PendingState::toRun;
  view.error = call.isError;
  view.completedFileChange = completedFileChange(call);
  return view;
}

bool recordRoundEvidence(test_evidence::VerificationState& tracker,
                         const gates::GateSettings& settings,
                         std::span<const tools::PendingCall> batchCalls,
                         std::span<const tools::PendingCall> scriptCalls,
                         const test_evidence::WeakeningWatcher& watcher) {
  const bool priorSuccess = test_evidence::priorSuccess(tracker);
  bool checkpointDue = false;
  if (testEvidenceWanted(settings)) {
    std::vector<test_evidence::RoundCall> calls;
    calls.reserve(scriptCalls.size() + batchCalls.size());
    for (const tools::PendingCall& call : scriptCalls) calls.push_back(roundCall(call));
    for (const tools::PendingCall& call : batchCalls) calls.push_back(roundCall(call));
    const bool verified = test_evidence::assessTestRun(tracker, calls);
    checkpointDue = verified && settings.verificationCheckpointOn;
  }
  if (watcher) {
    watchTestEdits(watcher, scriptCalls, priorSuccess);
    watchTestEdits(watcher, batchCalls, priorSuccess);
  }
  return checkpointDue;
}

void appendPostRoundReminders(std::vector<content::Block>& blocks, bool checkpointDue,
                              const gates::GateSettings& settings,
                              gates::RequirementLedgerState& ledger,
                              test_evidence::VerificationState& tracker) {
  if (checkpointDue) blocks.push_back(content::Block::text(std::string(kCheckpointText)));
  if (settings.requirementLedgerEnforce && ledger.promptEmitted == 0) {
    blocks.push_back(content::Block::text(std::string(kLedgerText)));
    ledger.promptEmitted = 1;
  }
  if (settings.verificationFinalGateEnforce && tracker.freshnessDue) {
    blocks.push_back(content::Block::text(std::string(kFreshnessText)));
    tracker.freshnessDue = false;
    tracker.freshnessGiven = true;
  }
}

gates::LoopGateFacts loopGateFacts(const test_evidence::VerificationState& tracker) noexcept {
  gates::LoopGateFacts facts;
  facts.mutationsOccurred = tracker.filesChanged;
  facts.obligationOutstanding = tracker.unverifiedChanges;
  facts.knownFailing = tracker.failedSinceChange;
  facts.finalClosureTier = static_cast<std::uint8_t>(tracker.lastVerifiedBy);
  facts.verificationCounters[gates::kTier1Verifications] = tracker.passedTestRounds;
  facts.verificationCounters[gates::kTier2Verifications] = tracker.passedCheckRounds;
  facts.verificationCounters[gates::kReopenedAfterVerification] = tracker.changesAfterVerification;
  facts.verificationCounters[gates::kRedundantVerifications] = tracker.verificationsWithoutChange;
  return facts;
}

}  // namespace varnell::agent
