// Two costs of the file tools against a floor for the same work:
// - the line diff of two 10,000-line files (edit script, hunks and both
//   written forms) against a plain longest-common-subsequence table fill
//   over the same lines already turned into integer ids, into a table that
//   is already in memory (allocating 400 MB of fresh pages alone costs
//   several times the fill on a busy machine);
// - Read's shaping of 100 KB (cap and numbered lines) against a raw read of
//   the same bytes from the file.
// - the syntax tokenizer on 512 KiB of C against counting one byte value
//   over the same bytes (the comment guard's line-number count).
// Each figure is the best of several rounds; each pair prints its ratio.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/files/diff.hpp"
#include "engine/base/text.hpp"
#include "engine/files/read_shaping.hpp"
#include "engine/files/syntax.hpp"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::size_t sink = 0;

// The best time of one call over `rounds` rounds of `calls` calls each.
template <class Fn>
double bestSeconds(int rounds, int calls, Fn&& fn) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) sink = sink + fn();
    const std::chrono::duration<double> took = Clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

void report(const char* what, const char* ours, double oursSeconds, const char* floor, double floorSeconds) {
  std::printf("%-44s %10.3f ms\n%-44s %10.3f ms\nRATIO %s: %.2fx\n\n", ours, oursSeconds * 1e3, floor,
              floorSeconds * 1e3, what, oursSeconds / floorSeconds);
}

// A 10,000-line source-like file and an edited copy: about one line in ten
// changed, some lines inserted and deleted, spread over the whole file.
std::pair<std::string, std::string> editedPair() {
  std::mt19937 rng(2024);
  std::string before, after;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = "    value_" + std::to_string(i % 997) + " = compute(" + std::to_string(i) + ");\n";
    before += line;
    const unsigned roll = rng() % 100;
    if (roll < 8) {
      after += "    value_" + std::to_string(i % 997) + " = recompute(" + std::to_string(i) + ");\n";
    } else if (roll < 9) {
      // deleted
    } else if (roll < 10) {
      after += line + "    // inserted " + std::to_string(i) + "\n";
    } else {
      after += line;
    }
  }
  return {before, after};
}

// The table fill alone over the same cells, row by row from the back, into
// a table allocated (and so already in memory) before the timing starts.
std::size_t plainLcsFill(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                         std::vector<std::uint32_t>& cells) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t w = m + 1;
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(n * w), cells.end(), 0U);
  for (std::size_t i = n; i-- > 0;) {
    std::uint32_t* row = cells.data() + i * w;
    const std::uint32_t* below = row + w;
    const std::uint32_t id = a[i];
    row[m] = 0;
    for (std::size_t j = m; j-- > 0;) {
      row[j] = id == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
    }
  }
  return cells[0];
}

void benchDiff() {
  const auto [before, after] = editedPair();
  const auto ours = bestSeconds(5, 1, [&] {
    auto patch = varnell::files::diff::computeStructuredPatch(before, after);
    if (!patch) std::abort();
    const std::string json = *varnell::files::diff::writeStructuredPatchJson(patch->hunks);
    const std::string git = *varnell::files::diff::writeGitDiff("/work/src/file.cpp", patch->hunks);
    return json.size() + git.size();
  });

  const auto oldLines = *varnell::files::diff::splitLines(before);
  const auto newLines = *varnell::files::diff::splitLines(after);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> a, b;
  for (auto line : oldLines) a.push_back(ids.try_emplace(line, ids.size()).first->second);
  for (auto line : newLines) b.push_back(ids.try_emplace(line, ids.size()).first->second);
  std::vector<std::uint32_t> cells((a.size() + 1) * (b.size() + 1), 1);
  const auto floor = bestSeconds(5, 1, [&] { return plainLcsFill(a, b, cells); });
  std::printf("diff: %zu and %zu lines\n", oldLines.size(), newLines.size());
  report("line diff / plain LCS fill", "line diff with hunks, JSON and git forms", ours,
         "plain LCS fill over interned ids (table in memory)", floor);
}

void benchShaping() {
  std::string text;
  std::mt19937 rng(7);
  while (text.size() < 100 * 1024) {
    const std::size_t width = 10 + rng() % 110;
    text += std::string(width, static_cast<char>('a' + rng() % 26)) + "\n";
  }
  text.resize(100 * 1024);
  char path[] = "/tmp/files_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::unlink(path);

  const auto ours = bestSeconds(7, 2000, [&] {
    const varnell::files::read::CappedText capped = varnell::files::read::capText(text);
    return varnell::files::read::numberLines(capped.text, 1)->size();
  });
  std::string buffer(text.size(), '\0');
  const auto floor = bestSeconds(7, 2000, [&] {
    return static_cast<std::size_t>(::pread(fd, buffer.data(), buffer.size(), 0));
  });
  ::close(fd);
  report("shaping / raw read", "capText + numberLines on 100 KB", ours, "pread of the same 100 KB", floor);
}

void benchTokenizer() {
  const varnell::files::syntax::Language* c = nullptr;
  for (const auto& language : varnell::files::syntax::languages()) {
    if (language.name == "c") c = &language;
  }
  if (c == nullptr) std::abort();
  std::string text;
  for (int i = 0; text.size() < 512 * 1024; ++i) {
    text += "static int value_" + std::to_string(i) + "(const char *s) {\n  /* scan */\n  return s[0] == '\\'' ? " +
            std::to_string(i) + " : strlen(\"a \\\"q\\\" b\"); // done\n}\n";
  }
  text.resize(512 * 1024);
  const auto ours = bestSeconds(5, 5, [&] { return varnell::files::syntax::tokenize(text, *c).size(); });
  const auto floor = bestSeconds(5, 200, [&] { return varnell::text::countByte(text, '\n'); });
  report("tokenizer / countByte", "tokenize 512 KiB of C", ours, "countByte over the same 512 KiB", floor);
}

}  // namespace

int main() {
  benchDiff();
  benchShaping();
  benchTokenizer();
  return 0;
}
