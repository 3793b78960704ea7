// The settings of the finish gates and nudgers as the run context carries
// them, with the defaults every builder of a run context writes: every switch
// off, thresholds as listed. A gate writes its observation record at the end
// of the run when either of its switches is set (see gate_observation.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnell::gates {

struct GateObservation;
struct TestIntegrityReport;

// Where the run's gate observation records go; the run driver installs the
// run journal here. When `present` is false no record is built at all. The
// record handed to `write` lives only for the call; the sink copies what it
// keeps.
struct ObservationSink {
  void* context = nullptr;
  void (*write)(void* context, const GateObservation& observation) = nullptr;
  bool present = false;
};

// The pinned check run by the host when the model tries to finish.
struct CheckGateConfig {
  std::string command;
  // Watch only: a failed check is recorded but never sends the model back.
  // The record's `enforced` is its negation.
  bool observe = false;
  std::uint8_t maxContinuations = 0;
};

// The isolated verifier's own settings; the verifier reads them.
struct IsolatedVerifierConfig {
  // A model identifier or tier alias; absent means the author's model.
  std::optional<std::string> model;
  // Bit 0: shadow (the verifier runs, the author is told nothing).
  std::uint32_t flags = 0;
};

struct GateSettings {
  bool requirementLedgerEnforce = false;
  bool requirementLedgerObserve = false;

  bool verificationFinalGateEnforce = false;
  bool verificationFinalGateObserve = false;
  // Append the verification checkpoint note after a round whose test-run
  // assessment found a successful verification after changes.
  bool verificationCheckpointOn = false;

  bool deliveryCadenceEnforce = false;
  bool deliveryCadenceObserve = false;
  std::uint32_t deliveryFirstThreshold = 40;   // exploration calls
  std::uint32_t deliverySecondThreshold = 80;  // exploration calls

  bool progressUpdatesEnforce = false;
  bool progressUpdatesObserve = false;
  std::uint64_t progressMinSilentMs = 10000;
  std::uint32_t progressSilentRoundsThreshold = 3;
  // 0 automatic (silent when `auxiliaryRun` is set), 1 always, 2 never.
  std::uint8_t progressUpdateMode = 0;

  // The stall gate runs (its state is allocated only then); with `observe`
  // it watches without acting.
  bool stallGateOn = false;
  bool stallGateObserve = false;
  std::uint32_t stallRepeatRoundsThreshold = 4;
  std::uint32_t stallRepeatCallsThreshold = 4;
  std::uint32_t stallStaleRoundsThreshold = 8;

  std::optional<CheckGateConfig> checkGate;

  // The test-integrity gate decides at finish; its baseline and scans also
  // run, without a decision, when only a check gate is configured.
  bool testIntegrityOn = false;
  bool testIntegrityObserve = false;
  // Where the run result receives the weakened-file report; not owned.
  TestIntegrityReport* testIntegrityReport = nullptr;

  bool learningTurnOn = false;
  bool learningTurnObserve = false;

  // Set up only when a check gate is configured too and `auxiliaryRun` is
  // clear.
  std::optional<IsolatedVerifierConfig> isolatedVerifier;
  bool isolatedVerifierObserve = false;

  // Set for the isolated verifier's own runs: no workspace baseline, no
  // verifier, no test-integrity step, pinned check, Stop hook or learning
  // turn at finish, no test-integrity or learning-turn record, and no
  // automatic progress updates.
  bool auxiliaryRun = false;

  ObservationSink observationSink;
};

}  // namespace varnell::gates
