// Redoing a Write as an exact Edit. When the project rule gate answers a
// Write with "redo as exact Edit", the Write does not run: the file's
// current content is read and Edit arguments are built that replace exactly
// that content with the content the Write wanted. The gate must then admit
// the synthesised Edit before the call goes on as a native exact Edit; when
// the synthesis cannot be done safely the model gets the blocked result with
// the recovery contract. The file is never written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/tools/project_gate.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::tools::exec {

// Synthesised Edit arguments larger than this are refused.
inline constexpr std::size_t kExactEditArgumentsLimit = 16777216;

// The Edit arguments for a Write's arguments:
// {"file_path":<absolute path>,"old_string":<current content>,
//  "new_string":<the Write's content>,"replace_all":false}, no whitespace.
// The path is "file_path", else "path", normalised with the context's home
// and working directory and path-style flag; the file is read as
// readProjectTargetFile does (a single-link regular file of at most 16 MiB,
// opened without following a final link and without blocking, unchanged
// while read). Errors in the order checked: MissingPath, MissingContent,
// EmptyPath, the errors of path normalisation, ProjectExactEditTargetUnavailable,
// ProjectExactEditSourceNotUtf8 (the current content is not UTF-8),
// ProjectExactEditInputTooLarge, and OutOfMemory when the file's content
// cannot be held. Other allocation failures throw std::bad_alloc.
std::expected<std::string, Error> synthesizeExactEdit(std::string_view writeArguments,
                                                       const ToolContext& context);

enum class ExactEditStep : std::uint8_t {
  admitted = 0,  // the call goes on as an exact Edit
  blocked = 1,   // the call ends completed, as an error, with the result text
  fatal = 2,     // the call ends fatal
};

struct ExactEdit {
  ExactEditStep step = ExactEditStep::fatal;
  // admitted: the Edit arguments the call runs with from here on.
  std::string arguments;
  // admitted: the project request of the Edit (tool name "Edit"); its file
  // target kind and flag replace the call's.
  ProjectRequest request;
  // blocked: the project-rule-blocked result.
  std::string resultText;
};

// Tool call execution's answer to the gate's "redo as exact Edit" for a
// Write. Synthesises the Edit and asks the context's project rule gate
// (which must be present) about it:
//   verdict 2: admitted; the caller sets the exact-edit admission flag;
//   verdict 3: blocked, with the recovery result for "Edit" when the gate's
//              recovery flag is set, else the blocked result for "Edit" and
//              the Edit's file target kind;
//   verdict 0, 1, 4: fatal, after the WARN line "project synthesized exact
//              Edit lacked recovery admission";
//   any other verdict stops the process.
// A synthesis that fails with anything but OutOfMemory logs "project
// exact-Edit synthesis failed closed ... err=<error>" and is blocked with the
// recovery result for "Write". `admittedName` (the name as admitted) and the
// call id go into the log lines. The only error is OutOfMemory.
std::expected<ExactEdit, Error> redoWriteAsExactEdit(std::string_view callId,
                                                     std::string_view admittedName,
                                                     std::string_view writeArguments,
                                                     const ToolContext& context,
                                                     std::string_view requestId);

}  // namespace varnell::tools::exec
