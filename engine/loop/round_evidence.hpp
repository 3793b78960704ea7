// After a tool round that did not suspend: the round's calls go to the run's
// verification tracker (test evidence), successful edits of test files are
// reported to the test-weakening watcher, and up to three fixed reminders
// join the tool-result message: the verification checkpoint after the first
// successful post-mutation test run, the one-time requirement-ledger
// instruction, and the freshness warning when files changed after a
// successful verification.
//
// In the tool round: recordRoundEvidence right after the suspension check
// found no waiting call (before the result blocks are built), then
// appendPostRoundReminders once the result blocks, the projection and the
// PostToolUse hook block are in place.
#pragma once

#include <span>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::agent {

// A consumer of the test evidence is on: the verification checkpoint, either
// switch of the verification final gate or either switch of the requirement
// ledger. Without one the tracker is never touched.
bool testEvidenceWanted(const gates::GateSettings& settings) noexcept;

// The call ran in this round, to success, and created or modified the file
// it names (a Read is no change).
bool completedFileChange(const tools::PendingCall& call) noexcept;

// What the assessment reads of a pending call: settled for state 0, the
// result absent while the call has none.
test_evidence::RoundCall roundCall(const tools::PendingCall& call) noexcept;

// The test evidence of a round, over the combined call list (the calls
// scripts made during the batch first, then the batch's own calls):
// - when testEvidenceWanted, assesses the round (assessTestRun);
// - when the watcher is set, hands it one candidate for each successful
//   Edit, Write or NotebookEdit of a test path: the call's id and tool, the
//   SHA-256 of the decoded file argument, whether the arguments contain
//   "assert" or "expect" (any case), and whether a pass had been seen before
//   the round.
// Returns whether the verification checkpoint is due: the assessment's
// answer while the checkpoint reminder is on, else false. Allocation failure
// throws std::bad_alloc.
bool recordRoundEvidence(test_evidence::VerificationState& tracker,
                         const gates::GateSettings& settings,
                         std::span<const tools::PendingCall> batchCalls,
                         std::span<const tools::PendingCall> scriptCalls,
                         const test_evidence::WeakeningWatcher& watcher);

// Appends the reminders in this order, each one text block:
// 1. "[verification checkpoint]..." when `checkpointDue`;
// 2. "[requirement ledger]..." when the ledger is enforced and its
//    instruction was not given yet in the run (it is marked given);
// 3. "[verification freshness]..." when the final gate is enforced and the
//    tracker has its freshness reminder due (cleared; marked given).
// Allocation failure throws std::bad_alloc.
void appendPostRoundReminders(std::vector<content::Block>& blocks, bool checkpointDue,
                              const gates::GateSettings& settings,
                              gates::RequirementLedgerState& ledger,
                              test_evidence::VerificationState& tracker);

// The tracker as the end-of-run records read it: changed files, the open
// obligation, a failure since the change, how the last obligation closed,
// and the four counters (test runs, changed-file checks, reopened, redundant).
gates::LoopGateFacts loopGateFacts(const test_evidence::VerificationState& tracker) noexcept;

}  // namespace varnell::agent
