// The parser of the apply_patch format: a text between "*** Begin Patch"
// and "*** End Patch" that adds, deletes, updates and moves files. It only
// reads the text; paths are neither checked nor touched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::mutations {

struct PatchHunk {
  std::string_view context;  // the text after "@@ "; empty when none
  std::vector<std::string_view> oldLines;  // removed and unchanged lines
  std::vector<std::string_view> newLines;  // added and unchanged lines
  bool endOfFile = false;
};

enum class PatchKind : std::uint8_t { add_file = 0, delete_file = 1, update_file = 2 };

// Paths, context texts and hunk lines are slices of the parsed text, which
// must outlive the operations.
struct PatchOperation {
  PatchKind kind = PatchKind::add_file;
  std::string_view path;
  std::string content;  // add_file: the added lines, each ending in a line feed
  std::optional<std::string_view> moveTo;  // update_file
  std::vector<PatchHunk> hunks;            // update_file
};

// The operations in header order, or MissingBeginMarker, InvalidHunkHeader,
// EmptyUpdateHunk, UnexpectedLineInUpdateHunk, EmptyPatch (the begin marker
// and nothing else), OutOfMemory.
std::expected<std::vector<PatchOperation>, Error> parseApplyPatch(std::string_view text);

}  // namespace varnell::mutations
