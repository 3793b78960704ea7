// The engine's status codes as the binding names them. Every engine call
// answers a u32; `Status::fromCode` turns it into one of these values, and a
// code the binding does not know (26, or anything above 33) fails instead, so
// an engine status never leaves the binding unconverted.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace harrowby::types {

enum class Status : std::uint8_t {
  ok = 0,
  invalid_argument = 1,
  out_of_memory = 2,
  busy = 3,
  stale_run = 4,
  too_late = 5,
  invalid_state = 6,
  core_error = 7,
  callback_failed = 8,
  internal_error = 9,
  resource_limit = 10,
  skill_catalog_invalid = 11,
  stale_catalog = 12,
  skill_not_found = 13,
  invalid_skill_arguments = 14,
  skill_policy_violation = 15,
  skill_unavailable = 16,
  stale_compact = 17,
  checkpoint_budget_required = 18,
  checkpoint_corrupt = 19,
  checkpoint_unsupported = 20,
  checkpoint_incompatible = 21,
  checkpoint_io = 22,
  logical_session_conflict = 23,
  mcp_not_refreshed = 24,
  invalid_mcp_selection = 25,
  // 26 has no status.
  skill_catalog_incomplete = 27,
  image_input_unsupported = 28,
  image_input_capability_unknown = 29,
  goal_conflict = 30,
  message_position_out_of_range = 31,
  not_user_message = 32,
  message_position_compacted = 33,
};

enum class StatusError : std::uint8_t { UnknownStatus };

// The status of an engine code; UnknownStatus for 26 and above 33.
std::expected<Status, StatusError> fromCode(std::uint32_t code) noexcept;

// The name written into logs ("invalid_argument"); a value outside the set
// is a broken invariant.
std::string_view statusName(Status status) noexcept;

}  // namespace harrowby::types
