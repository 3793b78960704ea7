// The test-integrity gate of a finish attempt: it rescans the tests that
// existed before the run against the run's baseline and, when the model tries
// to finish with some of them weakened (deleted, cut down, skipped), sends it
// one "[test integrity]" notice naming them. Later attempts with weakened
// tests are let through ("finish_kept"). After the answer is delivered the
// citation check records whether the answer names every weakened file.
//
// The gate runs first among test integrity, the pinned check and the Stop
// hooks; a run with `auxiliaryRun` set skips it. Its switch is the settings'
// `testIntegrityOn` (observe mode: `testIntegrityObserve`); with the switch
// off it takes no decision, but a run that took a test baseline for its
// pinned check still rescans here so that the check's summary is fresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/loop/run_end.hpp"

namespace varnell::gates {

// After a notice: `nudges` grows by 1 (at most 255) and, when the list is
// present and not empty, the wyhash (seed 0) of each listed path not yet in
// `nudgedFiles` is added while the set holds fewer than 32.
void markNudged(TestIntegrityState& state);

struct TestIntegritySummary {
  bool present = false;         // the weakened list exists
  bool needsAttention = false;  // list not empty, unverified files, or a cut scan
};

// Both false when there is no list.
TestIntegritySummary summary(const TestIntegrityState& state);

// The citation check at answer delivery: when `on`, the final scan has run
// and the list is present, each weakened file must appear in `answer` by its
// full path or else by its last path component (after the last '/' or '\').
// Sets `allCited` (every file found, or none listed) and `citationChecked`.
// Otherwise nothing changes.
void checkCitations(TestIntegrityState& state, std::string_view answer);

}  // namespace varnell::gates

namespace varnell::agent {

struct TurnState;

enum class TestIntegrityDecision : std::uint8_t { finish, record_only, nudge, finish_kept };

// "finish", "record_only", "nudge", "finish_kept".
std::string_view testIntegrityDecisionName(TestIntegrityDecision decision) noexcept;

// From the number of weakened files, the observe switch and the notices sent.
TestIntegrityDecision decideTestIntegrity(std::size_t weakened, bool observe,
                                          std::uint8_t nudges) noexcept;

// Builds the "[test integrity]" notice from the state's weakened list.
using TestIntegrityNoticeWriter =
    std::function<std::expected<std::string, Error>(const gates::TestIntegrityState&)>;
// Rescans the changed files against the baseline and refreshes the state's
// list, counters and overflow flags. Fails with OutOfMemory or Aborted.
using TestIntegrityRescan = std::function<std::expected<void, Error>(gates::TestIntegrityState&)>;

// What the gate reads and writes, spelled out.
struct TestIntegrityGateInputs {
  const gates::GateSettings* settings = nullptr;
  gates::TestIntegrityState* state = nullptr;
  // Receives the summary before the pinned check runs.
  gates::CheckGateState* checkGate = nullptr;
  // Installed by run preparation (gates::RunGateStates). Without a rescan
  // the list is judged as it stands; without a notice writer a nudge cannot
  // be sent and the turn ends through the error exit (InvalidConfig).
  const TestIntegrityRescan* rescan = nullptr;
  const TestIntegrityNoticeWriter* writeNotice = nullptr;
  bool* continuationFlag = nullptr;                 // the loop's output-continuation flag
  CancelView cancel;                                // read after an aborted rescan
  std::string_view requestId;                       // for the decision's log line
};

// The gate:
// 1. Nothing (proceed) for an auxiliary run or a run without a test
//    baseline (`on` clear).
// 2. When `finalScan` is set and `finalScanDone` is not, the rescan runs
//    and sets `finalScanDone`. OutOfMemory or any other failure ends the
//    turn through the error exit; Aborted closes the attempt as final and
//    ends the run aborted (budget for abort cause 7).
// 3. Without `testIntegrityOn` or `finalScan` no decision is taken.
// 4. Otherwise logs INFO [agent] "test integrity weakened=<n> decision=<d>
//    nudges=<k>/1" with the request id. On "nudge" the notice is written
//    (a failure ends the turn through the error exit, nothing appended), the
//    state marked nudged, the attempt closed as commentary and the notice
//    appended as the next user message (continuation).
// Whenever it proceeds, the summary is copied into the pinned-check state.
FinishStep runTestIntegrityGate(const FinishScope& scope, const TestIntegrityGateInputs& inputs,
                                TurnResult& result);

// The same for a turn: the run's gate settings, the loop state's gate states
// (test integrity, its services, the pinned check), the run's cancellation
// and the run's request id. The finish sequence's test-integrity hook.
FinishStep runTestIntegrityGate(TurnState& turn, TurnResult& result);

// The citation check with the run's delivered answer (the tracker's
// accepted answer, or else the turn's reply text): the finish sequence's
// after-delivery hook.
void checkTestIntegrityCitations(TurnState& turn);

}  // namespace varnell::agent
