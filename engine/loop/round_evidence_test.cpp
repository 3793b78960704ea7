#include "engine/loop/round_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/gate_observation.hpp"

namespace varnell::agent {
namespace {

using tools::PendingCall;
using tools::PendingState;

PendingCall fileCall(std::string tool, std::string arguments, std::string kind = "modified") {
  PendingCall call;
  call.toolName = std::move(tool);
  call.callId = "toolu_" + call.toolName;
  call.arguments = std::move(arguments);
  call.resultText = R"({"ok":true})";
  tools::exec::FileChangeObservation observed;
  observed.kind = std::move(kind);
  call.fileChanges.push_back(std::move(observed));
  return call;
}

PendingCall bashCall(std::string command, std::uint32_t exitCode) {
  PendingCall call;
  call.toolName = "Bash";
  call.callId = "toolu_bash";
  call.arguments = R"({"command":")" + command + R"("})";
  call.resultText = R"({"exit_code":)" + std::to_string(exitCode) + R"(,"stdout":"","stderr":""})";
  return call;
}

// The calls of one round (pending calls only move).
template <class... Calls>
std::vector<PendingCall> calls(Calls&&... each) {
  std::vector<PendingCall> out;
  (out.push_back(std::forward<Calls>(each)), ...);
  return out;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::vector<std::string> texts(const std::vector<content::Block>& blocks) {
  std::vector<std::string> out;
  for (const content::Block& block : blocks) out.emplace_back(block.text());
  return out;
}

class RoundEvidence : public ::testing::Test {
 protected:
  // One round: the evidence, then the reminders into a fresh block list.
  std::vector<std::string> round(std::vector<PendingCall> calls, std::vector<PendingCall> scripts = {}) {
    const bool due = recordRoundEvidence(tracker, settings, calls, scripts, watcher);
    std::vector<content::Block> blocks;
    appendPostRoundReminders(blocks, due, settings, ledger, tracker);
    return texts(blocks);
  }

  gates::GateSettings settings;
  gates::RequirementLedgerState ledger;
  test_evidence::VerificationState tracker;
  test_evidence::WeakeningWatcher watcher;
};

TEST_F(RoundEvidence, CheckpointFollowsTheFirstPassingTestRunAfterAChange) {
  settings.verificationCheckpointOn = true;
  EXPECT_TRUE(round(calls(fileCall("Edit", R"({"file_path":"src/a.py"})"))).empty());
  const auto after = round(calls(bashCall("pytest -q", 0)));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("[verification checkpoint]\nA post-mutation verification command "
                                   "succeeded. Before doing more work:"));
  EXPECT_TRUE(after[0].ends_with("Do not add unrelated tests, docs, or refactors."));
  EXPECT_EQ(codePoints(after[0]), 692u);
  EXPECT_EQ(after[0].size(), 694u);
  EXPECT_TRUE(round(calls(bashCall("pytest -q", 0))).empty());

  // The same rounds with the reminder off still keep the tracker for the
  // final gate, but append nothing.
  settings = {};
  settings.verificationFinalGateObserve = true;
  tracker = {};
  round(calls(fileCall("Edit", R"({"file_path":"src/a.py"})")));
  EXPECT_TRUE(round(calls(bashCall("pytest -q", 0))).empty());
  EXPECT_EQ(tracker.passedTestRounds, 1u);
  EXPECT_FALSE(tracker.unverifiedChanges);
}

TEST_F(RoundEvidence, WithoutAConsumerTheTrackerIsUntouched) {
  round(calls(fileCall("Edit", R"({"file_path":"src/a.py"})"), bashCall("pytest", 1)));
  EXPECT_FALSE(tracker.filesChanged);
  EXPECT_FALSE(tracker.failedSinceChange);
}

TEST_F(RoundEvidence, CompletedChangesOnlyFromSuccessfulWritingCalls) {
  PendingCall failed = fileCall("Edit", R"({"file_path":"a.py"})");
  failed.isError = true;
  PendingCall refused = fileCall("Write", R"({"file_path":"b.py"})");
  refused.state = PendingState::refused;
  EXPECT_TRUE(completedFileChange(fileCall("Write", R"({"file_path":"c.py"})", "created")));
  EXPECT_TRUE(completedFileChange(fileCall("NotebookEdit", R"({"notebook_path":"n.ipynb"})", "notebook")));
  EXPECT_FALSE(completedFileChange(fileCall("Read", R"({"file_path":"c.py"})", "read")));
  EXPECT_FALSE(completedFileChange(failed));
  EXPECT_FALSE(completedFileChange(refused));
  EXPECT_FALSE(completedFileChange(bashCall("touch x", 0)));

  PendingCall noResult = bashCall("pytest", 0);
  noResult.resultText.clear();
  const test_evidence::RoundCall view = roundCall(noResult);
  EXPECT_TRUE(view.settled);
  EXPECT_FALSE(view.resultText);
}

TEST_F(RoundEvidence, RequirementLedgerInstructionOncePerRun) {
  settings.requirementLedgerEnforce = true;
  const auto first = round(calls(bashCall("ls", 0)));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("[requirement ledger]\nBefore going further: decompose the task "
                                   "statement AND every host-injected requirement"));
  EXPECT_EQ(codePoints(first[0]), 1722u);
  EXPECT_EQ(first[0].size(), 1734u);
  EXPECT_EQ(ledger.promptEmitted, 1);
  EXPECT_TRUE(round(calls(bashCall("ls", 0))).empty());

