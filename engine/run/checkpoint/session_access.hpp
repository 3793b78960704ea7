// What checkpoints read of a session and the few things they change on it.
// The session facade implements SessionAccess over its session handle; the
// checkpoint code sees the session only through it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/mcp/session_selection.hpp"
#include "engine/permissions/session_grants.hpp"
#include "engine/run/checkpoint/limits.hpp"
#include "engine/run/checkpoint/sections.hpp"
#include "engine/run/checkpoint/stream.hpp"
#include "engine/skills/session_binding.hpp"
#include "engine/teams/goal.hpp"

namespace varnell::checkpoint {

// The session's checkpointable state, borrowed: valid from beginInspection
// until endInspection, while the engine session is held for inspection and
// nothing changes it (the grant list excepted, which has its own mutex).
struct SessionState {
  // The engine session.
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::string_view modelName;
  ConversationView conversation;
  std::string_view logicalSessionId;
  std::uint8_t permissionMode = 0;  // internal mode value
  const goal::Goal* goal = nullptr;  // null or not present: no goal
  // The session handle.
  std::uint64_t checkpointGeneration = 0;  // of the last checkpoint
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  std::uint32_t lastOperationKind = 0;  // 0 none, 1 run, 2 compaction, 3 and 4 a run with a budget marker
  std::uint64_t lastOperationId = 0;    // never 0 when the kind is set
  std::string_view profileSection;      // "R18PRMT" as the session holds it; empty without a profile
  const permissions::SessionGrants* grants = nullptr;
  Digest policyFingerprint{};
  const mcp::SessionSelection* mcpSelection = nullptr;         // null: none
  const skills::SessionSkillBinding* skillBinding = nullptr;  // null or not bound: none
};

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;

  // Holds the engine session for inspection (run state 6) and describes it.
  // SessionBusy while an operation is pending or the run state is 1 to 6;
  // InvalidSessionState when closed or torn down. With `exportHold`, a
  // background job still running also makes the session busy.
  virtual std::expected<SessionState, Error> beginInspection(bool exportHold) = 0;
  // Gives the session back (run state 6 to 0).
  virtual void endInspection() noexcept = 0;

  virtual BudgetConfig budgetConfig() = 0;
  // A refused change: the budget required flag set, the bytes it needed kept.
  virtual void recordBudgetRequired(std::uint64_t projectedBytes) = 0;

  // The export's read call: InvalidSessionState for a poisoned handle or one
  // without a runtime; a runtime use (RuntimeUnavailable while the runtime
  // closes, ResourceLimit at the largest count); the handle's in-call guard
  // moved from free to read (SessionBusy otherwise).
  virtual std::expected<void, Error> beginReadCall() = 0;
  // Gives the guard and the runtime use back.
  virtual void endReadCall() noexcept = 0;
  // A delivered export: the checkpoint generation, then the durable usage.
  virtual void commitExport(std::uint64_t generation, std::uint64_t streamBytes) = 0;
};

// The four rebuilt sections of a state.
struct EncodedSections {
  Section skill;
  Section permission;
  Section mcp;
  Section goal;
};

// Encodes, in this order, the Skill, permission, MCP selection and goal
// sections of the state; the first encoder failure is returned.
std::expected<EncodedSections, Error> encodeSections(const SessionState& state);

// The stream state of a checkpoint of `generation` built from the session
// state and its sections (borrowed from both).
StreamState streamStateOf(const SessionState& state, const EncodedSections& sections, std::uint64_t generation);

}  // namespace varnell::checkpoint
