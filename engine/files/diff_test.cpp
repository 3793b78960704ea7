#include "engine/files/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace varnell::files::diff {
namespace {

struct Forms {
  std::string json;
  std::string git;
};

Forms bothForms(std::string_view oldText, std::string_view newText, std::string_view path = "f.txt") {
  auto patch = computeStructuredPatch(oldText, newText);
  EXPECT_TRUE(patch.has_value());
  if (!patch) return {};
  return {*writeStructuredPatchJson(patch->hunks), *writeGitDiff(path, patch->hunks)};
}

// Lines "l1\n" .. "l<count>\n", with the given line numbers replaced.
std::string numberedText(int count, std::vector<int> changed = {}) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    const bool differs = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += (differs ? "L" : "l") + std::to_string(i) + "\n";
  }
  return out;
}

TEST(SplitLines, LineModel) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\r\nb", {"a\r", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(*splitLines(c.text), c.lines) << c.text;
}

TEST(LineEditScript, TiesPutTheDeletionFirst) {
  std::vector<std::string_view> xy = {"x", "y"};
  std::vector<std::string_view> yx = {"y", "x"};
  auto ops = lineEditScript(xy, yx);
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].line, "x");
  EXPECT_EQ((*ops)[0].kind, OpKind::remove);
  EXPECT_EQ((*ops)[1].line, "y");
  EXPECT_EQ((*ops)[1].kind, OpKind::equal);
  EXPECT_EQ((*ops)[2].line, "x");
  EXPECT_EQ((*ops)[2].kind, OpKind::insert);
  // Lines point into the texts they came from.
  EXPECT_EQ((*ops)[0].line.data(), xy[0].data());
  EXPECT_EQ((*ops)[2].line.data(), yx[1].data());
}

TEST(StructuredPatch, BothFormsByteForByte) {
  struct Case {
    const char* name;
    std::string oldText, newText;
    std::string json, git;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "[]", ""},
      {"only the final newline differs", "a", "a\n", "[]", ""},
      {"both empty", "", "", "[]", ""},
      {"a line replaced", "a\nb\nc\n", "a\nB\nc\n",
       R"([{"oldStart":1,"oldLines":3,"newStart":1,"newLines":3,"lines":[" a","-b","+B"," c"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"into an empty file", "", "x\ny\n",
       R"([{"oldStart":0,"oldLines":0,"newStart":1,"newLines":2,"lines":["+x","+y"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"the only line deleted", "x\n", "",
       R"([{"oldStart":1,"oldLines":1,"newStart":0,"newLines":0,"lines":["-x"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +0,0 @@\n-x\n"},
      {"one line at line 1", "a\n", "b\n",
       R"([{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"two lines after line 3", "1\n2\n3\n", "1\n2\n3\nx\ny\n",
       R"([{"oldStart":1,"oldLines":3,"newStart":1,"newLines":5,"lines":[" 1"," 2"," 3","+x","+y"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,5 @@\n 1\n 2\n 3\n+x\n+y\n"},
      {"carriage return kept", "a\r\nb\n", "a\nb\n",
       R"([{"oldStart":1,"oldLines":2,"newStart":1,"newLines":2,"lines":["-a\r","+a"," b"]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
      {"quotes, backslashes, controls, broken bytes", "q\"\\\t\x01\xFF\n", "",
       R"([{"oldStart":1,"oldLines":1,"newStart":0,"newLines":0,"lines":["-q\"\\\t\u0001)" "\xEF\xBF\xBD" R"("]}])",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +0,0 @@\n-q\"\\\t\x01\xFF\n"},
  };
  for (const Case& c : cases) {
    const Forms forms = bothForms(c.oldText, c.newText);
    EXPECT_EQ(forms.json, c.json) << c.name;
    EXPECT_EQ(forms.git, c.git) << c.name;
  }
}

