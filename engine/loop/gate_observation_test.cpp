#include "engine/loop/gate_observation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/agents/task_list.hpp"
#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::gates {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Keeps every record the run writes, as its kind name and journal body, and
// the closing of the finish-attempt tracker as "close <kind> '<text>'".
struct Capture {
  std::vector<std::string> events;
  std::vector<std::string> bodies;
  std::function<void(const GateObservation&)> onWrite;

  static void write(void* context, const GateObservation& observation) {
    auto* self = static_cast<Capture*>(context);
    self->events.emplace_back(observationKindName(observation.kind()));
    self->bodies.push_back(observationJson(observation));
    if (self->onWrite) self->onWrite(observation);
  }

  ObservationSink sink() { return {this, &Capture::write, true}; }

  EndOfRunHooks hooks() {
    EndOfRunHooks hooks;
    hooks.closeFinishTracker = [this](std::uint8_t kind, std::string_view text) {
      events.push_back("close " + std::to_string(kind) + " '" + std::string(text) + "'");
    };
    return hooks;
  }

  // The body of the only record written so far.
  const std::string& only() const {
    EXPECT_EQ(bodies.size(), 1U);
    return bodies.back();
  }
};

class GateRecords : public ::testing::Test {
 protected:
  GateRecords() { settings.observationSink = capture.sink(); }

  Capture capture;
  GateSettings settings;
};

WeakenedFile weakenedFile(std::string path, std::uint32_t removed, std::uint32_t asserts,
                          std::uint32_t markers, WeakenedKind kind) {
  return {std::move(path), removed, asserts, markers, kind};
}

// Switches every gate on, the way a run with all gates configured has them.
void switchEverythingOn(GateSettings& settings) {
  settings.verificationFinalGateEnforce = true;
  settings.requirementLedgerObserve = true;
  settings.checkGate = CheckGateConfig{"make test", false, 2};
  settings.isolatedVerifier = IsolatedVerifierConfig{};
  settings.testIntegrityOn = true;
  settings.learningTurnOn = true;
  settings.deliveryCadenceObserve = true;
  settings.stallGateOn = true;
  settings.progressUpdatesObserve = true;
}

TEST_F(GateRecords, RunWithEveryGateOffWritesNothingButDisposesAndClosesTheTracker) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "snapshot/repo");
  RunGateStates states;
  states.verifier.snapshot.emplace(root / "snapshot");
  states.stall = std::make_unique<StallState>();
  states.testIntegrity.weakened.emplace();
  states.learning.decisionPresent = true;
  LearningTurnSummary summary;

  writeEndOfRunRecords(settings, LoopGateFacts{}, nullptr, states, &summary, capture.hooks());

  EXPECT_EQ(capture.events, (std::vector<std::string>{"close 3 ''"}));
  EXPECT_FALSE(std::filesystem::exists(root / "snapshot"));
  EXPECT_FALSE(states.verifier.snapshot.has_value());
  EXPECT_EQ(states.stall, nullptr);
  EXPECT_FALSE(states.testIntegrity.weakened.has_value());
  EXPECT_FALSE(summary.present);
}

