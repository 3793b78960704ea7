// The isolated verifier at finish: after a passed pinned check, a second
// agent that never saw the author's work checks the candidate against the
// task statement, at most at two boundaries per run. An UNVERIFIED verdict
// opens an evidence-leads round (four more turns, reading tools only); any
// other verdict is applied by the verifier's own outcome routine, which may
// send a "[verifier] FAIL" notice. The verifier run, its outcome routine and
// its notices belong to the verifier subsystem and reach the loop as hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/output_continuation.hpp"

namespace varnell::agent {

struct TurnState;

// What one verifier run is given.
struct VerifierRequest {
  std::string_view taskStatement;  // the latest user request
  std::string_view checkCommand;   // the pinned check's command
  std::uint32_t checkPassed = 0;   // the pinned check's last counts
  std::uint32_t checkTotal = 0;
  std::string_view workspace;      // the directory the pinned check ran in
  const gates::IsolatedVerifierConfig* config = nullptr;
};

// The verifier's verdict with what it could not establish (the UNVERIFIED
// notice lists it).
struct VerifierFinding {
  gates::VerifierVerdict verdict = gates::VerifierVerdict::pass;
  std::string notEstablished;
};

// The verifier's answer after applying a verdict: 0 nothing to say (finish
// goes on), 1 continue the run with `notice` (a "[verifier] FAIL" notice),
// 2 a FAIL with no continuation left (finish goes on).
struct VerifierOutcome {
  std::uint8_t action = 0;
  std::string notice;
};

struct VerifierServices {
  // Runs the isolated verifier; an error ends the turn through the error
  // exit. Empty: the verifier is off.
  std::function<std::expected<VerifierFinding, Error>(const VerifierRequest&)> runVerifier;
  // Applies a verdict that does not open a leads round: records it in the
  // verifier's summary and, for a FAIL outside observe mode, in the pinned
  // check's state, counting a continuation when one is left. Empty: the
  // finish goes on.
  std::function<std::expected<VerifierOutcome, Error>(const VerifierFinding&, gates::CheckGateState&,
                                                      std::uint8_t maxContinuations)>
      applyOutcome;
  // The "[verifier] UNVERIFIED" notice for the not-established list.
  std::function<std::expected<std::string, Error>(std::string_view notEstablished)> unverifiedNotice;
  // Removes the run's verifier snapshots (after a stop during a boundary).
  std::function<void()> disposeSnapshots;
};

// The extra turns an evidence-leads round adds to the run's limit.
inline constexpr std::uint32_t kLeadsRoundExtraTurns = 4;
inline constexpr std::uint8_t kMaxVerifierBoundaries = 2;

// "pass", "fail", "unverified", "unavailable".
std::string_view verifierResultName(gates::VerifierVerdict verdict);

// One verifier boundary. Proceeds without doing anything unless the run set
// up the verifier (`verifierSetUp`, with a check gate and verifier settings),
// the run's services include `runVerifier`, the pinned check holds a passed
// verdict with no changes since, fewer than two boundaries ran, no leads
// round is pending and no stop was requested. Otherwise:
// 1. counts the boundary, emits status "running the isolated verifier", runs
//    the verifier in `workspace`, clears the status and logs INFO [agent]
//    "isolated verifier boundary=<n> result=<name>" with the request id;
// 2. a stop requested meanwhile disposes the snapshots, closes the attempt as
//    final and ends the run budget (cause 7) or aborted;
// 3. UNVERIFIED outside observe mode with a continuation left (the check
//    gate's `continuations` below its `maxContinuations`): counts the
//    continuation and the leads round, makes the leads round pending with 0
//    turns taken, adds 4 to the run's verifier allowance (saturating),
//    closes the attempt as final, fixes the answer and appends the
//    UNVERIFIED notice;
// 4. anything else goes to `applyOutcome`: action 1 closes the attempt as
//    commentary and appends its notice, 0 and 2 proceed.
// Observe mode is the verifier's observe switch or bit 0 of its flags.
// Errors from the services and a missing notice writer end the turn through
// the error exit. Called by runHostCheckGate after a passed check.
FinishStep runVerifierGate(TurnState& turn, const VerifierServices& services,
                           std::string_view workspace, TurnResult& result);

}  // namespace varnell::agent
