#include "app/session/types.hpp"

#include <array>

#include "engine/base/panic.hpp"

namespace harrowby::types {
namespace {

constexpr std::array<std::string_view, 34> kNames = {
    "ok",
    "invalid_argument",
    "out_of_memory",
    "busy",
    "stale_run",
    "too_late",
    "invalid_state",
    "core_error",
    "callback_failed",
    "internal_error",
    "resource_limit",
    "skill_catalog_invalid",
    "stale_catalog",
    "skill_not_found",
    "invalid_skill_arguments",
    "skill_policy_violation",
    "skill_unavailable",
    "stale_compact",
    "checkpoint_budget_required",
    "checkpoint_corrupt",
    "checkpoint_unsupported",
    "checkpoint_incompatible",
    "checkpoint_io",
    "logical_session_conflict",
    "mcp_not_refreshed",
    "invalid_mcp_selection",
    "",
    "skill_catalog_incomplete",
    "image_input_unsupported",
    "image_input_capability_unknown",
    "goal_conflict",
    "message_position_out_of_range",
    "not_user_message",
    "message_position_compacted",
};

constexpr std::uint32_t kNoStatus = 26;

}  // namespace

std::expected<Status, StatusError> fromCode(std::uint32_t code) noexcept {
  if (code == kNoStatus || code >= kNames.size()) return std::unexpected(StatusError::UnknownStatus);
  return static_cast<Status>(code);
}

std::string_view statusName(Status status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  if (index >= kNames.size() || index == kNoStatus) varnell::panic("binding status outside its set");
  return kNames[index];
}

}  // namespace harrowby::types
