// The ApplyPatch tool: adds, deletes, updates and moves several files from
// one patch text, all or nothing. Planning parses the patch, reads every
// file, locates every hunk (exact first, then ever more tolerant of blanks
// and typographic punctuation), builds every new text in memory and runs the
// permission checks and the comment guard; only then are the files written,
// moved and removed in patch order.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/files/change_notice.hpp"

namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::files::apply_patch {

// One operation of the patch, planned.
struct PlannedChange {
  std::string path;      // normalised; the destination of a move
  std::string oldText;   // empty for an added file
  std::string newText;   // empty for a deleted file
  std::string fromPath;  // moves only
  ChangeKind kind = ChangeKind::modified;
  std::optional<std::string> diff;  // made on first use; never for deletions
  bool diffTried = false;

  // The git-style diff of the change, made once; nothing for a deletion or
  // when it cannot be made.
  const std::optional<std::string>& gitDiff();
};

std::expected<std::string, Error> runApplyPatch(tools::ToolOutcome& outcome, tools::ToolContext& context,
                                                std::string_view arguments);

using LineMatch = bool (*)(std::string_view fileLine, std::string_view patternLine);

// The first start at which the pattern matches with `match`, from `start`
// (only the last possible start with `endOfFile`).
std::optional<std::size_t> seekSequenceWith(std::span<const std::string_view> lines,
                                            std::span<const std::string_view> pattern, std::size_t start,
                                            bool endOfFile, LineMatch match);

// Exact lines, then lines without trailing blanks, then without blanks at
// either end, then with typographic punctuation made ASCII: the first pass
// that matches anywhere wins.
std::optional<std::size_t> seekSequence(std::span<const std::string_view> lines,
                                        std::span<const std::string_view> pattern, std::size_t start,
                                        bool endOfFile);

// Typographic spaces, dashes and quotes as ASCII; a line that is not UTF-8
// is copied unchanged.
std::string normalizePunctuation(std::string_view line);

bool linesMatchNormalized(std::string_view a, std::string_view b) noexcept;

// Hands the observer the change with the status (applied, failed, rejected
// or partial; an applied modification with equal texts is no_change).
void publishChange(const tools::ToolContext& context, PlannedChange& change, ChangeStatus status);

}  // namespace varnell::files::apply_patch