  settings = {};
  settings.requirementLedgerObserve = true;
  ledger = {};
  EXPECT_TRUE(round(calls(bashCall("ls", 0))).empty());
}

TEST_F(RoundEvidence, FreshnessReminderOnceAfterAVerifiedChangeIsReopened) {
  settings.verificationFinalGateEnforce = true;
  round(calls(fileCall("Edit", R"({"file_path":"a.py"})")));
  EXPECT_TRUE(round(calls(bashCall("pytest", 0))).empty());
  const auto reopened = round(calls(fileCall("Edit", R"({"file_path":"a.py"})")));
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_TRUE(reopened[0].starts_with("[verification freshness]\nThis mutation happened after a "
                                      "successful verification"));
  EXPECT_EQ(codePoints(reopened[0]), 315u);
  EXPECT_FALSE(tracker.freshnessDue);
  EXPECT_TRUE(tracker.freshnessGiven);
  round(calls(bashCall("pytest", 0)));
  EXPECT_TRUE(round(calls(fileCall("Edit", R"({"file_path":"a.py"})"))).empty());

  // Observe only: due, but never shown.
  settings = {};
  settings.verificationFinalGateObserve = true;
  tracker = {};
  tracker.freshnessDue = true;
  EXPECT_TRUE(round(calls()).empty());
  EXPECT_TRUE(tracker.freshnessDue);
}

TEST_F(RoundEvidence, RemindersKeepTheirOrder) {
  settings.verificationCheckpointOn = true;
  settings.requirementLedgerEnforce = true;
  settings.verificationFinalGateEnforce = true;
  tracker.freshnessDue = true;
  std::vector<content::Block> blocks;
  appendPostRoundReminders(blocks, true, settings, ledger, tracker);
  const auto got = texts(blocks);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with("[verification checkpoint]"));
  EXPECT_TRUE(got[1].starts_with("[requirement ledger]"));
  EXPECT_TRUE(got[2].starts_with("[verification freshness]"));
}

TEST_F(RoundEvidence, ReportsSuccessfulTestEditsToTheWatcher) {
  struct Seen {
    std::string id;
    std::string tool;
    std::string digest;
    bool assertion;
    bool prior;
  };
  std::vector<Seen> seen;
  settings.verificationFinalGateObserve = true;
  watcher = [&seen](const test_evidence::WeakeningCandidate& c) {
    EXPECT_EQ(c.schema, "quillmarks-test-weakening-candidate-v1");
    seen.push_back({std::string(c.toolUseId), std::string(c.toolName), std::string(c.pathSha256),
                    c.assertionKeyword, c.priorSuccess});
  };
  const auto weakening = [] {
    return fileCall("Edit", R"j({"file_path":"pkg/test_util.py","old_string":"EXPECT(x)"})j");
  };
  PendingCall failed = fileCall("Edit", R"({"file_path":"pkg/test_util.py","old_string":"expect"})");
  failed.isError = true;
  PendingCall script = fileCall("Write", R"({"file_path":"src/tests/a.py","content":"pass"})", "created");
  script.callId = "toolu_script";
  round(calls(weakening(), std::move(failed), fileCall("Write", R"({"file_path":"src/app.py"})"),
              fileCall("Read", R"({"file_path":"tests/test_a.py"})", "read"), bashCall("pytest", 0)),
        calls(std::move(script)));

  ASSERT_EQ(seen.size(), 2u);
  // Script calls come first in the round's combined list.
  EXPECT_EQ(seen[0].id, "toolu_script");
  EXPECT_EQ(seen[0].tool, "Write");
  EXPECT_FALSE(seen[0].assertion);
  EXPECT_EQ(seen[1].id, "toolu_Edit");
  EXPECT_TRUE(seen[1].assertion);
  const gates::HexDigest digest = gates::sha256Hex("pkg/test_util.py");
  EXPECT_EQ(seen[1].digest, std::string(digest.data(), digest.size()));
  EXPECT_FALSE(seen[1].prior);  // the pass in the same round came after it

  seen.clear();
  round(calls(weakening()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].prior);
}

TEST(RoundEvidenceFacts, MirrorTheTracker) {
  test_evidence::VerificationState tracker;
  tracker.filesChanged = true;
  tracker.unverifiedChanges = true;
  tracker.failedSinceChange = true;
  tracker.lastVerifiedBy = test_evidence::VerifiedBy::changedFileCheck;
  tracker.passedTestRounds = 1;
  tracker.passedCheckRounds = 2;
  tracker.changesAfterVerification = 3;
  tracker.verificationsWithoutChange = 4;
  const gates::LoopGateFacts facts = loopGateFacts(tracker);
  EXPECT_TRUE(facts.mutationsOccurred);
  EXPECT_TRUE(facts.obligationOutstanding);
  EXPECT_TRUE(facts.knownFailing);
  EXPECT_EQ(facts.finalClosureTier, 2);
  EXPECT_EQ(facts.verificationCounters, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace varnell::agent
