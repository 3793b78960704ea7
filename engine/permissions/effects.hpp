// What a tool call's arguments mean for the rest of the engine: their
// canonical text, and whether the call may run beside others.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::effects {

// A variable that path arguments may name as "$name" or "$name/...".
struct PathVariable {
  std::string_view name;
  std::string_view value;
};

// The arguments parsed strictly and written again compactly, members in
// their input order, strings through the engine's JSON string writer and
// numbers as written. In the top-level members "file_path", "path" and
// "notebook_path" a string "$<name>" or "$<name>/<rest>" naming one of the
// variables (the first that matches) becomes the variable's value followed
// by "/<rest>". DuplicateArgumentKey when an object names a member twice,
// InvalidArgumentsJson for anything but one well-formed JSON object.
// Allocation failure throws std::bad_alloc.
std::expected<std::string, Error> canonicalArgumentsJson(
    std::string_view arguments, std::span<const PathVariable> pathVariables = {});

// True for "Read", "ReadArtifact", "Glob", "Grep", "WebFetch",
// "BashOutput" and a Bash call whose command line only reads
// (isReadOnlyBashCall); every other tool runs alone.
bool mayRunConcurrently(std::string_view toolName, std::string_view arguments) noexcept;

// True when the Bash call's "command" member is a non-empty string whose
// command line, in the platform shell's grammar, only reads.
bool isReadOnlyBashCall(std::string_view arguments) noexcept;

}  // namespace varnell::effects
