// The pinned host check at finish: when the run has a check gate and its
// tool calls changed files since the last check, the host runs the pinned
// check command itself when the model tries to finish, records the outcome
// in the check gate state and either lets the finish go on or sends the
// outcome back to the model as a "[host check]" notice, up to the gate's
// `maxContinuations`. A passed check may be followed by an isolated
// verifier boundary (verifier_gate.hpp). Running the check and writing its
// notice belong to other subsystems and reach the loop as hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/loop/verifier_gate.hpp"

namespace varnell::agent {

struct TurnState;

// The report of one pinned check.
struct HostCheckResult {
  gates::CheckVerdict verdict = gates::CheckVerdict::passed;
  std::int32_t exitCode = 0;
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
  std::uint64_t fingerprint = 0;  // of the failing set
  // The failing-test list and the output tail as the check's writers render
  // them (each empty when there is nothing to show).
  std::string failingChecks;
  std::string outputTail;
};

// The services the finish sequence hands to the host check and verifier
// gates; an empty `runHostCheck` turns the host check off.
struct FinishServices {
  // Runs the pinned check in the directory. Error::OutOfMemory and other
  // errors end the turn through the error exit; Error::Aborted (the host
  // stopped the run) ends the run aborted, or budget for stop cause 7.
  std::function<std::expected<HostCheckResult, Error>(std::string_view workspace)> runHostCheck;
  // The run's directory callback; an empty answer (or no callback) falls
  // back to `workspace`.
  std::function<std::string()> workspaceDirectory;
  std::string workspace;
  // The test-integrity summary (present, needs attention) copied into the
  // gate state before each check; empty: both false.
  std::function<std::pair<bool, bool>()> testIntegritySummary;
  // The "[host check]" notice for a failed check, written after the
  // continuation was counted.
  std::function<std::expected<std::string, Error>(const HostCheckResult&, const gates::CheckGateState&)>
      hostCheckNotice;
  VerifierServices verifier;
};

enum class HostCheckDecision : std::uint8_t {
  finish_passed,
  record_only,
  continue_run,
  finish_exhausted,
  finish_tainted,
  finish_unavailable,
};

std::string_view hostCheckDecisionName(HostCheckDecision decision);
// "passed", "failed", "tainted", "unavailable".
std::string_view checkVerdictName(gates::CheckVerdict verdict);

// The decision after a check: passed finish_passed; failed record_only in
// observe mode, else continue_run while `continuations` is below
// `maxContinuations` and finish_exhausted after; tainted finish_tainted;
// unavailable finish_unavailable.
HostCheckDecision decideHostCheck(gates::CheckVerdict verdict, bool observe, std::uint8_t continuations,
                                  std::uint8_t maxContinuations) noexcept;

// Folds one check into the state: clears `uncheckedChanges` and
// `verifierFailSent`, counts the check (saturating), stores the verdict and
// the counts, and keeps the same-failure streak (a failed check with the
// stored fingerprint extends a running streak, any other failure starts one
// at 1, any other verdict resets it). Returns the verdict.
gates::CheckVerdict recordCheck(gates::CheckGateState& state, const HostCheckResult& report) noexcept;

// The report the learning turn shows the model: "The host ran the pinned
// check `<command>` when you stopped.\n", the result line, ", <passed>/<total>
// passed" when the total is above 0, ".\n", the failing list and, unless
// passed, the output tail. Allocation failure throws std::bad_alloc.
std::string hostCheckReportText(std::string_view command, const HostCheckResult& report);

// The pinned check step of a finish attempt. Proceeds at once without a
// check gate, in the verifier's own runs, without `runHostCheck`, or when no
// file changed since the last check. Otherwise: copies the test-integrity
// summary, emits status "running the pinned host check", runs the check in
// the resolved directory and clears the status; records the check; stores
// the learning report when the learning turn is on in enforce mode (an
// allocation failure keeps the old one); takes the decision and logs INFO
// [agent] "host check verdict=<v> passed=<p>/<t> exit=<e> decision=<d>
// continuations=<c>/<max>" with the request id, counting a continuation
// for continue_run; after a passed check runs a verifier boundary
// (runVerifierGate); for continue_run closes the attempt as commentary and
// appends the "[host check]" notice (a failed or missing notice writer is
// the error exit, InvalidArgument when missing). Every other decision
// proceeds (on to the Stop hooks). The only call the finish sequence needs:
// it is the `hostCheckAndVerifier` step.
FinishStep runHostCheckGate(TurnState& turn, const FinishServices& services, TurnResult& result);

}  // namespace varnell::agent
