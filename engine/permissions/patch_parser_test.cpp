#include "engine/permissions/patch_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::mutations {
namespace {

TEST(PatchParser, Errors) {
  const std::pair<std::string, Error> cases[] = {
      {"", Error::MissingBeginMarker},
      {"hello\n*** Begin Patch", Error::MissingBeginMarker},
      {"*** Begin Patch", Error::EmptyPatch},
      {"*** Begin Patch\n\n*** Add File: a\n+x", Error::InvalidHunkHeader},
      {"*** Begin Patch\n*** Add File:x\n", Error::InvalidHunkHeader},
      {"*** Begin Patch\n*** Add File: a\nx", Error::UnexpectedLineInUpdateHunk},
      {"*** Begin Patch\n*** Add File: a\n+x\n\n+y", Error::UnexpectedLineInUpdateHunk},
      {"*** Begin Patch\n*** Delete File: a\n+x", Error::UnexpectedLineInUpdateHunk},
      {"*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch", Error::EmptyUpdateHunk},
      {"*** Begin Patch\n*** Update File: a\n@@\n*** Delete File: b", Error::EmptyUpdateHunk},
      {"*** Begin Patch\n*** Update File: a\n@@\n x\n*** Move to: c", Error::UnexpectedLineInUpdateHunk},
      {"*** Begin Patch\n*** Update File: a\nx", Error::UnexpectedLineInUpdateHunk},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parseApplyPatch(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(PatchParser, OperationsHunksAndBlanks) {
  const std::string text =
      "\n  \r\n*** Begin Patch\r\n"
      "*** Add File: new.txt \n+x  \n+\n"
      "*** Delete File:   old.txt\n"
      "*** Update File: a.py\n*** Move to: b.py\n*** End of File\n"
      "-old\n+new  \n"
      "@@ def f():  \n keep\n\n-gone\n*** End of File\n"
      "@@   \n+tail\n"
      "  *** End Patch\n"
      "garbage after the end\n";
  auto parsed = parseApplyPatch(text);
  ASSERT_TRUE(parsed.has_value()) << errorName(parsed.error());
  const std::vector<PatchOperation>& ops = *parsed;
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, PatchKind::add_file);
  EXPECT_EQ(ops[0].path, "new.txt");
  EXPECT_EQ(ops[0].content, "x  \n\n");
  EXPECT_EQ(ops[1].kind, PatchKind::delete_file);
  EXPECT_EQ(ops[1].path, "old.txt");
  const PatchOperation& update = ops[2];
  EXPECT_EQ(update.moveTo, std::optional<std::string_view>("b.py"));
  ASSERT_EQ(update.hunks.size(), 3u);
  EXPECT_EQ(update.hunks[0].context, "");
  EXPECT_EQ(update.hunks[0].oldLines, (std::vector<std::string_view>{"old"}));
  EXPECT_EQ(update.hunks[0].newLines, (std::vector<std::string_view>{"new"}));
  EXPECT_FALSE(update.hunks[0].endOfFile);
  EXPECT_EQ(update.hunks[1].context, "def f():");
  EXPECT_EQ(update.hunks[1].oldLines, (std::vector<std::string_view>{"keep", "", "gone"}));
  EXPECT_EQ(update.hunks[1].newLines, (std::vector<std::string_view>{"keep", ""}));
  EXPECT_TRUE(update.hunks[1].endOfFile);
  EXPECT_EQ(update.hunks[2].context, "");
  EXPECT_EQ(update.hunks[2].newLines, (std::vector<std::string_view>{"tail"}));

  auto empty = parseApplyPatch("*** Begin Patch\n*** End Patch");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto unended = parseApplyPatch("*** Begin Patch\n*** Delete File: x");
  ASSERT_TRUE(unended.has_value());
  EXPECT_EQ(unended->size(), 1u);
}

}  // namespace
}  // namespace varnell::mutations
