#include "engine/files/comment_guard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/tools/tool_context.hpp"

namespace varnell::files::comment_guard {
namespace {

class CommentGuard : public ::testing::Test {
 protected:
  CommentGuard() { context_.offer.featureBits = kFeatureBit; }

  // Empty when allowed, else the error name and the message.
  std::string check(std::string_view path, std::string_view oldText, std::string_view newText) {
    context_.errorDetail.reset();
    std::expected<void, Error> result = checkFileEdit(context_, path, oldText, newText);
    if (result) return "";
    return std::string(errorName(result.error())) + " " + context_.errorDetail.value_or("");
  }

  tools::ToolContext context_;
};

TEST_F(CommentGuard, RefusesAnAddedCommentWithFileAndLine) {
  EXPECT_EQ(check("/w/a.py", "", "x = 1\ny = 2  # why\n"),
            "AddedCodeComment /w/a.py:2 adds a code comment. Remove the new comment and retry the edit.");
  context_.offer.featureBits = 0;
  EXPECT_EQ(check("/w/a.py", "", "x = 1  # why\n"), "");
}

TEST_F(CommentGuard, Cases) {
  struct Case {
    const char* path;
    std::string oldText;
    std::string newText;
    bool refused;
  };
  const std::string comment = "x = 1\n    // keep\n";
  const Case cases[] = {
      {"/w/a.py", "", "#!/usr/bin/env python3\nprint(1)\n", false},
      {"/w/a.py", "x = 1\n", "x = 1  # noqa: E501\n", false},
      {"/w/a.py", "x = 1\n", "x = 1  # type: ignore[attr]\n", false},
      {"/w/a.py", "x = 1\n", "x = 1  # noqa E501\n", true},
      {"/w/a.py", "x = 1\n", "x = \"# not a comment\"\n", false},
      {"/w/a.py", "x = 1\n", "x = \"open\n# next\n", true},
      {"/w/a.go", "x := 1\n// keep\n", comment, false},  // re-indented
      {"/w/a.go", "x := 1\n// keep\n", "// keep\nx := 1\n// keep\n", true},  // duplicated
      {"/w/a.go", "x := 1\n", "//go:generate stringer\nx := 1\n", false},
      {"/w/a.go", "x := 1\n", "// go:generate stringer\nx := 1\n", true},
      {"/w/a.go", "// a\nx := 1\n", "// b\nx := 1\n", true},  // reworded
      {"/w/a.sh", "echo 1\n", "echo a#b ${x#y}\n", false},
      {"/w/a.sh", "echo 1\n", "echo 1 # why\n", true},
      {"/w/a.sh", "echo 1\n", "cat <<EOF\n# text\nEOF\n", false},
      {"/w/a.sh", "echo 1\n", "# shellcheck disable=SC2086\necho 1\n", false},
      {"/w/a.css", "a {}\n", "/* new */ a {}\n", false},
      {"/w/a.yaml", "a: 1\n", "a: 1 # new\n", false},
      {"/w/a.lua", "x = 1\n", "x = 1 -- new\n", false},
      {"/w/Makefile", "all:\n", "all: # new\n", false},
      {"/w/name.", "", "# new\n", false},
      {"/w/a.h", "int x;\n", "int x; // new\n", true},
      {"/w/a.PY", "x = 1\n", "x = 1 # new\n", false},
      {"/w/a.py", "x = 1  # same\n", "x = 1  # same  \r\n", false},  // trailing blanks
      {"/w/a.py", "x = 1\n", std::string("x = 1 # new\0", 12), false},  // NUL: unchecked
      {"/w/a.zig", "const s =\n", "const s =\n    \\\\ // inside a string\n;\n", false},
      {"/w/a.zig", "x();\n", "x(); // no EINTR: retried by the caller\n", false},
      {"/w/a.zig", "x();\n", "x(); // no EINTR:   \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.newText);
    EXPECT_EQ(!check(c.path, c.oldText, c.newText).empty(), c.refused);
  }
}

TEST_F(CommentGuard, TextsAboveTheLimitAreNotChecked) {
  // Exactly at the limit: still checked.
  const std::string atLimit = std::string(kMaxCheckedBytes - 7, 'x') + "\n# new\n";
  ASSERT_EQ(atLimit.size(), kMaxCheckedBytes);
  EXPECT_NE(check("/w/a.py", "", atLimit), "");
  EXPECT_EQ(check("/w/a.py", "", atLimit + "x"), "");
  EXPECT_EQ(check("/w/a.py", std::string(kMaxCheckedBytes + 1, 'x'), "# new\n"), "");
}

TEST_F(CommentGuard, ByLanguageName) {
  context_.errorDetail.reset();
  EXPECT_FALSE(checkLanguageEdit(context_, "/w/n.ipynb", "py", "x = 1", "x = 1  # new"));
  EXPECT_EQ(context_.errorDetail.value_or(""),
            "/w/n.ipynb:1 adds a code comment. Remove the new comment and retry the edit.");
  EXPECT_TRUE(checkLanguageEdit(context_, "/w/n.ipynb", "Python", "x = 1", "x = 1  # new"));
  EXPECT_TRUE(checkLanguageEdit(context_, "/w/n.ipynb", "", "x = 1", "x = 1  # new"));
}

}  // namespace
}  // namespace varnell::files::comment_guard
