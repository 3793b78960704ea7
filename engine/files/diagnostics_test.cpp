#include "engine/files/diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/base/text.hpp"
#include "engine/files/lsp_pool.hpp"
#include "engine/files/lsp_testing.hpp"
#include "engine/files/write.hpp"
#include "engine/files/write_testing.hpp"

namespace varnell::files::edit {
namespace {

using Json = nlohmann::json;
using varnell::testing::TempDir;

Json diagnostic(int line, int character, std::string message, int severity = 1) {
  return {{"range",
           {{"start", {{"line", line}, {"character", character}}}, {"end", {{"line", line}, {"character", character + 1}}}}},
          {"severity", severity},
          {"message", std::move(message)}};
}

// A repository with a file, the scripted server as pyright, and a pool.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { lsp::testing::makeRepo(repo_.path()); }

  // The "lspDiagnostics" text an edit of `file` gets when the server
  // publishes `before` for the old text and `after` for the new one; ""
  // when the result has no such member.
  std::string edit(const Json& before, const Json& after, const std::string& file = "a.py") {
    servers_.install("pyright-langserver", Json{{"on",
                                                 {{"textDocument/didOpen", {{{{"publish", before}}}}},
                                                  {"textDocument/didChange", {{{{"publish", after}}}}}}}}
                                               .dump());
    lsp::testing::PathScope path(servers_.dir());
    lsp::Manager manager(repo_.path(), lsp::StopCheck{}, lsp::kBaselineWaitMs, lsp::kAfterEditWaitMs);
    const std::string target = repo_ / file;
    baselineDiagnostics(&manager, target, "old");
    std::string result = R"({"file_path":"x")";
    collectDiagnostics(&manager, result, target, "new");
    result += '}';
    const Json parsed = Json::parse(result);
    return parsed.value("lspDiagnostics", "");
  }

  TempDir repo_{"lsp-diag-"};
  lsp::testing::ScriptedServers servers_;
};

TEST_F(Diagnostics, OnlyNewErrorsAreReported) {
  const Json before = Json::array({diagnostic(0, 0, "old error")});
  const Json after = Json::array({diagnostic(0, 0, "old error"), diagnostic(2, 4, "old error"),
                                  diagnostic(5, 0, "new warning", 2), diagnostic(1, 1, "hint", 4)});
  EXPECT_EQ(edit(before, after),
            "<diagnostics file=\"" + repo_ / "a.py" + "\">\nERROR [3:5] old error\n</diagnostics>");
  EXPECT_EQ(edit(Json::array(), Json::array({diagnostic(5, 0, "new warning", 2)})), "");
  EXPECT_EQ(edit(before, before), "");
}

TEST_F(Diagnostics, ReportLinesAreEscapedAndCapped) {
  Json with = diagnostic(0, 0, "bad <b> \"q\"\nnext & more");
  with["code"] = "E1";
  with["source"] = "lint";
  EXPECT_EQ(edit(Json::array(), Json::array({with, diagnostic(1, 0, std::string(301, 'm'))}), "q\"uote.py"),
            "<diagnostics file=\"" + repo_.path() + "/q&quot;uote.py\">\n"
            "ERROR [1:1] bad &lt;b&gt; \"q\" next &amp; more [E1] (lint)\n"
            "ERROR [2:1] " + std::string(300, 'm') + "\xE2\x80\xA6\n</diagnostics>");

  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back(diagnostic(i, 0, "e" + std::to_string(i)));
  const std::string listed = edit(Json::array(), many);
  EXPECT_NE(listed.find("ERROR [20:1] e19\n... and 5 more\n</diagnostics>"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("e20"), std::string::npos);

  Json long_ = Json::array();
  for (int i = 0; i < 20; ++i) long_.push_back(diagnostic(i, 0, std::string(150, 'x') + "\xC3\xA9" + std::string(150, 'y')));
  const std::string cut = edit(Json::array(), long_);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6[truncated]")) << cut.substr(cut.size() - 40);
  EXPECT_LE(cut.size(), kMaxReportBytes + 14);
  EXPECT_TRUE(text::isValidUtf8(cut));
}

TEST_F(Diagnostics, SilentServerDelaysNoLaterEdit) {
  servers_.install("pyright-langserver");
  lsp::testing::PathScope path(servers_.dir());
  lsp::Manager manager(repo_.path(), lsp::StopCheck{}, 200, 60000);
  baselineDiagnostics(&manager, repo_ / "a.py", "old");
  const auto before = std::chrono::steady_clock::now();
  std::string result = "{\"a\":1";
  collectDiagnostics(&manager, result, repo_ / "b.py", "new");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(result, "{\"a\":1");
}

TEST_F(Diagnostics, NothingWithoutManagerServerOrWorkspace) {
  std::string result = "{\"a\":1";
  collectDiagnostics(nullptr, result, repo_ / "a.py", "x");
  lsp::testing::PathScope path(servers_.dir());
  lsp::Manager manager(repo_.path(), lsp::StopCheck{}, 200, 200);
  collectDiagnostics(&manager, result, repo_ / "notes.txt", "x");
  collectDiagnostics(&manager, result, "/nonexistent-root/a.py", "x");
  collectDiagnostics(&manager, result, repo_ / "a.py", "x");  // pyright not on PATH
  EXPECT_EQ(result, "{\"a\":1");
}

TEST(XmlEscape, UnitsAndReplacement) {
  struct Case {
    std::string source;
    std::size_t budget;
    bool quotes;
    std::string expected;
  };
  const Case cases[] = {
      {"a\tb\x01\x7F", 10, false, "a b"},
      {"\"&\"", 10, true, "&quot;&amp;&quot;"},
      {"\xC3\xA9\xC3\xA9", 3, false, "\xC3\xA9\xE2\x80\xA6"},
      {"a\x80z", 10, false, "a\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", 10, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"abc", 3, false, "abc"},
      {"abcd", 3, false, "abc\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendXmlEscaped(out, c.source, c.budget, c.quotes);
    EXPECT_EQ(out, c.expected) << c.source;
  }
}

TEST(DiagnosticKey, FormsTheKeyAndEmptiesLongOnes) {
  lsp::Diagnostic d;
  d.severity = 2;
  d.startLine = 1;
  d.startCharacter = 2;
  d.endLine = 3;
  d.endCharacter = 4;
  d.code = "c";
  d.source = "s";
  d.message = "m";
  EXPECT_EQ(diagnosticKey(d), "2|1:2-3:4|c|s|m");
  d.message.assign(600, 'x');
  EXPECT_EQ(diagnosticKey(d), "");
}

// clangd itself, on a C file in a repository with compile_flags.txt.
class ClangdDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lsp::findExecutableOnPath("clangd", lsp::kLookupPathBytes)) GTEST_SKIP() << "clangd is not installed";
    lsp::testing::makeRepo(repo_.path());
    varnell::testing::writeText(repo_ / "compile_flags.txt", "-Wall\n-xc\n");
  }
  std::string write(lsp::Manager& manager, const std::string& file, const std::string& before,
                    const std::string& after) {
    varnell::testing::writeText(repo_ / file, after);
    baselineDiagnostics(&manager, repo_ / file, before);
    std::string result = R"({"file_path":"x")";
    collectDiagnostics(&manager, result, repo_ / file, after);
    return Json::parse(result + "}").value("lspDiagnostics", "");
  }
  TempDir repo_{"lsp-clangd-"};
};

