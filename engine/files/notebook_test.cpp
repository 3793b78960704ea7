#include "engine/files/notebook.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/base/json.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/write_testing.hpp"

namespace varnell::files::notebook {
namespace {

using files::testing::WritingSession;

// One-space indentation and a final newline, a list source, a 25-digit
// integer and a fraction written with an exponent.
constexpr std::string_view kNotebook = R"({
 "cells": [
  {"cell_type": "markdown", "id": "md", "metadata": {}, "source": ["# Title\n", "text"]},
  {"cell_type": "code", "id": "c1", "metadata": {"big": 1234567890123456789012345, "f": 1.50e3},
   "source": "x = 1\n", "execution_count": 1, "outputs": []}
 ],
 "metadata": {"language_info": {"name": "python"}},
 "nbformat": 4
}
)";

class NotebookTool : public WritingSession {
 protected:
  std::string edit(const std::string& more) {
    return run(runNotebookEdit, "{\"notebook_path\":\"" + (dir_ / "n.ipynb") + "\"" + more + "}");
  }
  nlohmann::ordered_json parsed() { return nlohmann::ordered_json::parse(contentOf("n.ipynb")); }
};

TEST_F(NotebookTool, ReplaceRewritesTheWholeDocumentInTwoSpaceForm) {
  file("n.ipynb", kNotebook);
  const std::string result = edit(R"(,"cell_id":"md","new_source":"# New")");
  EXPECT_TRUE(result.starts_with(R"({"success":true,"path":")" + (dir_ / "n.ipynb") +
                                 R"(","mode":"replace","cells_after":2,"gitDiff":")"))
      << result;
  const std::string text = contentOf("n.ipynb");
  EXPECT_TRUE(text.starts_with("{\n  \"cells\": [\n    {\n      \"cell_type\": \"markdown\",\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\"big\": 1234567890123456789012345"), std::string::npos);
  EXPECT_NE(text.find("\"f\": 1.50e3"), std::string::npos);
  EXPECT_NE(text.find("\"source\": \"# New\""), std::string::npos);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].status, ChangeStatus::applied);
  EXPECT_TRUE(notices_[0].diffComplete);
  // The same source again: the text is already in its rendered form.
  edit(R"(,"cell_id":"md","new_source":"# New")");
  EXPECT_EQ(notices_.back().status, ChangeStatus::no_change);
}

TEST_F(NotebookTool, InsertAndDelete) {
  file("n.ipynb", kNotebook);
  EXPECT_EQ(edit(R"(,"edit_mode":"insert","new_source":"y = 2")").substr(0, 15), "{\"success\":true");
  nlohmann::ordered_json doc = parsed();
  ASSERT_EQ(doc["cells"].size(), 3u);
  const nlohmann::ordered_json& first = doc["cells"][0];
  EXPECT_EQ(first["cell_type"], "code");
  EXPECT_TRUE(first["execution_count"].is_null());
  EXPECT_EQ(first["outputs"], nlohmann::ordered_json::array());
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("new-"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cell_type", "metadata", "source", "id", "execution_count", "outputs"}));

  EXPECT_NE(edit(R"(,"edit_mode":"insert","cell_id":"c1","cell_type":"markdown","new_source":"end")")
                .find("\"cells_after\":4"),
            std::string::npos);
  doc = parsed();
  EXPECT_EQ(doc["cells"][3]["source"], "end");
  EXPECT_FALSE(doc["cells"][3].contains("outputs"));
  EXPECT_EQ(edit(R"(,"edit_mode":"insert","cell_id":"nope","new_source":"x")"), "error CellNotFound");
  EXPECT_EQ(edit(R"(,"edit_mode":"delete","cell_id":"md")").find("\"lang\""), std::string::npos);
  EXPECT_EQ(parsed()["cells"].size(), 3u);
}

TEST_F(NotebookTool, Refusals) {
  file("n.ipynb", kNotebook);
  file("bad.ipynb", "{\"cells\": 3}");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"new_source":"x"})", "error MissingNotebookPath"},
      {R"({"notebook_path":"","new_source":"x"})", "error EmptyNotebookPath"},
      {R"({"notebook_path":"N.IPYNB","cell_id":"c1"})", "error NotANotebook"},
      {R"({"notebook_path":"n.ipynb","cell_id":"c1","cell_type":"raw"})", "error InvalidCellType"},
      {R"({"notebook_path":"n.ipynb","cell_id":"c1","edit_mode":"move"})", "error InvalidEditMode"},
      {R"({"notebook_path":"n.ipynb","new_source":"x"})", "error MissingCellId"},
      {R"({"notebook_path":"n.ipynb","cell_id":"C1","new_source":"x"})", "error CellNotFound"},
      {R"({"notebook_path":"missing.ipynb","cell_id":"c1"})", "error FileNotFound"},
      {R"({"notebook_path":"bad.ipynb","cell_id":"c1"})", "error InvalidCellsField"},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(run(runNotebookEdit, arguments), expected) << arguments;
  EXPECT_EQ(contentOf("n.ipynb"), kNotebook);
}

TEST_F(NotebookTool, CodeCellsPassTheCommentGuard) {
  file("n.ipynb", kNotebook);
  context_.offer.featureBits = comment_guard::kFeatureBit;
  EXPECT_EQ(edit(R"(,"cell_id":"c1","new_source":"x = 1  # why\n")"), "error AddedCodeComment");
  EXPECT_EQ(context_.errorDetail.value_or(""),
            dir_ / "n.ipynb" + ":1 adds a code comment. Remove the new comment and retry the edit.");
  // A markdown cell is no code: "#" there is a heading.
  EXPECT_NE(edit(R"(,"cell_id":"md","new_source":"# Heading 2")").find("\"success\":true"), std::string::npos);
  EXPECT_EQ(edit(R"(,"cell_id":"md","cell_type":"code","new_source":"# now code")"), "error AddedCodeComment");
}

}  // namespace
}  // namespace varnell::files::notebook
