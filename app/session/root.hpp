// The shape check of the engine's function tables, done before anything in
// them is used: the root table and each of its seven groups must have the
// exact size, a reserved word of 0 and every function present. The revision
// must be exactly the one this program was built against.
#pragma once

#include <string_view>

#include "engine/interface/varnell.h"

namespace harrowby::root {

// Pure predicates over one group record (null gives false).
bool validateRuntimeApi(const RuntimeApi* group) noexcept;
bool validateSessionApi(const SessionApi* group) noexcept;
bool validateSessionControlApi(const SessionControlApi* group) noexcept;
bool validateSkillApi(const SkillApi* group) noexcept;
// The shape of every 40-byte group of four functions: the MCP and the goal
// groups both pass through it.
bool validateGoalApi(const void* group) noexcept;
bool validateTeamApi(const TeamApi* group) noexcept;

enum class Error : std::uint8_t { UnsupportedAbi };

std::string_view errorName(Error error) noexcept;

// The whole check, in order: the root (non-null, 8-byte aligned, size 80,
// major 1, revision 30, reserved 0, free_bytes present), then the runtime,
// session, session control, skill, MCP, goal and team groups.
bool validateApi(const VarnellApi* api) noexcept;

}  // namespace harrowby::root