TEST_F(ClangdDiagnostics, NewErrorsOnlyAndNoWarnings) {
  lsp::Manager manager(repo_.path(), lsp::StopCheck{}, lsp::kBaselineWaitMs, lsp::kAfterEditWaitMs);
  const std::string report = write(manager, "a.c", "int main(void) { return 0; }\n",
                                   "int main(void) { return 0; }\nint f(void) { return y; }\n");
  EXPECT_TRUE(report.starts_with("<diagnostics file=\"" + repo_ / "a.c" + "\">\nERROR [2:22] Use of undeclared identifier 'y'"))
      << report;

  const std::string again = write(manager, "a.c", "int main(void) { return 0; }\nint f(void) { return y; }\n",
                                  "int main(void) { return 0; }\nint f(void) { return y; }\nint g(void) { return q; }\n");
  EXPECT_NE(again.find("ERROR [3:22] Use of undeclared identifier 'q'"), std::string::npos) << again;
  EXPECT_EQ(again.find("'y'"), std::string::npos) << again;

  EXPECT_EQ(write(manager, "b.c", "int h(void) { return 0; }\n", "int h(void) { int unused; return 0; }\n"), "");
}

// The Write tool's result carries the member when the change adds an error.
class WriteWithDiagnostics : public files::testing::WritingSession {};

TEST_F(WriteWithDiagnostics, ClangdErrorIsAttachedToTheResult) {
  if (!lsp::findExecutableOnPath("clangd", lsp::kLookupPathBytes)) GTEST_SKIP() << "clangd is not installed";
  lsp::testing::makeRepo(dir_.path());
  file("compile_flags.txt", "-xc\n");
  const std::string path = file("m.c", "int main(void) { return 0; }\n");
  lsp::Manager manager(dir_.path(), lsp::StopCheck{}, lsp::kBaselineWaitMs, lsp::kAfterEditWaitMs);
  context_.languageServers = &manager;
  readFirst(path);
  const std::string result =
      run(write::runWrite, R"({"file_path":")" + path + R"(","content":"int main(void) { return y; }\n"})");
  const std::string expected = ",\"lspDiagnostics\":\"<diagnostics file=\\\"" + path +
                               "\\\">\\nERROR [1:25] Use of undeclared identifier 'y'";
  EXPECT_NE(result.find(expected), std::string::npos) << result;
  EXPECT_TRUE(result.ends_with("</diagnostics>\"}")) << result;
}

}  // namespace
}  // namespace varnell::files::edit
