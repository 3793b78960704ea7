#include "engine/files/edit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/agents/agent_config.hpp"
#include "engine/base/json.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/write_testing.hpp"

namespace varnell::files::edit {
namespace {

using files::testing::WritingSession;

class EditTool : public WritingSession {
 protected:
  std::string edit(const std::string& path, std::string_view oldString, std::string_view newString,
                   std::string_view more = "") {
    std::string arguments = "{\"file_path\":";
    json::appendQuoted(arguments, path);
    arguments += ",\"old_string\":";
    json::appendQuoted(arguments, oldString);
    arguments += ",\"new_string\":";
    json::appendQuoted(arguments, newString);
    arguments += more;
    arguments += '}';
    return run(runEdit, arguments);
  }
  std::string readAndEdit(std::string_view name, std::string_view content, std::string_view oldString,
                          std::string_view newString, std::string_view more = "") {
    const std::string path = file(name, content);
    readFirst(path);
    return edit(path, oldString, newString, more);
  }
};

TEST_F(EditTool, ReplacesOneOccurrenceAndAnswersWithTheDiff) {
  const std::string path = file("a.txt", "one\ntwo\n");
  EXPECT_EQ(edit(path, "two", "2"), "error NotRead");
  readFirst(path);
  EXPECT_EQ(edit(path, "two", "2"),
            R"({"file_path":")" + path +
                R"(","success":true,"structuredPatch":[{"oldStart":1,"oldLines":2,"newStart":1,"newLines":2,"lines":[" one","-two","+2"]}],"gitDiff":"--- a/)" +
                path + "\\n+++ b/" + path + "\\n@@ -1,2 +1,2 @@\\n one\\n-two\\n+2\\n\",\"final_newlines\":1}");
  EXPECT_EQ(contentOf("a.txt"), "one\n2\n");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].status, ChangeStatus::applied);
  // The commit stamped the file: a second edit needs no new read.
  EXPECT_NE(edit(path, "one", "1").find("\"success\":true"), std::string::npos);
  EXPECT_EQ(edit(dir_ / "missing.txt", "a", "b"), "error FileNotFound");
}

TEST_F(EditTool, MatchesAndTheirFailures) {
  struct Case {
    std::string content;
    std::string oldString;
    std::string newString;
    std::string more;
    std::string expected;  // the new content, or "error <Name>"
    std::string detail;
  };
  const std::string quotes = "it\xE2\x80\x99s \xE2\x80\x9C" "fine\xE2\x80\x9D; it\xE2\x80\x99s";
  const Case cases[] = {
      {"a b a", "a", "c", "", "error MultipleMatches", ""},
      {"a b a", "a", "c", ",\"replace_all\":true", "c b c", ""},
      {"a b a", "a", "c", ",\"replace_all\":\"true\"", "c b c", ""},
      {"aaa", "aa", "b", ",\"replace_all\":true", "ba", ""},
      {"x\n  y = 1\n", "    12\t  y = 1\n", "    12\t  y = 2\n", "", "x\n  y = 2\n", ""},
      {quotes, "it's \"fine\"", "ok", "", "ok; it\xE2\x80\x99s", ""},
      {"same", "absent", "absent", "", "error NoOpEdit", std::string(kNoOpText)},
      {"if x:\n    y\n", "if x:\n  y\n", "z", "", "error StringNotFound", std::string(kWhitespaceHint)},
      {"if x:\n    y\n", "  if x:\n    w\n", "z", "", "error StringNotFound", std::string(kFirstLineHint)},
      {"if x:\n", "nothing", "z", "", "error StringNotFound", std::string(kNotFoundHint)},
      {"abc", "     7\t", "z", ",\"replace_all\":true", "error StringNotFound", std::string(kNotFoundHint)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldString);
    const std::string name = "m" + std::to_string(n++) + ".txt";
    const std::string out = readAndEdit(name, c.content, c.oldString, c.newString, c.more);
    if (c.expected.starts_with("error ")) {
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(contentOf(name), c.content);
      EXPECT_EQ(context_.errorDetail.value_or(""), c.detail);
    } else {
      EXPECT_NE(out.find("\"success\":true"), std::string::npos) << out;
      EXPECT_EQ(contentOf(name), c.expected);
    }
  }
}

TEST_F(EditTool, CountsFinalNewlines) {
  const std::pair<const char*, const char*> endings[] = {
      {"x", "0"}, {"x\n", "1"}, {"x\n\n", "2"}, {"x\r\n", "1"}};
  int n = 0;
  for (const auto& [ending, count] : endings) {
    const std::string out = readAndEdit("f" + std::to_string(n++), "old", "old", std::string("new") + ending);
    EXPECT_NE(out.find(std::string("\"final_newlines\":") + count + "}"), std::string::npos) << out;
  }
}

TEST_F(EditTool, RefusesAnAddedCommentAndWritesNothing) {
  context_.offer.featureBits = comment_guard::kFeatureBit;
  EXPECT_EQ(readAndEdit("a.go", "x := 1\n", "x := 1", "x := 1 // why"), "error AddedCodeComment");
  EXPECT_EQ(contentOf("a.go"), "x := 1\n");
}

class ExactRecovery : public EditTool {
 protected:
  ExactRecovery() { context_.exactEditAdmitted = true; }
};

TEST_F(ExactRecovery, RewritesOnlyTheAdmittedContent) {
  const std::string path = file("a.txt", "");
  EXPECT_EQ(edit(path, "", "fresh\n"),
            R"({"file_path":")" + path + R"(","success":true,"recovery":"lean_authorized_source_cas"})");
  EXPECT_EQ(contentOf("a.txt"), "fresh\n");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].diffComplete);
  EXPECT_TRUE(tracker_.lookup(path).found);

  EXPECT_EQ(edit(path, "admitted\n", "next\n"), "error ExactRecoverySourceChanged");
  EXPECT_EQ(context_.errorDetail.value_or(""), kStaleRecoveryText);
  EXPECT_EQ(contentOf("a.txt"), "fresh\n");
  EXPECT_EQ(edit(path, "fresh\n", "next\n", ",\"replace_all\":true"), "error ExactRecoveryReplaceAllForbidden");
}

TEST_F(ExactRecovery, RefusesLinkedTargets) {
  const std::string path = file("a.txt", "text");
  const std::string second = dir_ / "b.txt";
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  EXPECT_EQ(edit(path, "text", "new"), "error ExactRecoveryTargetUnavailable");
  const std::string symbolic = dir_ / "c.txt";
  const std::string single = file("d.txt", "text");
  ASSERT_EQ(::symlink(single.c_str(), symbolic.c_str()), 0);
  EXPECT_EQ(edit(symbolic, "text", "new"), "error ExactRecoveryTargetUnavailable");
  EXPECT_EQ(contentOf("a.txt"), "text");
  EXPECT_EQ(contentOf("d.txt"), "text");
}

TEST(EditText, StripsReadPrefixesOnly) {
  EXPECT_EQ(stripLineNumberPrefixes("     1\ta\n    12\tb\n"), "a\nb\n");
  EXPECT_EQ(stripLineNumberPrefixes("      7\tsix spaces\n12x\tno\n\t3"), "      7\tsix spaces\n12x\tno\n\t3");
  EXPECT_EQ(stripLineNumberPrefixes("7\t"), "");
}

TEST(EditDescription, IsTheFixedText) {
  const auto text = describe(subagent::AgentConfig{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 1094u);
}

}  // namespace
}  // namespace varnell::files::edit
