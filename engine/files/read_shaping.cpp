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

void appendLineNumber(std::string& out, std::uint64_t number) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  (void)error;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < kNumberWidth) out.append(kNumberWidth - length, ' ');
  out.append(digits, length);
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
  try {
    std::string out;
    out.reserve(bytes.size() + (countLineFeeds(bytes) + 1) * (kNumberWidth + 1));
    std::uint64_t number = first;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const void* found = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
      const std::size_t end =
          found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      const std::string_view line = bytes.substr(pos, end - pos);
      appendLineNumber(out, number);
      out.push_back('\t');
      if (line.size() <= kLineCapBytes) {
        out.append(line);
      } else {
        out.append(text::truncateUtf8(line, kLineCapBytes));
        out.append(kLineMarker);
      }
      if (found == nullptr) break;
      out.push_back('\n');
      pos = end + 1;
      ++number;
    }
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
