#include "engine/files/lsp_outline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/files/lsp_pool.hpp"
#include "engine/files/lsp_testing.hpp"

namespace varnell::lsp {
namespace {

using Json = nlohmann::json;
using varnell::testing::TempDir;

// "name kind parent start-end" per symbol.
std::vector<std::string> brief(const std::vector<OutlineSymbol>& symbols) {
  std::vector<std::string> lines;
  for (const OutlineSymbol& s : symbols) {
    lines.push_back(s.name + " " + std::string(symbolKindName(s.kind)) + " " + s.parent.value_or("-") + " " +
                    std::to_string(s.startLine) + "-" + std::to_string(s.endLine));
  }
  return lines;
}

std::string response(const Json& result) { return Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", result}}.dump(); }

Json lines(int start, int end) { return {{"start", {{"line", start}}}, {"end", {{"line", end}}}}; }

TEST(OutlineSymbols, HierarchicalAndFlatAnswers) {
  const Json hierarchical = Json::array({
      {{"name", "A"}, {"kind", 5}, {"detail", "class A"}, {"range", lines(0, 4)},
       {"children", Json::array({{{"name", "m"}, {"kind", 9}, {"range", lines(1, 2)}}})}},
      {{"name", "T"}, {"kind", 26}, {"range", lines(7, 3)}},
      {{"name", "S"}, {"kind", 5}, {"detail", "struct"}},
      {{"name", "x"}},
      {{"name", "neg"}, {"kind", 13}, {"range", lines(-1, -1)}},
      {{"name", 5}, {"children", Json::array({{{"name", "lost"}}})}},
  });
  const std::vector<OutlineSymbol> symbols = symbolsFromResponse(response(hierarchical), "src/a.py");
  EXPECT_EQ(brief(symbols), (std::vector<std::string>{"A class - 1-5", "m method A 2-3", "T type - 8-8",
                                                      "S struct - 1-1", "x other - 1-1", "neg variable - 1-1"}));
  EXPECT_EQ(symbols[0].signature, "class A");
  EXPECT_EQ(symbols[0].file, "src/a.py");

  const Json flat = Json::array({
      {{"name", "m"}, {"kind", 6}, {"containerName", "A"}, {"location", {{"uri", "file:///a"}, {"range", lines(3, 4)}}}},
      {{"name", "f"}, {"kind", 12}, {"containerName", ""}, {"location", {{"range", lines(9, 9)}}}},
  });
  EXPECT_EQ(brief(symbolsFromResponse(response(flat), "a.py")),
            (std::vector<std::string>{"m method A 4-5", "f function - 10-10"}));

  for (const std::string& empty : {response(nullptr), std::string("not json"), std::string(R"({"error":{}})")}) {
    EXPECT_TRUE(symbolsFromResponse(empty, "a.py").empty()) << empty;
  }
}

TEST(OutlineSymbols, NestingIsFollowedToDepth64) {
  Json symbol = {{"name", "leaf"}};
  for (int depth = 0; depth < 70; ++depth) symbol = {{"name", "n" + std::to_string(depth)}, {"children", {symbol}}};
  EXPECT_EQ(symbolsFromResponse(response(Json::array({symbol})), "a.py").size(), 65u);
}

TEST(OutlineSymbols, KindsMapAsTheToolsPrintThem) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {2, "import"}, {5, "class"}, {9, "method"}, {22, "field"}, {10, "enum"}, {11, "interface"},
      {14, "constant"}, {23, "struct"}, {26, "type"}, {1, "other"}, {0, "other"}, {27, "other"}};
  for (const auto& [protocol, name] : cases) EXPECT_EQ(symbolKindName(symbolKindFromProtocol(protocol)), name);
}

class Outlines : public ::testing::Test {
 protected:
  void SetUp() override { testing::makeRepo(repo_.path()); }
  Manager manager() { return Manager(repo_.path(), StopCheck{}, 200, 200); }

