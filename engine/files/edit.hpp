// The Edit tool: replaces exact text in one existing file, with two
// forgiving matches (text copied from Read's numbered lines, typographic
// quotes) and a hint when nothing matches; and its exact-recovery mode, a
// whole-file compare-and-swap that rewrites the file only while it still
// holds the admitted content.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::subagent {
struct AgentConfig;
}
namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::files::edit {

// Files above this are not edited.
inline constexpr std::uint64_t kMaxEditBytes = 1073741824;

inline constexpr std::string_view kNoOpText =
    "Edit is a no-op: old_string and new_string are identical. Provide a different new_string.";
inline constexpr std::string_view kWhitespaceHint =
    "old_string not found exactly, but a whitespace-insensitive match exists \xE2\x80\x94 the indentation or "
    "trailing whitespace differs. Re-Read the file and copy the exact bytes (tabs vs spaces, leading indent).";
inline constexpr std::string_view kFirstLineHint =
    "old_string not found as a block, though its first line appears in the file \xE2\x80\x94 the following "
    "lines or their indentation don't match. Re-Read the surrounding lines and copy them verbatim.";
inline constexpr std::string_view kNotFoundHint =
    "old_string not found in the file. Re-Read the file to get its exact current content; it may have "
    "changed or the text may never have existed.";
inline constexpr std::string_view kStaleRecoveryText =
    "Exact recovery source changed after formal admission, so the old recovery obligation is stale. "
    "Re-Read the file, submit the intended Write proposal again to obtain a fresh governed recovery "
    "contract, then follow that contract; do not retry this Edit against the old obligation.";

std::expected<std::string, Error> runEdit(tools::ToolOutcome& outcome, tools::ToolContext& context,
                                          std::string_view arguments);

// The per-session description (1094 bytes).
std::expected<std::string, Error> describe(const subagent::AgentConfig& agent);

// Removes Read's line prefix (up to five spaces, digits, a tab) from every
// line that has one.
std::string stripLineNumberPrefixes(std::string_view text);

struct QuoteMatch {
  bool found = false;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The first match of the needle with typographic single and double quotes
// read as their ASCII forms on both sides.
QuoteMatch findQuoteInsensitive(std::string_view content, std::string_view needle) noexcept;

// The whitespace, first-line or not-found hint for an old_string that does
// not occur.
std::string_view notFoundHint(std::string_view content, std::string_view oldString) noexcept;

// Guards, writes `content` over the file in place and commits the edit.
std::expected<std::string, Error> writeEditedContent(tools::ToolContext& context, std::string_view path,
                                                     std::string_view previous, std::string_view content);

// The compare-and-swap rewrite of exact recovery.
std::expected<std::string, Error> runExactRecovery(tools::ToolContext& context, std::string_view path,
                                                   std::string_view oldString, std::string_view newString,
                                                   std::string_view arguments);

// Seek to 0, write, truncate, fsync; on failure the current content is put
// back (as far as it goes) and WriteError returned.
std::expected<void, Error> rewriteInPlace(int fd, std::string_view current, std::string_view content) noexcept;

struct FdIdentity {
  i128 mtime = 0;
  std::uint64_t size = 0;
};

// fstat of the descriptor; StatFailed.
std::expected<FdIdentity, Error> fstatIdentity(int fd) noexcept;

}  // namespace varnell::files::edit
