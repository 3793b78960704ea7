// Read's output shaping: the selected bytes become numbered lines within
// fixed budgets. The selection is capped at 102,400 bytes at a line
// boundary, every line is numbered in the "cat -n" manner, lines longer than
// 2000 bytes are cut with a marker, and a capped answer ends with a notice
// naming the next offset to read, or saying that paging cannot help because
// one line alone passes the cap. Files of 10 MiB or more read with a range go
// through the streaming range reader, which holds at most one 64 KiB read
// buffer and the capped selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files::read {

inline constexpr std::size_t kAnswerCapBytes = 102400;
inline constexpr std::size_t kLineCapBytes = 2000;
inline constexpr std::string_view kLineMarker = " \u2026 [line truncated]";
inline constexpr std::size_t kNumberWidth = 6;
inline constexpr std::size_t kStreamReadBytes = 65536;

struct CappedText {
  std::string_view text;  // a prefix of the input
  bool truncated = false;  // the input was longer than the cap
};

// At most 102,400 bytes: cut after the last line feed within them, or, with
// none, at the longest prefix that does not split a UTF-8 sequence.
CappedText capText(std::string_view bytes) noexcept;

// Each line (split at line feeds; a carriage return stays in its line) as
// its number right-aligned in six characters, a tab, the line cut to 2000
// bytes with the marker when longer, and its line feed when it had one.
std::expected<std::string, Error> numberLines(std::string_view bytes, std::uint64_t first);

// The numbered text followed by the paging notice naming `nextLine`, or by
// the single-line notice.
std::expected<std::string, Error> appendPagingNotice(std::string_view numbered, std::uint64_t nextLine);
std::expected<std::string, Error> appendSingleLineNotice(std::string_view numbered);

// Read's in-memory shaping of a selection (valid UTF-8) that starts at line
// `first`: cap, number, and the notice when capped.
std::expected<std::string, Error> shapeSelection(std::string_view selection, std::uint64_t first);

// Lines offset to offset + limit - 1 (the end saturating) of the open
// descriptor, read forward from its position in 65,536-byte reads, shaped
// as shapeSelection would shape them; the empty text when the range holds
// no byte. A non-empty range is recorded in the context's read tracker with
// the given modification time and size and content hash 0. ReadError,
// OutOfMemory. The descriptor stays open.
std::expected<std::string, Error> readRangeStreaming(const tools::ToolContext& context,
                                                     std::string_view path, int fd, i128 mtime,
                                                     std::uint64_t size, std::uint64_t offset,
                                                     std::uint64_t limit);

}  // namespace varnell::files::read
