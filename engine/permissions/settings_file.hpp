// Allow-always answers written into a settings file's "permissions"/"allow"
// list so the choice outlives the session. The engine never reads these
// files back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/permissions/arguments.hpp"

namespace varnell::tools {
struct CanonicalValue;
}

namespace varnell::permissions::settings {

enum class PersistError : std::uint8_t { PathTooLong, MalformedSettings, WriteFailed, OutOfMemory };

// Adds the tool to "<project root>/.duvide/settings.local.json", or without
// a project root "<home>/.duvide/settings.json" (creating the ".duvide"
// folder, mode 0755): a missing file gets {"permissions":{"allow":[tool]}};
// an existing object is rewritten compactly with every other member kept.
// Answers the path written. PathTooLong (over 1024 bytes), MalformedSettings
// (not a JSON object; the file stays as it was), WriteFailed (the file
// cannot be read or replaced; the old one stays), OutOfMemory.
std::expected<std::string, PersistError> persistAllowRule(std::string_view projectRoot, std::string_view homeDirectory,
                                                   std::string_view toolName);

// One value, compactly: no whitespace, members in stored order, numbers as
// read.
void writeJsonValue(std::string& out, const tools::CanonicalValue& value);

// Replaces the file through a temporary file in its folder (mode 0644 when
// new). WriteFailed.
std::expected<void, PersistError> writeFile(const std::string& path, std::string_view text);

// On standard error: "\x1b[2m(persisted to <path>)\x1b[0m\n".
void printPersistedNotice(std::string_view path);

}  // namespace varnell::permissions::settings
