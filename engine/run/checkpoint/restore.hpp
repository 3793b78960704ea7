// Restoring a session from a checkpoint: the stream read and verified
// whole, its settings bound again to what the runtime offers now, the
// session established only after all of that succeeded, and the restore
// report that tells the host what survived.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/interface/varnell.h"
#include "engine/run/checkpoint/limits.hpp"
#include "engine/run/checkpoint/reader.hpp"
#include "engine/run/checkpoint/rebind.hpp"

namespace varnell::checkpoint {

// Everything a new session is made of, handed to establishment once the
// stream is verified and re-bound. The goal is decoded and every issue has
// its id by then.
struct RestoredState {
  DecodedCheckpoint checkpoint;
  goal::Goal goal;
  Rebound rebound;
  bool degraded = false;  // some Skill, grant or MCP binding was invalidated
};

// The generations and findings of the session as established.
struct Established {
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;  // 0 without a selection
};

// The runtime a restore runs in.
class RestoreRuntime {
 public:
  virtual ~RestoreRuntime() = default;
  // A use of the runtime for the whole restore: RuntimeUnavailable while it
  // closes, ResourceLimit when the count cannot grow.
  virtual std::expected<void, Error> acquireUse() = 0;
  virtual void releaseUse() noexcept = 0;
  // What the runtime offers now (its MCP catalog, its tools).
  virtual RestoreOffer offer() = 0;
  // Makes the session from the state (it takes what it keeps). On failure
  // (SessionAlreadyOpen for a logical id already open, among others)
  // nothing of the session remains.
  virtual std::expected<Established, Error> establish(RestoredState& state) = 0;
};

// What a restore did, for the report; `error` other than None means it
// failed and nothing else is meaningful.
struct RestoreOutcome {
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::vector<RestoreIssue> issues;
  std::uint32_t checkpointEnabled = 0;
  std::uint32_t restoredEnabled = 0;
  std::uint32_t invalidated = 0;
  SkillDisposition disposition = SkillDisposition::notBound;
  std::uint32_t restoredRules = 0;
  std::uint32_t invalidatedRules = 0;
  std::uint32_t restoredBindings = 0;
  std::uint32_t invalidatedBindings = 0;
  std::uint8_t degraded = 0;  // bit 0: established in degraded health
  std::array<char, 24> logicalSessionId{};
  Error error = Error::None;
};

// Reads the stream from the source and, once it is verified whole, re-binds
// its settings and has the runtime establish the session. The runtime use
// is held throughout and given back on every exit. `skillInput` passes to
// the reader at the Skill step.
void readStream(RestoreOutcome& outcome, RestoreRuntime& runtime, const RestoreParameters& params,
                skills::SessionSkillBinding& skillInput, const CheckpointSourceV1& source, const Limits& limits);

inline constexpr std::string_view kRestoreReportSchema = "varnell.restore-report/v1";
inline constexpr std::uint64_t kMaxRestoreReportBytes = 16777216;

// The restore report of a successful outcome as compact JSON: schema,
// health, session_id, the three generations, then the skill, permission and
// mcp objects and the issues array. OutOfMemory; ResourceLimit above 16 MiB.
std::expected<std::string, Error> writeRestoreReport(const RestoreOutcome& outcome);

}  // namespace varnell::checkpoint
