#include "engine/run/checkpoint/session_access.hpp"

#include <utility>

namespace varnell::checkpoint {

std::expected<EncodedSections, Error> encodeSections(const SessionState& state) {
  EncodedSections out;
  const skills::SessionSkillBinding* binding =
      state.skillBinding != nullptr && state.skillBinding->bound ? state.skillBinding : nullptr;
  auto skill = encodeSkillSection(binding != nullptr ? binding->catalog.get() : nullptr, binding);
  if (!skill) return std::unexpected(skill.error());
  out.skill = std::move(*skill);
  if (state.grants == nullptr) return std::unexpected(Error::InvalidState);
  auto permission = encodePermissionSection(state.permissionMode, *state.grants, state.policyFingerprint);
  if (!permission) return std::unexpected(permission.error());
  out.permission = std::move(*permission);
  auto mcp = encodeMcpSelectionSection(state.mcpSelection);
  if (!mcp) return std::unexpected(mcp.error());
  out.mcp = std::move(*mcp);
  auto goal = encodeGoalSection(state.goal);
  if (!goal) return std::unexpected(goal.error());
  out.goal = std::move(*goal);
  return out;
}

StreamState streamStateOf(const SessionState& state, const EncodedSections& sections, std::uint64_t generation) {
  StreamState s;
  s.checkpointGeneration = generation;
  s.lastRunId = state.lastRunId;
  s.lastCompactId = state.lastCompactId;
  s.terminal = selectTerminal(state.lastOperationKind, state.lastOperationId, state.lastRunId, state.lastCompactId);
  s.modelName = state.modelName;
  s.conversation = state.conversation;
  s.skillSectionBytes = sections.skill.size();
  s.permissionSectionBytes = sections.permission.size();
  s.mcpSectionBytes = sections.mcp.size();
  s.profileSectionBytes = state.profileSection.size();
  s.goalSectionBytes = sections.goal.size();
  s.logicalSessionId = state.logicalSessionId;
  s.policyGeneration = state.policyGeneration;
  s.catalogGeneration = state.catalogGeneration;
  return s;
}

}  // namespace varnell::checkpoint
