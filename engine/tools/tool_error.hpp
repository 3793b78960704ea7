// Tool error JSON: the one form in which the model sees every refusal and
// failure of a tool call:
//   {"error":{"code":"<code>","category":"<category>","detail":"<detail>","recoverable":<bool>}}
// with no whitespace. The code comes from the error name through a fixed
// classification table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::tools::validate {

enum class ToolErrorCode : std::uint8_t {
  not_read = 0,
  stale_file = 1,
  permission_denied = 2,
  dangerous_command = 3,
  project_rule_blocked = 4,
  timeout = 5,
  aborted = 6,
  spawn_failed = 7,
  working_dir_unavailable = 8,
  path_traversal = 9,
  invalid_args = 10,
  unknown_tool = 11,
  io_error = 12,
  file_not_found = 13,
  multiple_matches = 14,
  string_not_found = 15,
  no_op_edit = 16,
  required_first_pending = 17,
  capability_unsupported = 18,
  other = 19,
};

enum class ToolErrorCategory : std::uint8_t {
  user_error = 0,
  system_error = 1,
  safety = 2,
  interrupted = 3,
};

// The names the JSON carries ("not_read", "user_error", ...). A value out of
// range stops the process.
std::string_view codeName(ToolErrorCode code);
std::string_view categoryName(ToolErrorCategory category);

struct ToolError {
  std::string_view detail;  // any bytes; escaped when written
  ToolErrorCode code = ToolErrorCode::other;
  ToolErrorCategory category = ToolErrorCategory::system_error;
  bool recoverable = true;
};

struct ErrorClass {
  ToolErrorCode code = ToolErrorCode::other;
  ToolErrorCategory category = ToolErrorCategory::system_error;
  bool recoverable = true;

  friend bool operator==(const ErrorClass&, const ErrorClass&) = default;
};

struct ErrorClassRow {
  std::string_view name;  // the engine's name of the error
  ErrorClass errorClass;
};

// The 54 rows of the classification table, in table order.
std::span<const ErrorClassRow> errorClassTable() noexcept;

// The row of that exact name; otherwise a name beginning with "Missing",
// "Empty" or "Invalid" is (invalid_args, user_error, recoverable) and any
// other name (other, system_error, recoverable).
ErrorClass classifyErrorName(std::string_view errorName) noexcept;

// Receives the next piece of output; an error ends the rendering.
using ToolErrorWriter = std::function<std::expected<void, Error>(std::string_view)>;

// Writes the tool error JSON piece by piece. The first failing write ends the
// rendering and its error is returned; what was written stays written.
std::expected<void, Error> writeToolErrorJson(const ToolError& error,
                                              const ToolErrorWriter& writer);

// The tool error JSON as one text. Allocation failure throws std::bad_alloc.
std::string toolErrorJsonAlloc(const ToolError& error);

// Classifies the error name and renders the detail with its class.
std::string toolErrorJsonForName(std::string_view errorName, std::string_view detail);

// Log lines never carry a call's arguments, which may hold file contents or
// secrets. This stands in for them: their size and, when they are a JSON
// object, the name and value size of each top-level member, never a value:
//   <redacted 532 bytes: file_path 22, content 498>
// Member names keep printable ASCII (other bytes become "?") and at most 32
// bytes each. Anything but a well-formed object shows only the size. The
// text has at most kRedactedArgumentsLimit bytes; a list cut short ends
// with ", ...>".
inline constexpr std::size_t kRedactedArgumentsLimit = 200;
std::string redactedArguments(std::string_view arguments);

}  // namespace varnell::tools::validate
