#include "app/session/root.hpp"

#include <cstdint>
#include <cstring>

namespace harrowby::root {
namespace {

// Group records open with {u32 size, u32 reserved} and then hold only
// function pointers.
template <class Group>
bool shapeHolds(const Group* group, std::uint32_t size) noexcept {
  if (group == nullptr || group->struct_size != size || group->reserved != 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(group);
  for (std::size_t at = 8; at < sizeof(Group); at += sizeof(void*)) {
    void* function = nullptr;
    std::memcpy(&function, bytes + at, sizeof function);
    if (function == nullptr) return false;
  }
  return true;
}

static_assert(sizeof(RuntimeApi) == 24 && sizeof(SessionApi) == 56 &&
              sizeof(SessionControlApi) == 88 && sizeof(SkillApi) == 32 && sizeof(McpApi) == 40 &&
              sizeof(GoalApi) == 40 && sizeof(TeamApi) == 24 && sizeof(VarnellApi) == 80);

}  // namespace

bool validateRuntimeApi(const RuntimeApi* group) noexcept { return shapeHolds(group, 24); }
bool validateSessionApi(const SessionApi* group) noexcept { return shapeHolds(group, 56); }
bool validateSessionControlApi(const SessionControlApi* group) noexcept {
  return shapeHolds(group, 88);
}
bool validateSkillApi(const SkillApi* group) noexcept { return shapeHolds(group, 32); }
bool validateGoalApi(const void* group) noexcept {
  return shapeHolds(static_cast<const GoalApi*>(group), 40);
}
bool validateTeamApi(const TeamApi* group) noexcept { return shapeHolds(group, 24); }

std::string_view errorName(Error) noexcept { return "UnsupportedAbi"; }

bool validateApi(const VarnellApi* api) noexcept {
  if (api == nullptr || reinterpret_cast<std::uintptr_t>(api) % 8 != 0) return false;
  if (api->struct_size != 80 || api->abi_major != 1 || api->abi_revision != 30 ||
      api->reserved != 0 || api->free_bytes == nullptr) {
    return false;
  }
  return validateRuntimeApi(api->runtime) && validateSessionApi(api->session) &&
         validateSessionControlApi(api->session_control) && validateSkillApi(api->skills) &&
         validateGoalApi(api->mcp) && validateGoalApi(api->goal) && validateTeamApi(api->team);
}

}  // namespace harrowby::root
