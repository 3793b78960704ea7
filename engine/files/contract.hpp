// The steps every file tool starts with: taking an argument out of the
// argument text, normalising a path argument, opening a file directly or
// through the sandboxed file-system helper, and reading an open file to its
// end.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files {

// The raw text of the top-level member `key`, with one pair of surrounding
// double quotes dropped when the text is at least two bytes long and starts
// with one; nothing when the member is absent or the arguments are not an
// object. A value that is not a string is its own text ("10", "null").
std::optional<std::string_view> argumentText(std::string_view arguments, std::string_view key) noexcept;

// argumentText with the JSON escapes decoded, for texts used as strings.
// Allocation failure throws std::bad_alloc.
std::optional<std::string> stringArgument(std::string_view arguments, std::string_view key);

// An unsigned decimal integer of digits only that fits 64 bits; nothing for
// anything else (empty, signed, fractional, too large, not a number).
std::optional<std::uint64_t> parseUnsigned(std::string_view text) noexcept;

// The path normalised with the context's home directory, working directory
// and relative-path setting; the normaliser's errors unchanged.
std::expected<std::string, Error> normalizeToolPath(const tools::ToolContext& context,
                                                    std::string_view path);

// True when the context's sandbox routes file access through the helper.
bool helperActive(const tools::ToolContext& context) noexcept;

// Opens the path for the tool (see shell::sandbox::FsHelper::request): an
// open descriptor the caller closes, or an error.
std::expected<int, Error> openFile(const tools::ToolContext& context, std::string_view path, int flags,
                                   mode_t mode, bool createParents);

// Everything from the descriptor's position to its end, read in
// 65,536-byte chunks with no cap: ReadError when a read fails, OutOfMemory.
// The descriptor stays open.
std::expected<std::string, Error> readDescriptor(int fd);

}  // namespace varnell::files
