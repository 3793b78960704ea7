#include "engine/files/diff.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace varnell::files::diff {
namespace {

constexpr std::size_t kContextLines = 3;
// This many equal lines after a change end its hunk.
constexpr std::size_t kSplittingRun = 7;

char prefixOf(OpKind kind) noexcept {
  switch (kind) {
    case OpKind::equal: return ' ';
    case OpKind::remove: return '-';
    case OpKind::insert: return '+';
  }
  return ' ';
}

// The texts around a hunk's four numbers in each written form.
using RangeTexts = std::array<std::string_view, 5>;
constexpr RangeTexts kJsonRangeTexts = {"{\"oldStart\":", ",\"oldLines\":", ",\"newStart\":",
                                        ",\"newLines\":", ",\"lines\":["};
constexpr RangeTexts kGitRangeTexts = {"@@ -", ",", " +", ",", " @@\n"};

void appendRanges(std::string& out, const Hunk& hunk, const RangeTexts& texts) {
  const std::uint64_t numbers[] = {hunk.oldStart, hunk.oldLines, hunk.newStart, hunk.newLines};
  for (std::size_t k = 0; k < 4; ++k) {
    out.append(texts[k]);
    text::appendDecimal(out, numbers[k]);
  }
  out.append(texts[4]);
}

// Lines as small integers, equal lines getting equal ids, so the table fill
// compares integers instead of bytes.
struct InternedLines {
  std::vector<std::uint32_t> oldIds;
  std::vector<std::uint32_t> newIds;
};

InternedLines intern(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(oldLines.size() + newLines.size());
  auto idOf = [&ids](std::string_view line) {
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  InternedLines out;
  out.oldIds.reserve(oldLines.size());
  out.newIds.reserve(newLines.size());
  for (std::string_view line : oldLines) out.oldIds.push_back(idOf(line));
  for (std::string_view line : newLines) out.newIds.push_back(idOf(line));
  return out;
}

}  // namespace

std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text) {
  try {
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t feed = text.find('\n', pos);
      if (feed == std::string_view::npos) {
        lines.push_back(text.substr(pos));
        break;
      }
      lines.push_back(text.substr(pos, feed - pos));
      pos = feed + 1;
    }
    return lines;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::vector<LineOp>, Error> lineEditScript(std::span<const std::string_view> oldLines,
                                                         std::span<const std::string_view> newLines) {
  // The walk takes equal pairs at once, so the common leading lines are
  // equal operations whatever follows; only the rest needs the table.
  std::size_t common = 0;
  while (common < oldLines.size() && common < newLines.size() && oldLines[common] == newLines[common]) {
    ++common;
  }
  const std::span<const std::string_view> a = oldLines.subspan(common);
  const std::span<const std::string_view> b = newLines.subspan(common);
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // With one side empty the script needs no table.
  const std::uint64_t rows = m == 0 ? 1 : static_cast<std::uint64_t>(n) + 1;
  const std::uint64_t width = n == 0 ? 1 : static_cast<std::uint64_t>(m) + 1;
  if (width > kMaxTableCells / rows) return std::unexpected(Error::OutOfMemory);
  try {
    std::vector<LineOp> ops;
    ops.reserve(common + n + m);
    for (std::size_t i = 0; i < common; ++i) ops.push_back({oldLines[i], OpKind::equal});
    if (n == 0 || m == 0) {
      for (std::string_view line : a) ops.push_back({line, OpKind::remove});
      for (std::string_view line : b) ops.push_back({line, OpKind::insert});
      return ops;
    }

    // cell(i, j) is the length of the longest common subsequence of a[i..n)
    // and b[j..m); row n and column m are 0. The walk below only asks, where
    // a[i] and b[j] differ, whether cell(i + 1, j) >= cell(i, j + 1): the
    // fill keeps two rows of cells and that one answer per cell, a bit.
    const InternedLines ids = intern(a, b);
    const std::size_t wordsPerRow = (m + 63) / 64;
    std::vector<std::uint64_t> deleteFirst(n * wordsPerRow);
    std::vector<std::uint32_t> below(m + 1, 0);
    std::vector<std::uint32_t> current(m + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
      const std::uint32_t id = ids.oldIds[i];
      std::uint64_t* bits = deleteFirst.data() + i * wordsPerRow;
      std::uint64_t word = 0;
      std::uint32_t right = 0;  // cell(i, j + 1)
      for (std::size_t j = m; j-- > 0;) {
        const std::uint32_t down = below[j];
        if (id == ids.newIds[j]) {
          right = below[j + 1] + 1;
        } else {
          word |= static_cast<std::uint64_t>(down >= right) << (j & 63);
          right = std::max(down, right);
        }
        current[j] = right;
        if ((j & 63) == 0) {
          bits[j >> 6] = word;
          word = 0;
        }
      }
      std::swap(below, current);
    }
    auto removeFirst = [&](std::size_t row, std::size_t column) {
      return ((deleteFirst[row * wordsPerRow + (column >> 6)] >> (column & 63)) & 1U) != 0;
    };

    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n && j < m) {
      if (ids.oldIds[i] == ids.newIds[j]) {
        ops.push_back({a[i], OpKind::equal});
        ++i;
        ++j;
      } else if (removeFirst(i, j)) {
        ops.push_back({a[i], OpKind::remove});
        ++i;
      } else {
        ops.push_back({b[j], OpKind::insert});
        ++j;
      }
    }
    for (; i < n; ++i) ops.push_back({a[i], OpKind::remove});
    for (; j < m; ++j) ops.push_back({b[j], OpKind::insert});
    return ops;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::vector<Hunk>, Error> buildHunks(std::span<const LineOp> ops) {
  try {
    std::vector<Hunk> hunks;
    const std::size_t count = ops.size();
    std::uint64_t oldLine = 1;
    std::uint64_t newLine = 1;
    std::size_t previousEnd = 0;
    std::size_t e = 0;
    while (e < count) {
      if (ops[e].kind == OpKind::equal) {
        ++oldLine;
        ++newLine;
        ++e;
        continue;
      }
      const std::size_t leading = std::min(e - previousEnd, kContextLines);
      const std::size_t start = e - leading;
      std::size_t last = e;
      for (std::size_t k = e; k < count; ++k) {
        if (ops[k].kind != OpKind::equal) {
          last = k;
        } else if (k - last >= kSplittingRun) {
          break;
        }
      }
      const std::size_t end = std::min(last + 1 + kContextLines, count);
      Hunk hunk;
      for (std::size_t k = start; k < end; ++k) {
        if (ops[k].kind != OpKind::insert) ++hunk.oldLines;
        if (ops[k].kind != OpKind::remove) ++hunk.newLines;
      }
      hunk.oldStart = oldLine - leading - (hunk.oldLines == 0 ? 1 : 0);
      hunk.newStart = newLine - leading - (hunk.newLines == 0 ? 1 : 0);
      hunk.ops = ops.subspan(start, end - start);
      hunks.push_back(hunk);
      for (std::size_t k = e; k < end; ++k) {
        if (ops[k].kind != OpKind::insert) ++oldLine;
        if (ops[k].kind != OpKind::remove) ++newLine;
      }
      e = end;
      previousEnd = end;
    }
    return hunks;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<StructuredPatch, Error> computeStructuredPatch(std::string_view oldText,
                                                             std::string_view newText) {
  std::expected<std::vector<std::string_view>, Error> oldLines = splitLines(oldText);
  if (!oldLines) return std::unexpected(oldLines.error());
  std::expected<std::vector<std::string_view>, Error> newLines = splitLines(newText);
  if (!newLines) return std::unexpected(newLines.error());
  std::expected<std::vector<LineOp>, Error> ops = lineEditScript(*oldLines, *newLines);
  if (!ops) return std::unexpected(ops.error());
  StructuredPatch patch;
  patch.ops = std::move(*ops);
  std::expected<std::vector<Hunk>, Error> hunks = buildHunks(patch.ops);
  if (!hunks) return std::unexpected(hunks.error());
  patch.hunks = std::move(*hunks);
  return patch;
}

std::expected<std::string, Error> writeStructuredPatchJson(std::span<const Hunk> hunks) {
  try {
    std::string out;
    out.push_back('[');
    for (std::size_t h = 0; h < hunks.size(); ++h) {
      const Hunk& hunk = hunks[h];
      if (h > 0) out.push_back(',');
      appendRanges(out, hunk, kJsonRangeTexts);
      for (std::size_t k = 0; k < hunk.ops.size(); ++k) {
        if (k > 0) out.push_back(',');
        out.push_back('"');
        out.push_back(prefixOf(hunk.ops[k].kind));
        json::writeEscaped(hunk.ops[k].line, [&out](std::string_view piece) { out.append(piece); });
        out.push_back('"');
      }
      out.append("]}");
    }
    out.push_back(']');
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> writeGitDiff(std::string_view path, std::span<const Hunk> hunks) {
  try {
    std::string out;
    if (hunks.empty()) return out;
    out.append("--- a/");
    out.append(path);
    out.append("\n+++ b/");
    out.append(path);
    out.push_back('\n');
    for (const Hunk& hunk : hunks) {
      appendRanges(out, hunk, kGitRangeTexts);
      for (const LineOp& op : hunk.ops) {
        out.push_back(prefixOf(op.kind));
        out.append(op.line);
        out.push_back('\n');
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::diff
