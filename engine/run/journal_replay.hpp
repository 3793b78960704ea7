// Reading a run journal back: the lines of "tool-observations.jsonl" are
// checked in order (envelope, sequence, session) and their events followed
// through a run tracker, which knows the active run, its open tool dispatches
// and provider attempts and the tool dispatched last. The same tracker checks
// every event an open journal appends, so the journal never holds a line its
// replay would refuse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"
#include "engine/run/journal.hpp"

namespace varnell::tools {
struct CanonicalValue;
}

namespace varnell::journal {

enum class EventKind : std::uint8_t {
  run_started = 0,
  tool_observation = 1,
  provider_attempt = 2,
  run_finished = 3,
  run_abandoned = 4,
};

// "run_started", "tool_observation", "provider_attempt", "run_finished",
// "run_abandoned".
std::string_view eventKindName(EventKind kind) noexcept;

// The integer value of a parsed JSON number written as an integer literal;
// nothing for one outside the signed 128-bit range.
std::optional<i128> integerValue(const tools::CanonicalValue& value) noexcept;

// The member of a parsed JSON object, or null.
const tools::CanonicalValue* member(const tools::CanonicalValue& object, std::string_view key) noexcept;

// True for 24 lowercase hexadecimal characters.
bool isHexId24(std::string_view text) noexcept;

class RunTracker {
 public:
  enum class Verdict : std::uint8_t {
    accepted,
    invalid,           // the event breaks the journal's rules
    duplicateIntent,   // a dispatch or attempt started twice
    withoutIntent,     // a dispatch or attempt finished that never started
    pendingEffects,    // a run finished while dispatches or attempts are open
  };

  // Follows one event ({"<kind>":{...}}) of a line with this run id and
  // elapsed time. Nothing changes unless the verdict is accepted.
  Verdict apply(std::string_view runId, std::uint64_t elapsedNs, const tools::CanonicalValue& event);

  bool active() const noexcept { return active_; }
  // Dispatches or provider attempts of the active run are still open.
  bool pendingEffects() const noexcept { return !openDispatches_.empty() || !openAttempts_.empty(); }
  // The active run as an abandoned run; only meaningful while active.
  AbandonedRun abandonedRun() const noexcept;
  // The "started_wall_ns" of the last run that finished.
  std::optional<i128> lastFinishedStartedWallNs() const noexcept { return lastFinished_; }

 private:
  bool belongs(std::string_view runId, std::uint64_t elapsedNs) const noexcept;
  void endRun() noexcept;

  bool active_ = false;
  std::string runId_;
  i128 startedWallNs_ = 0;
  std::uint64_t lastElapsedNs_ = 0;
  std::set<std::string> openDispatches_;
  std::set<std::string> dispatchesSeen_;
  std::set<std::string> openAttempts_;
  std::string runningToolKey_;
  std::string runningToolName_;  // at most 64 bytes
  std::optional<i128> lastFinished_;
};

struct ReplayResult {
  // The state the lines left: the journal that goes on writing continues
  // from it.
  RunTracker tracker;
  std::optional<AbandonedRun> abandoned;
  std::optional<i128> lastFinishedStartedWallNs;
  std::uint64_t lineCount = 0;  // the next sequence to write
};

// Replays whole lines (the data is empty or ends with a line feed) for the
// session. Empty lines are skipped. InvalidRecord for the first line that
// does not parse, carries another envelope schema, sequence or session, or
// whose event the tracker refuses; OutOfMemory.
std::expected<ReplayResult, Error> replay(std::string_view data, std::string_view sessionId);

}  // namespace varnell::journal
