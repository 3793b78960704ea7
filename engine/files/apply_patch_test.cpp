#include "engine/files/apply_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/base/json.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/write_testing.hpp"
#include "engine/permissions/permissions.hpp"

namespace varnell::files::apply_patch {
namespace {

using files::testing::WritingSession;

class ApplyPatchTool : public WritingSession {
 protected:
  std::string apply(const std::string& body) {
    std::string arguments = "{\"patch\":";
    json::appendQuoted(arguments, "*** Begin Patch\n" + body + "*** End Patch\n");
    arguments += '}';
    return run(runApplyPatch, arguments);
  }
};

TEST_F(ApplyPatchTool, AddsUpdatesMovesAndDeletes) {
  file("edit.txt", "a\nb\nc\n");
  file("old.txt", "gone\n");
  file("move.txt", "x\n");
  const std::string result = apply(
      "*** Add File: sub/new.txt\n+hello\n"
      "*** Update File: edit.txt\n@@\n a\n-b\n+B\n"
      "*** Delete File: old.txt\n"
      "*** Update File: move.txt\n*** Move to: moved/there.txt\n@@\n-x\n+y\n");
  EXPECT_TRUE(result.starts_with(R"({"success":true,"added":1,"modified":2,"deleted":1,"gitDiff":"--- a/)"))
      << result;
  EXPECT_EQ(contentOf("sub/new.txt"), "hello\n");
  EXPECT_EQ(contentOf("edit.txt"), "a\nB\nc\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "old.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "move.txt"));
  EXPECT_EQ(contentOf("moved/there.txt"), "y\n");
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_EQ(notices_[3].kind, ChangeKind::moved);
  EXPECT_EQ(notices_[3].fromPath, std::optional<std::string>(dir_ / "move.txt"));
  EXPECT_EQ(notices_[2].kind, ChangeKind::deleted);
  // Written files count as read for later edits.
  EXPECT_TRUE(tracker_.lookup(dir_ / "edit.txt").found);
}

TEST_F(ApplyPatchTool, AFailingHunkWritesNothing) {
  file("one.txt", "1\n");
  file("two.txt", "2\n");
  const std::string two = dir_ / "two.txt";
  EXPECT_EQ(apply("*** Update File: one.txt\n-1\n+one\n*** Update File: two.txt\n-missing\n+x\n"),
            "error OldLinesNotFound");
  EXPECT_EQ(context_.errorDetail.value_or(""), "Failed to find expected lines in two.txt");
  EXPECT_EQ(contentOf("one.txt"), "1\n");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].status, ChangeStatus::rejected);
  EXPECT_FALSE(notices_[0].diff.has_value());
}

TEST_F(ApplyPatchTool, HunkLocation) {
  struct Case {
    std::string content;
    std::string hunk;
    std::string expected;  // the new content or "error <Name>"
  };
  const Case cases[] = {
      // An exact match later in the file beats a tolerant one earlier.
      {"  key = 1\nkey = 1\n", "-key = 1\n+key = 2\n", "  key = 1\nkey = 2\n"},
      {"  key = 1\nother\n", "-key = 1\n+key = 2\n", "key = 2\nother\n"},
      {"say \xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x94 ok\n", "-say \"hi\" - ok\n+done\n", "done\n"},
      {"a\r\nb\r\n", "-a\n+x\n", "error OldLinesNotFound"},
      {"x\nend\nx\n", "-x\n+y\n*** End of File\n", "x\nend\ny\n"},
      {"def f():\n  pass\nrest\n", "@@ def f():\n+added\n", "def f():\n  pass\nrest\nadded\n"},
      {"no newline", "@@\n-no newline\n+no newline\n", "no newline\n"},
      {"a\nb\n", "@@\n a\n-b\n+c\n\n", "a\nc\n"},
      {"a\n", "@@ missing\n-a\n+b\n", "error ContextNotFound"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hunk);
    const std::string name = "h" + std::to_string(n++) + ".txt";
    file(name, c.content);
    const std::string result = apply("*** Update File: " + name + "\n" + c.hunk);
    if (c.expected.starts_with("error ")) {
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(contentOf(name), c.content);
    } else {
      EXPECT_TRUE(result.starts_with("{\"success\":true")) << result << " " << context_.errorDetail.value_or("");
      EXPECT_EQ(contentOf(name), c.expected);
    }
  }
}

