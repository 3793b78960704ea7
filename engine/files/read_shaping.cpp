#include "engine/files/read_shaping.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::read {
namespace {

constexpr std::string_view kPagingNoticeHead =
    "\n\u2026 [output truncated at 102400 bytes to protect the context window. To continue, Read "
    "this file again with offset=";
constexpr std::string_view kPagingNoticeTail = " (and an optional limit).]";
constexpr std::string_view kSingleLineNotice =
    "\n\u2026 [output truncated: this content is a single line longer than 102400 bytes (each line "
    "is also per-line-truncated). offset paging can't advance within one line \u2014 use a workspace "
    "text search if available.]";

std::size_t countLineFeeds(std::string_view bytes) noexcept {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

std::size_t decimalDigits(std::uint64_t value) noexcept {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Writes the number right-aligned in six characters (wider numbers in
// full) at `at`; returns the end.
char* writeLineNumber(char* at, std::uint64_t number) noexcept {
  const std::size_t digits = decimalDigits(number);
  if (digits < kNumberWidth) {
    std::memset(at, ' ', kNumberWidth - digits);
    at += kNumberWidth - digits;
  }
  return std::to_chars(at, at + digits, number).ptr;
}

// Writes the numbered lines of a non-empty text at `at`; returns the end.
char* writeNumbered(char* at, std::string_view bytes, std::uint64_t number) noexcept {
  std::size_t pos = 0;
  for (;;) {
    const char* start = bytes.data() + pos;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', bytes.size() - pos));
    const std::size_t length = feed == nullptr ? bytes.size() - pos : static_cast<std::size_t>(feed - start);
    at = writeLineNumber(at, number);
    *at++ = '\t';
    std::string_view line(start, length);
    if (length > kLineCapBytes) line = text::truncateUtf8(line, kLineCapBytes);
    std::memcpy(at, line.data(), line.size());
    at += line.size();
    if (length > kLineCapBytes) {
      std::memcpy(at, kLineMarker.data(), kLineMarker.size());
      at += kLineMarker.size();
    }
    if (feed == nullptr) return at;
    *at++ = '\n';
    pos += length + 1;
    if (pos == bytes.size()) return at;
    ++number;
  }
}

// The numbered text with its notice when the selection was capped.
std::expected<std::string, Error> numberWithNotice(std::string_view shown, std::uint64_t first,
                                                   bool capped) {
  std::expected<std::string, Error> numbered = numberLines(shown, first);
  if (!numbered || !capped) return numbered;
  const std::size_t feeds = countLineFeeds(shown);
  if (feeds == 0) return appendSingleLineNotice(*numbered);
  return appendPagingNotice(*numbered, first + feeds);
}

}  // namespace

CappedText capText(std::string_view bytes) noexcept {
  if (bytes.size() <= kAnswerCapBytes) return {bytes, false};
  const std::size_t feed = bytes.substr(0, kAnswerCapBytes).rfind('\n');
  if (feed != std::string_view::npos) return {bytes.substr(0, feed + 1), true};
  return {text::truncateUtf8(bytes, kAnswerCapBytes), true};
}

std::expected<std::string, Error> numberLines(std::string_view bytes, std::uint64_t first) {
  if (bytes.empty()) return std::string();
  // The output is written into room for its longest possible form: every
  // line with the widest number, a tab and its line feed, plus a marker for
  // every line that can be long enough to be cut (a cut line itself shrinks).
  const std::size_t lines = countLineFeeds(bytes) + 1;
  const std::uint64_t last = lines - 1 > std::numeric_limits<std::uint64_t>::max() - first
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : first + (lines - 1);
  const std::size_t width = std::max(kNumberWidth, decimalDigits(last));
  const std::size_t markers = bytes.size() / (kLineCapBytes + 1) + 1;
  try {
    std::string out;
    out.resize_and_overwrite(bytes.size() + lines * (width + 2) + markers * kLineMarker.size(),
                             [&](char* begin, std::size_t) {
                               return static_cast<std::size_t>(writeNumbered(begin, bytes, first) - begin);
                             });
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> appendPagingNotice(std::string_view numbered, std::uint64_t nextLine) {
  try {
    std::string out;
    out.reserve(numbered.size() + kPagingNoticeHead.size() + 20 + kPagingNoticeTail.size());
    out.append(numbered);
    out.append(kPagingNoticeHead);
    text::appendDecimal(out, nextLine);
    out.append(kPagingNoticeTail);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> appendSingleLineNotice(std::string_view numbered) {
  try {
    std::string out;
    out.reserve(numbered.size() + kSingleLineNotice.size());
    out.append(numbered);
    out.append(kSingleLineNotice);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> shapeSelection(std::string_view selection, std::uint64_t first) {
  const CappedText capped = capText(selection);
  return numberWithNotice(capped.text, first, capped.truncated);
}

std::expected<std::string, Error> readRangeStreaming(const tools::ToolContext& context,
                                                     std::string_view path, int fd, i128 mtime,
                                                     std::uint64_t size, std::uint64_t offset,
                                                     std::uint64_t limit) {
  if (limit == 0) return std::string();  // the range holds no line
  const std::uint64_t endLine =
      limit > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                 : offset + limit;
  try {
    std::string collected;
    std::vector<char> buffer(kStreamReadBytes);
    std::uint64_t line = 1;
    bool capped = false;
    bool complete = false;
    while (!complete) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::ReadError);
      }
      if (got == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      std::size_t pos = 0;
      while (pos < chunk.size() && !complete) {
        const std::size_t feed = chunk.find('\n', pos);
        const std::size_t end = feed == std::string_view::npos ? chunk.size() : feed + 1;
        if (line >= offset) {
          // Inside the range (the line is below the end line until complete).
          const std::size_t room = kAnswerCapBytes - collected.size();
          const std::size_t piece = end - pos;
          collected.append(chunk.substr(pos, std::min(piece, room)));
          if (piece > room) capped = true;
        }
        pos = end;
        if (feed != std::string_view::npos && ++line == endLine) complete = true;
      }
      if (capped) complete = true;
    }
    if (collected.empty()) return std::string();
    if (capped) {
      const std::size_t feed = collected.rfind('\n');
      if (feed != std::string::npos) collected.resize(feed + 1);
    }
    if (context.readTracker != nullptr) context.readTracker->record(path, mtime, size, 0);
    if (!text::isValidUtf8(collected)) {
      std::expected<std::string, Error> repaired = text::dupeUtf8Lossy(collected);
      if (!repaired) return std::unexpected(repaired.error());
      collected = std::move(*repaired);
    }
    return numberWithNotice(collected, offset, capped);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::read
