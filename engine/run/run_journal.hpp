// The run's journal handle: the open journal of one run together with the
// handle's own copy of the journal folder, the project-rules gate once one is
// loaded, and the rule-impact digest the run's end publishes. The run body
// owns it from the run's start until the one destruction that ends it; the
// agent's recorders reach the journal through it from other threads, which
// the journal's own mutex serialises.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/rules/digest.hpp"
#include "engine/run/journal.hpp"

namespace varnell::project_rules {
class Gate;
}

namespace varnell::journal {

class RunJournal {
 public:
  // Makes the handle and its copy of the folder, then opens the journal
  // (Journal::open). OutOfMemory when the handle or the copy cannot be made
  // (nothing is touched on disk then), else the opener's errors; a failure
  // leaves nothing open.
  static std::expected<std::unique_ptr<RunJournal>, Error> open(std::string_view directory,
                                                                std::string_view sessionId,
                                                                const RunStart& start);

  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  // Frees the gate, then closes the journal (see ~Journal).
  ~RunJournal();

  Journal& journal() noexcept { return *journal_; }
  const Journal& journal() const noexcept { return *journal_; }
  // The folder exactly as the session gave it.
  const std::string& directory() const noexcept { return directory_; }

  // Empty until a gate is loaded; owned by the handle.
  std::unique_ptr<project_rules::Gate> rules_gate;
  // The published observation's id, set when the run's end was published
  // against the gate.
  digest::HexDigest rule_impact_digest{};
  bool rule_impact_present = false;

 private:
  RunJournal() = default;

  std::optional<Journal> journal_;
  std::string directory_;
};

// Records one observation record ({"<kind>":{...}}, as the gate observation
// and tool observation writers make them) as a tool_observation event. True
// when it was recorded; false with nothing recorded for a failed or finished
// journal or a record the journal refuses; a failed write marks the journal
// failed and gives false.
bool writeObservation(RunJournal& journal, std::string_view body) noexcept;

// The run's provider-attempt recorder over its journal handle (`journal` is
// a RunJournal): Journal::recordProviderAttempt.
bool recordProviderAttempt(void* journal, const telemetry::ProviderAttempt* record) noexcept;

}  // namespace varnell::journal

namespace varnell::project_rules {

// Loads the project-rules gate into the handle, whose gate slot must be empty
// (a filled slot stops the process). No active rules leave the slot empty.
// On every error (those of Gate::load) the run is first recorded as finished
// with the stop reason "project_gate_load_failed" and, when that worked, the
// lease is released; an error of that recording is dropped and the load's
// own error is returned.
std::expected<void, Error> loadGate(journal::RunJournal& handle, std::string_view workspaceRoot,
                                    const std::atomic<std::uint8_t>* abortRequested);

// Records the run's end with the outcome (a stop reason's or an error's name)
// and releases the lease. With a gate: the lease goes "publication_pending"
// first, then run_finished is recorded, the active pointer is checked against
// the pinned one (ActivePointerDisappeared, ActiveBundleChangedDuringRun),
// the run's operational observation file is written beside the journal
// ("rule-impact-operational-observation-<id>.json", id the SHA-256 of its
// body, created exclusively with mode 0600 and synced), the lease is released
// and the id stored as the handle's rule-impact digest. A failure is returned
// and, with a gate, leaves the lease "publication_pending". The journal's
// errors: JournalFailed, RunAlreadyFinished, RunHasPendingEffects, LeaseLost,
// LeaseReleaseFailed, and the write errors.
std::expected<void, Error> finishRunWithOutcome(journal::RunJournal& handle, std::string_view outcome);

}  // namespace varnell::project_rules
