// The line diff behind every change report: two texts compared line by line
// with a full longest-common-subsequence table, the edit script turned into
// hunks with three lines of context, written as a JSON array of hunks (the
// "structuredPatch" form) or as git-style unified diff text (the "gitDiff"
// form).
//
// Line model: a text is split at each "\n"; the newline is not part of the
// line, a "\r" before it is; the empty piece after a final "\n" is dropped,
// so "a" and "a\n" are both the one line a and the empty text has no lines.
//
// The pieces are separately callable: the change scan after shell commands
// splits, diffs and writes git diffs of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::files::diff {

enum class OpKind : std::uint8_t {
  equal = 0,   // " " in both forms
  remove = 1,  // "-": the line is deleted
  insert = 2,  // "+"
};

struct LineOp {
  std::string_view line;  // into the old text (equal, remove) or the new text (insert)
  OpKind kind = OpKind::equal;
};

struct Hunk {
  std::uint64_t oldStart = 0;  // 1-based; the line before the hunk when oldLines is 0
  std::uint64_t oldLines = 0;  // equal and remove operations
  std::uint64_t newStart = 0;  // 1-based; the line before the hunk when newLines is 0
  std::uint64_t newLines = 0;  // equal and insert operations
  std::span<const LineOp> ops;  // a part of the patch's operation list
};

// The edit script and its hunks. Lines point into the two texts the patch
// was computed from and hunks into `ops`, so the texts must outlive the
// patch; moving the patch keeps the hunks valid, copying is not allowed.
struct StructuredPatch {
  std::vector<LineOp> ops;
  std::vector<Hunk> hunks;

  StructuredPatch() = default;
  StructuredPatch(StructuredPatch&&) noexcept = default;
  StructuredPatch& operator=(StructuredPatch&&) noexcept = default;
  StructuredPatch(const StructuredPatch&) = delete;
  StructuredPatch& operator=(const StructuredPatch&) = delete;
};

// The largest comparison, in cells of the longest-common-subsequence table
// (old lines + 1 times new lines + 1, after the common leading lines are set
// aside; one side empty needs no table): a larger one is refused with
// OutOfMemory before anything is allocated, so two very large files give an
// answer without a patch instead of exhausting the engine's memory. The
// table is kept as two rows of lengths and one bit per cell.
inline constexpr std::uint64_t kMaxTableCells = 134217728;

// Every function fails only with OutOfMemory and leaves nothing allocated.
std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text);

// The edit script: equal lines taken at once, within a changed region the
// deletions before the insertions wherever the table allows it, and the rest
// of the old lines deleted before the rest of the new lines are inserted.
std::expected<std::vector<LineOp>, Error> lineEditScript(std::span<const std::string_view> oldLines,
                                                         std::span<const std::string_view> newLines);

// Hunks with up to three lines of context on each side; changes separated by
// six or fewer equal lines share a hunk. No change, no hunks.
std::expected<std::vector<Hunk>, Error> buildHunks(std::span<const LineOp> ops);

std::expected<StructuredPatch, Error> computeStructuredPatch(std::string_view oldText,
                                                             std::string_view newText);

// [{"oldStart":n,"oldLines":n,"newStart":n,"newLines":n,"lines":[" a","-b","+B"]},...]
// without blanks; the lines in the engine's JSON string escaping. No hunks: "[]".
std::expected<std::string, Error> writeStructuredPatchJson(std::span<const Hunk> hunks);

// "--- a/<path>\n+++ b/<path>\n" (the path exactly as given), then per hunk
// "@@ -oldStart,oldLines +newStart,newLines @@\n" and its lines, each with
// its prefix, raw, and "\n". No hunks: the empty text.
std::expected<std::string, Error> writeGitDiff(std::string_view path, std::span<const Hunk> hunks);

}  // namespace varnell::files::diff
