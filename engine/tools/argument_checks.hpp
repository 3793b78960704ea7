// The argument checks that run before a built-in tool's handler: every
// parameter its record marks as required is a top-level member of the
// arguments, and the best-known arguments of Read, Write, Edit, Bash, Grep
// and Glob have the right JSON kind. Both work on the arguments text without
// building a tree: they find top-level members and look at the first byte of
// each value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::tools::exec {

// The error of a missing required parameter, decided by the parameter name
// alone ("file_path" MissingFilePath, "command" MissingCommand, ...; a name
// without its own error gives MissingRequiredField).
Error missingArgumentError(std::string_view parameterName) noexcept;

// Walks the required list of the built-in record of that name in its order
// and answers the error of the first parameter that is not a top-level
// member of the arguments. None for a tool without a built-in record (an MCP
// or host tool) and when every required parameter is present.
std::optional<Error> firstMissingRequiredArgument(std::string_view toolName,
                                                  std::string_view arguments);

// The JSON kind of a raw value by its first byte.
enum class JsonKind : std::uint8_t { string, number, boolean, null, array, object, unknown };
JsonKind jsonKindOf(std::string_view rawValue) noexcept;

// InvalidFieldType when a present argument of the tool's kind table has
// another kind than the table's. Absent arguments and values of no known
// kind are skipped; tools without a kind table always pass. The kind is
// decided by the first byte, so 1.5 passes as a number and null never
// passes.
std::optional<Error> checkArgumentTypes(std::string_view toolName, std::string_view arguments);

// The INVALID-ARGS answer to a call whose arguments failed a check.
struct InvalidArguments {
  // The tool error JSON with the detail "<tool> failed with <error name>",
  // classified by the error's name.
  std::string resultText;
  std::uint64_t durationMs = 0;  // monotonic milliseconds since the start, 0 when negative
};

// Reads the duration since `startMs` (monotonic milliseconds), builds the
// result text and logs WARN in scope "agent" with the request id:
// "tool.exec INVALID-ARGS name=<tool> code=<error name> duration_ms=<d>".
// The caller ends the call completed, as an error, with this text and
// duration, keep flag 1 and nothing else.
InvalidArguments invalidArgumentsResult(std::string_view toolName, Error error,
                                        std::uint64_t startMs, std::string_view requestId);

}  // namespace varnell::tools::exec