TEST_F(ApplyPatchTool, RefusalsBeforeWriting) {
  file("exists.txt", "x\n");
  file("twice.txt", "1\n2\n");
  struct Case {
    std::string body;
    std::string error;
    std::string detail;
  };
  const Case cases[] = {
      {"", "error EmptyPatch", ""},
      {"*** Add File: exists.txt\n+y\n", "error AddFileExists", "apply_patch: cannot add 'exists.txt' (already exists)"},
      {"*** Delete File: nothing.txt\n", "error FileNotFound", "apply_patch: cannot delete 'nothing.txt' (not found)"},
      {"junk\n", "error InvalidHunkHeader", "apply_patch parse error: InvalidHunkHeader"},
      {"*** Update File: twice.txt\n-1\n+one\n*** Update File: twice.txt\n-2\n+two\n", "error DuplicatePatchPath",
       "apply_patch: '" + (dir_ / "twice.txt") +
           "' is named by more than one file section; put all of its changes in one section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(apply(c.body), c.error);
    EXPECT_EQ(context_.errorDetail.value_or(""), c.detail);
  }
  EXPECT_EQ(run(runApplyPatch, R"({"other":1})"), "error MissingPatch");
  EXPECT_EQ(contentOf("twice.txt"), "1\n2\n");
  EXPECT_EQ(contentOf("exists.txt"), "x\n");
}

TEST_F(ApplyPatchTool, ProtectedPathsOutsideBypassMode) {
  permissions::PermissionState state;
  context_.permissionState = &state;
  EXPECT_EQ(apply("*** Add File: .env\n+KEY=1\n"), "error PermissionDenied");
  EXPECT_EQ(context_.errorDetail.value_or(""),
            "apply_patch denied: '" + (dir_ / ".env") +
                "' is a protected path \xE2\x80\x94 edit it individually with Edit/Write so it can be approved.");
  state.ruleLayers.emplace_back().deny.push_back({"Write", "", 0, permissions::RuleKind::all});
  EXPECT_EQ(apply("*** Add File: plain.txt\n+x\n"), "error PermissionDenied");
  EXPECT_EQ(context_.errorDetail.value_or(""),
            "apply_patch denied: writing '" + (dir_ / "plain.txt") + "' is blocked by a permission deny rule.");
  state.mode = permissions::PermissionMode::bypass;
  EXPECT_TRUE(apply("*** Add File: .env\n+KEY=1\n").starts_with("{\"success\":true"));
  EXPECT_EQ(contentOf(".env"), "KEY=1\n");
}

TEST_F(ApplyPatchTool, AddedCommentInAnyFileRefusesThePatch) {
  context_.offer.featureBits = comment_guard::kFeatureBit;
  file("a.py", "x = 1\n");
  EXPECT_EQ(apply("*** Update File: a.py\n-x = 1\n+x = 2\n*** Add File: b.py\n+y = 1  # why\n"),
            "error AddedCodeComment");
  EXPECT_EQ(contentOf("a.py"), "x = 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.py"));
}

TEST(PatchSearch, NormalizesTypographicPunctuation) {
  EXPECT_EQ(normalizePunctuation("\xC2\xA0\xE2\x80\x93\xE2\x80\x99\xE2\x80\x9D\xE2\x88\x92x"), " -'\"-x");
  EXPECT_EQ(normalizePunctuation("bad \xFF \xE2\x80\x93"), "bad \xFF \xE2\x80\x93");
}

}  // namespace
}  // namespace varnell::files::apply_patch