  TempDir repo_{"lsp-outline-"};
  testing::ScriptedServers servers_;
};

TEST_F(Outlines, ReasonsInTheirOrder) {
  TempDir outside("lsp-outside-");
  servers_.install("typescript-language-server");
  servers_.install("gopls", R"({"start":[{"exit":1}]})");
  testing::PathScope path(servers_.dir());
  Manager pool(repo_.path(), StopCheck{}, 200, 200);
  struct Case {
    Manager* manager;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, repo_ / "a.py",
       "language server integration is not available in this context (it is on by default in the main session; "
       "--no-lsp turns it off)"},
      {&pool, repo_ / "notes.md", "no language server is registered for this file type"},
      {&pool, repo_ / "a.py", "the 'pyright-langserver' language server is not installed (not found in PATH)"},
      {&pool, outside / "a.ts", "this file is outside a git workspace, where language servers are not started"},
      {&pool, "/" + std::string(1100, 'd') + ".ts", "this file path could not be resolved to an absolute path"},
      {&pool, repo_ / "a.go", "the 'gopls' language server could not be started"},
  };
  for (const Case& c : cases) {
    const std::expected<Outline, Error> outline = outlineDocument(c.manager, c.path, "x");
    ASSERT_TRUE(outline.has_value());
    ASSERT_TRUE(outline->unavailable.has_value()) << c.path;
    EXPECT_EQ(outline->unavailable->describe(), c.reason);
  }
}

TEST_F(Outlines, ScriptedServerAnswerBecomesTheOutline) {
  const Json answer = Json::array({{{"name", "A"}, {"kind", 5}, {"range", lines(0, 2)}}});
  servers_.install("pyright-langserver",
                   Json{{"on", {{"textDocument/documentSymbol", {{{{"reply", answer}}}, {{{"reply", nullptr}}}}}}}}.dump());
  testing::PathScope path(servers_.dir());
  Manager pool = manager();
  const std::string file = repo_ / "pkg/m.py";
  std::expected<Outline, Error> outline = outlineDocument(&pool, file, "class A: pass\n");
  ASSERT_TRUE(outline.has_value());
  ASSERT_FALSE(outline->unavailable.has_value());
  EXPECT_EQ(brief(outline->symbols), std::vector<std::string>{"A class - 1-3"});
  EXPECT_TRUE(servers_.awaitReceived("pyright-langserver", R"("textDocument":{"uri":"file://)" + file + "\"}"));
  outline = outlineDocument(&pool, file, "x = 1\n");
  ASSERT_TRUE(outline.has_value());
  EXPECT_FALSE(outline->unavailable.has_value());
  EXPECT_TRUE(outline->symbols.empty());
}

TEST_F(Outlines, AvailabilityIsCachedPerServer) {
  testing::PathScope path(servers_.dir());
  AvailabilityCache off(false);
  EXPECT_EQ(off.check("a.py").reason.kind, UnavailableKind::integration_off);
  AvailabilityCache cache(true);
  EXPECT_EQ(cache.check("a.md").reason.kind, UnavailableKind::no_server);
  const AvailabilityCache::Answer missing = cache.check("a.go");
  EXPECT_TRUE(missing.unavailable);
  EXPECT_EQ(missing.reason.describe(), "the 'gopls' language server is not installed (not found in PATH)");
  servers_.install("gopls");
  servers_.install("pyright-langserver");
  EXPECT_TRUE(cache.check("b.go").unavailable);  // the first answer stands for this call
  EXPECT_FALSE(cache.check("b.py").unavailable);
}

TEST_F(Outlines, ClangdOutlinesAStructAndAFunction) {
  if (!findExecutableOnPath("clangd", kLookupPathBytes)) GTEST_SKIP() << "clangd is not installed";
  varnell::testing::writeText(repo_ / "compile_flags.txt", "-xc\n");
  const std::string source = "struct S {\n  int a;\n};\n\nint f(void) {\n  return 0;\n}\n";
  varnell::testing::writeText(repo_ / "s.c", source);
  Manager pool(repo_.path(), StopCheck{}, kBaselineWaitMs, kAfterEditWaitMs);
  const std::expected<Outline, Error> outline = outlineDocument(&pool, repo_ / "s.c", source);
  ASSERT_TRUE(outline.has_value());
  ASSERT_FALSE(outline->unavailable.has_value()) << outline->unavailable->describe();
  EXPECT_EQ(brief(outline->symbols), (std::vector<std::string>{"S struct - 1-3", "a field S 2-2", "f function - 5-7"}));
}

}  // namespace
}  // namespace varnell::lsp