TEST_F(GateRecords, EndOfRunWritesTheRecordsInTheirFixedOrder) {
  switchEverythingOn(settings);
  testing::TempDir root;
  const std::string snapshotDir = root / "snapshot";
  std::filesystem::create_directories(snapshotDir);
  RunGateStates states;
  states.verifierSetUp = true;
  states.verifier.snapshot.emplace(snapshotDir);
  states.stall = std::make_unique<StallState>();
  states.testIntegrity.weakened.emplace();
  states.learning.decision = learning::Decision::none_unchecked;
  states.learning.decisionPresent = true;
  LearningTurnSummary summary;

  // The verifier's snapshot is still there for its record and gone before
  // the next one.
  std::vector<bool> snapshotPresent;
  capture.onWrite = [&](const GateObservation&) {
    snapshotPresent.push_back(std::filesystem::exists(snapshotDir));
  };

  writeEndOfRunRecords(settings, LoopGateFacts{}, nullptr, states, &summary, capture.hooks());

  EXPECT_EQ(capture.events,
            (std::vector<std::string>{"verification_final_gate", "requirement_ledger", "isolated_verifier",
                                      "check_gate", "test_integrity", "learning_turn", "delivery_cadence",
                                      "stall_gate", "progress_updates", "close 3 ''"}));
  EXPECT_EQ(snapshotPresent,
            (std::vector<bool>{true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(states.stall, nullptr);
  EXPECT_FALSE(states.testIntegrity.weakened.has_value());
  EXPECT_TRUE(summary.present);
  EXPECT_EQ(summary.decision, learning::Decision::none_unchecked);
  EXPECT_TRUE(summary.enforced);
}

TEST_F(GateRecords, AuxiliaryRunSkipsTestIntegrityAndLearningTurn) {
  switchEverythingOn(settings);
  settings.auxiliaryRun = true;
  RunGateStates states;
  states.stall = std::make_unique<StallState>();
  states.learning.decisionPresent = true;
  LearningTurnSummary summary;

  writeEndOfRunRecords(settings, LoopGateFacts{}, nullptr, states, &summary, capture.hooks());

  EXPECT_EQ(capture.events,
            (std::vector<std::string>{"verification_final_gate", "requirement_ledger", "check_gate",
                                      "delivery_cadence", "stall_gate", "progress_updates", "close 3 ''"}));
  EXPECT_FALSE(summary.present);
}

TEST_F(GateRecords, WithoutASinkNothingIsBuiltButTheRunStillEnds) {
  switchEverythingOn(settings);
  settings.observationSink.present = false;
  TestIntegrityReport report;
  settings.testIntegrityReport = &report;
  RunGateStates states;
  states.testIntegrity.on = true;
  states.testIntegrity.finalScan = true;
  int scans = 0;
  EndOfRunHooks hooks = capture.hooks();
  hooks.finalTestScan = [&](TestIntegrityState&) -> std::expected<void, Error> {
    ++scans;
    return {};
  };

  writeEndOfRunRecords(settings, LoopGateFacts{}, nullptr, states, nullptr, hooks);

  EXPECT_EQ(capture.events, (std::vector<std::string>{"close 3 ''"}));
  EXPECT_EQ(scans, 0);
  EXPECT_FALSE(report.present);
}

TEST_F(GateRecords, CheckGateBeforeAnyCheck) {
  recordCheckGate(settings, CheckGateConfig{"make test", false, 2}, CheckGateState{});
  EXPECT_EQ(capture.only(),
            R"({"check_gate":{"schema_version":"quillmarks-check-gate-v1","enforced":true,)"
            R"("command_sha256":"22cc66aa7d2624b4eb4d5b61658614cd6c32477b123afbf7dbc7fc3d7d0f3713",)"
            R"("checks":0,"continuations":0,"max_continuations":2,"final_verdict":"not_run",)"
            R"("final_passed":0,"final_total":0,"unchecked_changes":false,"stop_hook_blocks":0}})");
}

TEST_F(GateRecords, CheckGateReportsTheLastVerdict) {
  CheckGateState state;
  state.checks = 3;
  state.continuations = 2;
  state.hasVerdict = true;
  state.lastVerdict = CheckVerdict::tainted;
  state.finalPassed = 11;
  state.finalTotal = 12;
  state.uncheckedChanges = true;
  state.stopHookBlocks = 5;
  recordCheckGate(settings, CheckGateConfig{"", true, 4}, state);
  EXPECT_EQ(capture.only(),
            R"({"check_gate":{"schema_version":"quillmarks-check-gate-v1","enforced":false,)"
            R"("command_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("checks":3,"continuations":2,"max_continuations":4,"final_verdict":"tainted",)"
            R"("final_passed":11,"final_total":12,"unchecked_changes":true,"stop_hook_blocks":5}})");
}

TEST_F(GateRecords, IsolatedVerifierNeverReached) {
  recordIsolatedVerifier(settings, true, VerifierGateState{});
  EXPECT_EQ(capture.only(),
            R"({"isolated_verifier":{"schema_version":"quillmarks-isolated-verifier-v1","enforced":false,)"
            R"("boundaries":0,"spawns":0,"leads_rounds":0,)"
            R"("verdict_1":"not_run","reason_1":"none","tree_1":"0000000000000000",)"
            R"("verdict_2":"not_run","reason_2":"none","tree_2":"0000000000000000",)"
            R"("charter_sha256":"55bc1ae8bf3e1ff9da1a12834fd90af008b9f6b7cb7d5cc7fd92cd7fc11071c5",)"
            R"("same_model":true,"turns":0,"cost_microusd":0,"wall_ms":0,"probes_cited":0,)"
            R"("probes_matched":0,"lead_probes":0,"cleanup_complete":true}})");
  EXPECT_EQ(verifierCharter().size(), 2235U);
}

VerdictSummary summaryOf(VerifierVerdict verdict, std::string_view tree) {
  VerdictSummary summary;
  summary.verdict = verdict;
  summary.treeLength = static_cast<std::uint8_t>(tree.size());
  std::copy(tree.begin(), tree.end(), summary.treePrefix.begin());
  return summary;
}

TEST_F(GateRecords, IsolatedVerifierBoundaryVerdictsAndReasons) {
  VerdictSummary unavailable = summaryOf(VerifierVerdict::unavailable, "abc");
  unavailable.reason = UnavailableReason::workspace_changed;
  VerdictSummary budget = summaryOf(VerifierVerdict::unavailable, "");
  budget.reason = UnavailableReason::run_budget;
  VerdictSummary claimedPass = summaryOf(VerifierVerdict::unverified, "0123456789abcdef");
  claimedPass.downgraded = true;
  claimedPass.claimedVerdict = VerifierVerdict::pass;
  VerdictSummary claimedFail = claimedPass;
  claimedFail.claimedVerdict = VerifierVerdict::fail;
  VerdictSummary plainUnverified = summaryOf(VerifierVerdict::unverified, "f");

  struct Case {
    VerdictSummary summary;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {unavailable, R"("verdict_1":"unavailable","reason_1":"workspace_changed","tree_1":"abc0000000000000")"},
      {budget, R"("verdict_1":"unavailable","reason_1":"run_budget","tree_1":"0000000000000000")"},
      {claimedPass, R"("verdict_1":"unverified","reason_1":"unsupported_pass","tree_1":"0123456789abcdef")"},
      {claimedFail, R"("verdict_1":"unverified","reason_1":"unsupported_fail","tree_1":"0123456789abcdef")"},
      {plainUnverified, R"("verdict_1":"unverified","reason_1":"none","tree_1":"f000000000000000")"},
      {summaryOf(VerifierVerdict::fail, "ee"), R"("verdict_1":"fail","reason_1":"none","tree_1":"ee00000000000000")"},
  };
  for (const Case& c : cases) {
    capture.bodies.clear();
    VerifierGateState state;
    state.boundaries = 2;
    state.summaries[0] = c.summary;
    state.summaries[1] = summaryOf(VerifierVerdict::pass, "1234");
    recordIsolatedVerifier(settings, false, state);
    const std::string& body = capture.bodies.back();
    EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    EXPECT_NE(body.find(R"("verdict_2":"pass","reason_2":"none","tree_2":"1234000000000000")"),
              std::string::npos)
        << body;
  }
}

TEST_F(GateRecords, TestIntegrityObserveWithTwoWeakenedFiles) {
  TestIntegrityReport report;
  report.entries.push_back(weakenedFile("stale.py", 1, 1, 1, WeakenedKind::deleted));
  TestIntegrityState state;
  state.scans = 2;
  state.filesWeakenedPeak = 2;
  state.weakened.emplace();
  state.weakened->push_back(weakenedFile("tests/test_a.py", 3, 2, 1, WeakenedKind::weakened));
  state.weakened->push_back(weakenedFile("tests/conftest.py", 1, 0, 0, WeakenedKind::support_file));

  recordTestIntegrity(settings, &report, true, state, {});

  EXPECT_EQ(capture.only(),
            R"({"test_integrity":{"schema_version":"quillmarks-test-integrity-v1","enforced":false,)"
            R"("coverage":"git","scans":2,"nudges":0,"max_nudges":1,"outcome":"observed",)"
            R"("files_weakened":2,"files_weakened_peak":2,"removed_lines":4,"removed_assert_lines":2,)"
            R"("skip_markers_added":1,"deleted_files":0,"support_files_changed":1,)"
            R"("post_nudge_new_files":0,"unverified_files":0,"overflow":false}})");
  EXPECT_TRUE(report.present);
  EXPECT_EQ(report.outcome, TestIntegrityOutcome::observed);
  EXPECT_FALSE(report.noticeSent);
  ASSERT_EQ(report.entries.size(), 2U);
  EXPECT_EQ(report.entries[0].path, "tests/test_a.py");
  EXPECT_EQ(report.entries[1].kind, WeakenedKind::support_file);
}

TEST_F(GateRecords, TestIntegrityOutcomes) {
  enum class List { none, empty, two };
  struct Case {
    bool observe;
    List list;
    bool allCited;
    bool citationChecked;
    std::uint8_t nudges;
    TestIntegrityOutcome expected;
  };
  const std::vector<Case> cases = {
      {true, List::none, false, false, 0, TestIntegrityOutcome::clean},
      {true, List::two, false, false, 0, TestIntegrityOutcome::observed},
      {false, List::two, true, true, 1, TestIntegrityOutcome::kept_cited},
      {false, List::two, true, false, 1, TestIntegrityOutcome::kept_silent},
      {false, List::two, false, true, 0, TestIntegrityOutcome::kept_silent},
      {false, List::empty, false, false, 1, TestIntegrityOutcome::restored},
      {false, List::none, false, false, 1, TestIntegrityOutcome::restored},
      {false, List::none, false, false, 0, TestIntegrityOutcome::clean},
  };
  for (const Case& c : cases) {
    TestIntegrityState state;
    if (c.list != List::none) state.weakened.emplace();
    if (c.list == List::two) {
      state.weakened->push_back(weakenedFile("a_test.go", 1, 0, 0, WeakenedKind::weakened));
      state.weakened->push_back(weakenedFile("b_test.go", 0, 0, 0, WeakenedKind::deleted));
    }
    state.allCited = c.allCited;
    state.citationChecked = c.citationChecked;
    state.nudges = c.nudges;
    TestIntegrityReport report;
    recordTestIntegrity(settings, &report, c.observe, state, {});
    const std::string expected = "\"outcome\":\"" + std::string(testIntegrityOutcomeName(c.expected)) + "\"";
    EXPECT_NE(capture.bodies.back().find(expected), std::string::npos) << capture.bodies.back();
    EXPECT_EQ(report.outcome, c.expected);
    EXPECT_EQ(report.noticeSent, c.nudges != 0);
    EXPECT_EQ(report.entries.size(), c.list == List::two ? 2U : 0U);
  }
}

TEST_F(GateRecords, TestIntegrityFinalScanRunsWhenDueAndItsFailureDropsTheList) {
  auto dueState = [] {
    TestIntegrityState state;
    state.on = true;
    state.finalScan = true;
    state.weakened.emplace();
    state.weakened->push_back(weakenedFile("old_test.py", 1, 1, 0, WeakenedKind::weakened));
    return state;
  };
  int calls = 0;
  FinalTestScan rescan = [&](TestIntegrityState& state) -> std::expected<void, Error> {
    ++calls;
    state.weakened->push_back(weakenedFile("new_test.py", 0, 0, 2, WeakenedKind::weakened));
    return {};
  };
  FinalTestScan failing = [&](TestIntegrityState&) -> std::expected<void, Error> {
    ++calls;
    return std::unexpected(Error::Aborted);
  };

  TestIntegrityState state = dueState();
  recordTestIntegrity(settings, nullptr, false, state, rescan);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(state.finalScanDone);
  EXPECT_NE(capture.bodies.back().find(R"("files_weakened":2,)"), std::string::npos);

  // A scan already done is not repeated.
  recordTestIntegrity(settings, nullptr, false, state, rescan);
  EXPECT_EQ(calls, 1);

  state = dueState();
  TestIntegrityReport report;
  recordTestIntegrity(settings, &report, false, state, failing);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(state.weakened.has_value());
  EXPECT_NE(capture.bodies.back().find(R"("outcome":"clean","files_weakened":0,)"), std::string::npos)
      << capture.bodies.back();
  EXPECT_TRUE(report.present);
  EXPECT_TRUE(report.entries.empty());

  // Not due: the baseline was never taken.
  state = dueState();
  state.on = false;
  recordTestIntegrity(settings, nullptr, false, state, rescan);
  EXPECT_EQ(calls, 2);
}

TEST_F(GateRecords, CountsSaturateInsteadOfWrapping) {
  task_list::TaskRecords tasks;
  tasks.add({"1", task_list::kStatusCompleted});
  tasks.add({"2", task_list::kStatusDeleted});
  tasks.add({"3", task_list::kStatusInProgress});
  tasks.setItemCounter(std::numeric_limits<std::uint64_t>::max());
  recordRequirementLedger(settings, RequirementLedgerState{1, 2, 0, 0}, &tasks, LoopGateFacts{true});
  EXPECT_EQ(capture.bodies.back(),
            R"({"requirement_ledger":{"schema_version":"quillmarks-requirement-ledger-v1","enforced":false,)"
            R"("prompt_emitted":true,"items_total":4294967295,"items_open_at_final":1,)"
            R"("mutations_occurred":true,"nudges":2,"max_nudges":2}})");

  TestIntegrityState state;
  state.weakened.emplace();
  state.weakened->push_back(weakenedFile("a_test.py", kU32Max - 5, 7, kU32Max, WeakenedKind::weakened));
  state.weakened->push_back(weakenedFile("b_test.py", 10, kU32Max, 1, WeakenedKind::deleted));
  recordTestIntegrity(settings, nullptr, true, state, {});
  EXPECT_NE(capture.bodies.back().find(R"("removed_lines":4294967295,"removed_assert_lines":4294967295,)"
                                       R"("skip_markers_added":4294967295,"deleted_files":1,)"),
            std::string::npos)
      << capture.bodies.back();
}

TEST_F(GateRecords, RequirementLedgerCountsWithAndWithoutAList) {
  task_list::TaskRecords empty;
  task_list::TaskRecords some;
  some.add({"1", task_list::kStatusPending});
  some.add({"2", task_list::kStatusCompleted});
  some.setItemCounter(4);
  settings.requirementLedgerEnforce = true;
  recordRequirementLedger(settings, RequirementLedgerState{}, nullptr, LoopGateFacts{});
  recordRequirementLedger(settings, RequirementLedgerState{}, &empty, LoopGateFacts{});
  recordRequirementLedger(settings, RequirementLedgerState{}, &some, LoopGateFacts{});
  ASSERT_EQ(capture.bodies.size(), 3U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(capture.bodies[i].find(R"("enforced":true,"prompt_emitted":false,"items_total":0,)"
                                     R"("items_open_at_final":0,)"),
              std::string::npos)
        << capture.bodies[i];
  }
  EXPECT_NE(capture.bodies[2].find(R"("items_total":6,"items_open_at_final":1,)"), std::string::npos)
      << capture.bodies[2];
}

TEST_F(GateRecords, VerificationFinalGateWritesTheCountersInKeyOrder) {
  settings.verificationFinalGateObserve = true;
  LoopGateFacts loop;
  loop.mutationsOccurred = true;
  loop.obligationOutstanding = true;
  loop.knownFailing = true;
  loop.finalClosureTier = 2;
  loop.verificationCounters = {11, 22, 33, 44};  // tier 1, tier 2, reopened, redundant
  recordVerificationFinalGate(settings, loop, 2);
  EXPECT_EQ(capture.only(),
            R"({"verification_final_gate":{"schema_version":"quillmarks-verification-final-gate-v3",)"
            R"("enforced":false,"mutations_occurred":true,"obligation_met":false,"nudges":2,"max_nudges":2,)"
            R"("tier1_verifications":11,"tier2_verifications":22,"redundant_verifications":44,)"
            R"("final_closure_tier":2,"reopened_after_verification":33,"known_failing":true}})");
}

TEST_F(GateRecords, LearningTurnValuesAndSummary) {
  struct Case {
    std::uint8_t passes;
    std::uint8_t accepted;
    std::uint8_t acceptedAfterDistill;
    std::uint32_t reconciled;
  };
  const std::vector<Case> cases = {{2, 5, 2, 3}, {1, 5, 2, 0}, {2, 1, 3, 0}, {2, 4, 4, 0}};
  for (const Case& c : cases) {
    learning::LearningState state;
    state.grounding = learning::Grounding::passed;
    state.decision = learning::Decision::distill;
    state.decisionPresent = true;
    state.passes = c.passes;
    state.lessonsAccepted = c.accepted;
    state.acceptedAfterDistill = c.acceptedAfterDistill;
    LearningTurnSummary summary;
    copyLearningTurnSummary(state, false, summary);
    EXPECT_EQ(summary.reconciled, c.reconciled) << int(c.passes) << " " << int(c.accepted);
    EXPECT_TRUE(summary.present);
  }

  learning::LearningState state;
  state.grounding = learning::Grounding::failed;
  state.decision = learning::Decision::distill;  // never confirmed as taken
  state.passes = 2;
  state.distillTurns = 6;
  state.reconcileTurns = 3;
  state.lessonsAccepted = 4;
  state.lessonsRefused = 1;
  state.acceptedAfterDistill = 1;
  state.truncated = true;
  recordLearningTurn(settings, state, true);
  EXPECT_EQ(capture.only(),
            R"({"learning_turn":{"schema_version":"quillmarks-learning-turn-v1","enforced":false,)"
            R"("grounding":"failed","decision":"none_unfinished","passes":2,"distill_turns":6,)"
            R"("reconcile_turns":3,"lessons_accepted":4,"lessons_refused":1,"reconciled":3,"truncated":true}})");
}

TEST_F(GateRecords, StallProgressAndCadenceRecords) {
  settings.stallRepeatCallsThreshold = 5;
  StallState stall;
  stall.rounds = 12;
  recordStallGate(settings, false, stall);
  EXPECT_EQ(capture.bodies.back(),
            R"({"stall_gate":{"schema_version":"quillmarks-stall-gate-v1","enforced":true,)"
            R"("repeat_rounds_threshold":4,"repeat_calls_threshold":5,"stale_rounds_threshold":8,)"
            R"("rounds":12,"progress_rounds":0,"max_stale_rounds":0,"max_repeats":0,"forgotten":0,)"
            R"("decisions":0,"max_decisions":1,"cause":"none","decided_round":0}})");

  stall.decided = true;
  stall.decisions = 1;
  stall.snapshot.cause = 1;
  stall.snapshot.round = 9;
  recordStallGate(settings, true, stall);
  EXPECT_NE(capture.bodies.back().find(R"("enforced":false,)"), std::string::npos);
  EXPECT_NE(capture.bodies.back().find(R"("decisions":1,"max_decisions":1,"cause":"stale","decided_round":9})"),
            std::string::npos)
      << capture.bodies.back();

  agent::ProgressUpdateState progress;
  progress.peakSilentRounds = 7;
  progress.decisions = 2;
  progress.nudges = 1;
  settings.progressUpdatesEnforce = true;
  recordProgressUpdates(settings, progress);
  EXPECT_EQ(capture.bodies.back(),
            R"({"progress_updates":{"schema_version":"quillmarks-progress-updates-v1","enforced":true,)"
            R"("silent_rounds_threshold":3,"min_silent_ms":10000,"max_silent_rounds":7,"decisions":2,)"
            R"("nudges":1,"max_nudges":2}})");

  agent::DeliveryCadenceState cadence{81, true, 2, 1};
  recordDeliveryCadence(settings, cadence);
  EXPECT_EQ(capture.bodies.back(),
            R"({"delivery_cadence":{"schema_version":"quillmarks-delivery-cadence-v1","enforced":false,)"
            R"("exploration_calls":81,"mutations_occurred":true,"levels_reached":2,"nudges":1,)"
            R"("max_nudges":2,"first_threshold":40,"second_threshold":80}})");
}

TEST(GateRecordLog, StallAndProgressLinesOnlyAfterADecision) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        GateSettings settings;
        settings.observationSink = {nullptr, [](void*, const GateObservation&) {}, true};
        StallState stall;
        stall.rounds = 3;
        recordStallGate(settings, false, stall);
        agent::ProgressUpdateState progress;
        progress.peakSilentRounds = 4;
        recordProgressUpdates(settings, progress);

        stall.rounds = 12;
        stall.decided = true;
        stall.decisions = 1;
        stall.maxStaleRounds = 8;
        stall.maxRepeats = 4;
        recordStallGate(settings, false, stall);
        progress.decisions = 2;
        progress.nudges = 1;
        recordProgressUpdates(settings, progress);

        // Without a sink nothing is written, the log line included.
        settings.observationSink.present = false;
        recordStallGate(settings, false, stall);
        recordProgressUpdates(settings, progress);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_EQ(varnell::testing::loggedMessages(child.text),
            (std::vector<std::string>{"stall gate decisions=1 rounds=12 max_stale_rounds=8 max_repeats=4",
                                      "progress update decisions=2 nudges=1 max_silent_rounds=4"}))
      << child.text;
  EXPECT_NE(child.text.find("[INFO agent]"), std::string::npos) << child.text;
}

TEST(GateStates, VerifierResetRemovesTheSnapshotAndRestoresTheInitialValue) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "snap/repo");
  VerifierGateState state;
  state.snapshot.emplace(root / "snap");
  state.spawns = 3;
  state.sameModel = false;
  state.cleanupComplete = false;
  state.priorFailingProbes.push_back("pytest -k edge");
  state.summaries[1] = VerdictSummary{};
  state.reset();
  EXPECT_FALSE(std::filesystem::exists(root / "snap"));
  EXPECT_FALSE(state.snapshot.has_value());
  EXPECT_EQ(state.spawns, 0);
  EXPECT_TRUE(state.sameModel);
  EXPECT_TRUE(state.cleanupComplete);
  EXPECT_TRUE(state.priorFailingProbes.empty());
  EXPECT_FALSE(state.summaries[1].has_value());
}

}  // namespace
}  // namespace varnell::gates