TEST(StructuredPatch, ContextAndHunkSplitting) {
  const std::string base = numberedText(20);
  // A change at line 10: three lines of context each side.
  EXPECT_EQ(bothForms(base, numberedText(20, {10})).git,
            "--- a/f.txt\n+++ b/f.txt\n@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n");
  // Six equal lines between two changes: one hunk over lines 1 to 12.
  auto near = computeStructuredPatch(base, numberedText(20, {2, 9}));
  ASSERT_EQ(near->hunks.size(), 1u);
  EXPECT_EQ(near->hunks[0].oldStart, 1u);
  EXPECT_EQ(near->hunks[0].oldLines, 12u);
  // Seven: two hunks, lines 1 to 5 and 7 to 13.
  const std::string apart = numberedText(20, {2, 10});
  auto far = computeStructuredPatch(base, apart);
  ASSERT_EQ(far->hunks.size(), 2u);
  EXPECT_EQ(*writeGitDiff("/work/x.c", far->hunks),
            "--- a//work/x.c\n+++ b//work/x.c\n"
            "@@ -1,5 +1,5 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n"
            "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n");
  EXPECT_EQ(far->hunks[1].ops.data(), far->ops.data() + 7);  // a part of the script, not a copy

  // Both changes near the ends: context stops at the start and the end.
  auto ends = computeStructuredPatch(numberedText(4), numberedText(4, {1, 4}));
  ASSERT_EQ(ends->hunks.size(), 1u);
  EXPECT_EQ(ends->hunks[0].oldLines, 4u);
  EXPECT_EQ(ends->hunks[0].ops.size(), 6u);

  // Moving the patch keeps its hunks pointing at its script.
  StructuredPatch moved = std::move(*far);
  EXPECT_EQ(moved.hunks[1].ops.data(), moved.ops.data() + 7);
}

// The script as the full table of longest-common-subsequence lengths and
// the forward walk give it, written plainly.
std::vector<LineOp> referenceScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::uint64_t>> cell(n + 1, std::vector<std::uint64_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      cell[i][j] = a[i] == b[j] ? cell[i + 1][j + 1] + 1 : std::max(cell[i + 1][j], cell[i][j + 1]);
    }
  }
  std::vector<LineOp> ops;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({a[i++], OpKind::equal});
      ++j;
    } else if (cell[i + 1][j] >= cell[i][j + 1]) {
      ops.push_back({a[i++], OpKind::remove});
    } else {
      ops.push_back({b[j++], OpKind::insert});
    }
  }
  while (i < n) ops.push_back({a[i++], OpKind::remove});
  while (j < m) ops.push_back({b[j++], OpKind::insert});
  return ops;
}

TEST(LineEditScript, EqualsThePlainTableWalkOnRandomTexts) {
  std::mt19937 rng(5);
  const std::vector<std::string_view> alphabet = {"a", "b", "c", "d", ""};
  for (int trial = 0; trial < 3000; ++trial) {
    // Each side owns its lines, so a line shows which text it came from.
    std::vector<std::string> oldStore(rng() % 90), newStore(rng() % 90);
    const std::size_t letters = 2 + rng() % 4;
    for (auto& line : oldStore) line = alphabet[rng() % letters];
    for (auto& line : newStore) line = alphabet[rng() % letters];
    const std::vector<std::string_view> a(oldStore.begin(), oldStore.end());
    const std::vector<std::string_view> b(newStore.begin(), newStore.end());
    const std::vector<LineOp> expected = referenceScript(a, b);
    const std::vector<LineOp> got = *lineEditScript(a, b);
    ASSERT_EQ(got.size(), expected.size()) << trial;
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].kind, expected[k].kind) << trial << " at " << k;
      ASSERT_EQ(got[k].line.data(), expected[k].line.data()) << trial << " at " << k;
    }
  }
}

// An oversized comparison table is refused before anything is allocated
// (two files of about 11,600 changed lines each would need 134 million
// cells); common leading lines and an empty side need no table.
TEST(LineEditScript, RefusesTablesAboveTheCap) {
  std::vector<std::string> oldStore, newStore;
  for (int i = 0; i < 11586; ++i) {
    oldStore.push_back("old" + std::to_string(i));
    newStore.push_back("new" + std::to_string(i));
  }
  std::vector<std::string_view> oldLines(oldStore.begin(), oldStore.end());
  std::vector<std::string_view> newLines(newStore.begin(), newStore.end());
  ASSERT_GT(std::uint64_t{11587} * 11587, kMaxTableCells);
  auto refused = lineEditScript(oldLines, newLines);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::OutOfMemory);

  // The same sizes with all but the last lines in common fit easily.
  std::vector<std::string_view> sameButLast = oldLines;
  sameButLast.back() = "changed";
  auto small = lineEditScript(oldLines, sameButLast);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size(), 11587u);

  // One side empty: no table at all, whatever the other side holds.
  std::vector<std::string_view> many(200000, "x");
  auto inserted = lineEditScript({}, many);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->size(), 200000u);
  EXPECT_EQ(inserted->back().kind, OpKind::insert);
}

}  // namespace
}  // namespace varnell::files::diff
