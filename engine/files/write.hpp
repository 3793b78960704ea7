// The Write tool, and the commit path every writing tool takes once the new
// bytes are in the file: mutation record, read-tracker stamp, edit
// snapshot, diagnostics, markdown import, diff, change notice and result.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/files/mutation.hpp"

namespace varnell::subagent {
struct AgentConfig;
}
namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::files {

using mutation::PreviousContent;

// Previous content above this is not read: its state is unknown.
inline constexpr std::size_t kPreviousContentCap = 10485760;

// Writes every byte at the descriptor's position, retrying interrupted
// calls; false when a write returns 0 or fails.
bool writeAll(int fd, std::string_view bytes) noexcept;

// After a failed in-place write: puts `previous` back from offset 0 and cuts
// the file to its length, stopping at the first step that fails, then
// fsyncs in any case. True when the content is back.
bool restoreContent(int fd, std::string_view previous) noexcept;

// Truncates and writes `content` in place; when a write fails and the
// previous content is known, restores it. WriteError either way.
std::expected<void, Error> replaceContent(int fd, std::string_view content, const PreviousContent& previous);

// The commit path after the new bytes were written to `fd` (still open).
// With `fullResult` the result carries the structured patch, git diff and
// final_newlines; without it (exact recovery) it names the recovery.
std::expected<std::string, Error> commitEdit(tools::ToolContext& context, std::string_view path,
                                             std::string_view previous, std::string_view content, int fd,
                                             bool fullResult);

// Diffs the two texts and hands the observer a "modified" notice.
void publishFileChange(const tools::ToolContext& context, std::string_view path, std::string_view previous,
                       std::string_view content) noexcept;

// Stamps the written file in the read tracker from the descriptor.
void stampWritten(const tools::ToolContext& context, std::string_view path, int fd, std::string_view content) noexcept;

}  // namespace varnell::files

namespace varnell::files::write {

std::expected<std::string, Error> runWrite(tools::ToolOutcome& outcome, tools::ToolContext& context,
                                           std::string_view arguments);

// The per-session description (620 bytes).
std::expected<std::string, Error> describe(const subagent::AgentConfig& agent);

// "cannot create '<path>' (errno N): a path component is missing or not a directory."
std::string missingComponentMessage(std::string_view path, int error);
// "permission denied writing '<path>' (errno N): ..."
std::string permissionDeniedMessage(std::string_view path, int error);

}  // namespace varnell::files::write
