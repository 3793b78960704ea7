#include "engine/prompt/sections.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnell::prompt::sections {
namespace {

using Names = std::vector<std::string_view>;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

TEST(PromptSectionsOneLine, CollapsesTrimsAndCuts) {
  const std::string ascii200(200, 'q');
  const std::string twoByteAt119 = std::string(119, 'x') + "\xC3\xA9" + "tail";  // é at 119-120
  const std::string threeByteAt118 = std::string(118, 'x') + "\xE2\x82\xAC" + "tail";  // €
  const std::string spaceAt119 = std::string(119, 'x') + " y" + std::string(10, 'z');
  const std::string exactly120(120, 'k');
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "(no description)"},
      {"  \n\r\n\t  ", "(no description)"},
      {"a\n\n  b\t", "a b"},
      {"\t lead  and \r\n trail \n", "lead and trail"},
      {ascii200, std::string(120, 'q') + std::string(kEllipsis)},
      {twoByteAt119, std::string(119, 'x') + std::string(kEllipsis)},
      {threeByteAt118, std::string(118, 'x') + std::string(kEllipsis)},
      // The cut is not trimmed again.
      {spaceAt119, std::string(119, 'x') + " " + std::string(kEllipsis)},
      {exactly120, exactly120},
      // A whitespace run that ends up at byte 120 counts as one byte.
      {std::string(119, 'x') + "\n\n\n", std::string(119, 'x')},
  };
  for (const Case& c : cases) {
    const std::string got = oneLineDescription(c.input);
    EXPECT_EQ(got, c.expected) << c.input;
    EXPECT_LE(got.size(), 123u);
  }
}

constexpr std::string_view kHead =
    "# Using your tools\n - Use only tools present in the current API tool list. Tool availability "
    "is scoped to this Run and may differ between Sessions.";
constexpr std::string_view kRead = "\n  - To read files use Read instead of cat, head, tail, or sed";
constexpr std::string_view kEdit = "\n  - To edit files use Edit instead of sed or awk";
constexpr std::string_view kWrite =
    "\n  - To create files use Write instead of cat with heredoc or echo redirection";
constexpr std::string_view kCodeMap =
    "\n  - Use CodeMap to outline definitions in a source file or a group of files.";
constexpr std::string_view kFindSymbol =
    "\n  - Use FindSymbol to locate named definitions across files.";
constexpr std::string_view kBash =
    "\n  - Use Bash for workspace searches, builds, tests and Git commands.";
constexpr std::string_view kTaskCreate =
    "\n - Break down and manage your work with the TaskCreate tool. These tools are helpful for "
    "planning your work and helping the user track your progress. Mark each task as completed as "
    "soon as you are done with the task. Do not batch up multiple tasks before marking them as "
    "completed.";
constexpr std::string_view kTodoWrite =
    "\n - Break down and manage your work with TodoWrite. Mark each item completed as soon as it "
    "is done; do not batch status updates.";
constexpr std::string_view kParallel =
    "\n - You can call multiple tools in one response. Run independent calls in parallel; keep "
    "dependent calls sequential.";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(PromptSectionsUsingTools, LinesFollowTheToolsPresent) {
  struct Case {
    Names names;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"Read"}, join({kHead, kRead})},
      {{"Grep"}, std::string(kHead)},
      {{"TodoWrite"}, join({kHead, kTodoWrite})},
      {{"TodoWrite", "TaskCreate"}, join({kHead, kTaskCreate, kParallel})},
      // Fixed order whatever the list order; names are case-sensitive.
      {{"Bash", "TodoWrite", "FindSymbol", "read", "Write", "CodeMap", "Edit", "Read", "Write"},
       join({kHead, kRead, kEdit, kWrite, kCodeMap, kFindSymbol, kBash, kTodoWrite, kParallel})},
      {{"bash", "todowrite"}, join({kHead, kParallel})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeUsingToolsGuide(c.names), c.expected) << c.names.size();
  }
  // The byte sizes the prompt's readers rely on.
  EXPECT_EQ(kHead.size(), 147u);
  EXPECT_EQ(kTaskCreate.size(), 282u);
  EXPECT_EQ(kParallel.size(), 116u);
}

constexpr std::array<std::string_view, 7> kGraphTools{
    "KgRecall", "KgContext", "KgRemember", "TaskCreate", "TaskList", "TaskGet", "TaskUpdate"};

constexpr std::string_view kFittedHead =
    "# Knowledge Graph\nA persistent Lodestar store exposes only the durable-memory and task "
    "operations present in the current API tool list.\n";
constexpr std::string_view kRulesParagraph =
    "Persistent task control-plane rules for the currently available task tools:\n- Lodestar is "
    "the workflow source of truth; task summaries and transcript text are projections, not "
    "authoritative live state.\n";
constexpr std::string_view kTaskListLine =
    "- Use TaskList to refresh the live frontier; select only an open, ready, unclaimed leaf.\n";
constexpr std::string_view kRememberParagraph =
    "\n\nUse KgRemember only for short atomic confirmed decisions, user corrections, preferences, "
    "or non-obvious project facts. Never store transient task chatter or duplicate a long-form "
    "memory markdown file.";
constexpr std::string_view kLexicalStart =
    "Lexical retrieval algorithm (mandatory whenever KgRecall is warranted; follow in order):";
constexpr std::string_view kTaskAlgorithmStart = "Persistent task control-plane algorithm:";
constexpr std::string_view kExpansionLine = "- LEXICAL EXPANSION: if the exact experience packet";

Names subset(unsigned mask) {
  Names out;
  for (std::size_t i = 0; i < kGraphTools.size(); ++i) {
    if (mask & (1u << i)) out.push_back(kGraphTools[i]);
  }
  return out;
}

TEST(PromptSectionsKnowledgeGraph, FittedPiecesAndFullText) {
  const std::string full = writeKnowledgeGraphSection(subset(0x7F), true);
  ASSERT_TRUE(full.starts_with("# Knowledge Graph\nA persistent knowledge graph"));
  EXPECT_NE(full.find(kLexicalStart), std::string::npos);
  EXPECT_NE(full.find(kTaskAlgorithmStart), std::string::npos);
  EXPECT_NE(full.find("When to KgRemember"), std::string::npos);
  EXPECT_NE(full.find("Division of labor"), std::string::npos);

  // Order and extra tools do not matter for the full text.
  const Names shuffled{"TaskUpdate", "Bash", "KgRemember", "TaskGet", "KgContext",
                       "TaskList",   "KgRecall", "TaskCreate"};
  EXPECT_EQ(writeKnowledgeGraphSection(shuffled, true), full);
  EXPECT_EQ(writeKnowledgeGraphSection(shuffled, false), "");
  EXPECT_EQ(writeKnowledgeGraphSection(Names{"Read", "kgrecall"}, true), "");

  EXPECT_EQ(writeKnowledgeGraphSection(Names{"KgRemember"}, true),
            join({kFittedHead, kRememberParagraph}));
  EXPECT_EQ(writeKnowledgeGraphSection(Names{"TaskList"}, true),
            join({kFittedHead, "\n\n", kRulesParagraph, kTaskListLine}));

  const std::string contextOnly = writeKnowledgeGraphSection(Names{"KgContext"}, true);
  EXPECT_TRUE(contextOnly.starts_with(join({kFittedHead, "\nUse KgContext only with a node_id"})))
      << contextOnly;

  // KgRecall with KgContext takes the full retrieval algorithm, alone the
  // short rules.
  const std::string recallBoth = writeKnowledgeGraphSection(Names{"KgRecall", "KgContext"}, true);
  EXPECT_NE(recallBoth.find(kLexicalStart), std::string::npos);
  const std::size_t lexicalAt = full.find(kLexicalStart);
  const std::size_t lexicalEnd = full.find("\n\n", lexicalAt);
  EXPECT_TRUE(recallBoth.ends_with(full.substr(lexicalAt, lexicalEnd - lexicalAt)));
  const std::string recallOnly = writeKnowledgeGraphSection(Names{"KgRecall"}, true);
  EXPECT_TRUE(recallOnly.starts_with(join(
      {kFittedHead, "\nUse KgRecall when prior decisions, cross-session work, or ambiguous project "
                    "choices matter.\n\nLexical retrieval algorithm for the currently available "
                    "KgRecall tool:\n"})));

  // The expansion line needs TaskUpdate and KgRecall together.
  EXPECT_NE(writeKnowledgeGraphSection(Names{"TaskUpdate", "KgRecall"}, true).find(kExpansionLine),
            std::string::npos);
  EXPECT_EQ(writeKnowledgeGraphSection(Names{"TaskUpdate"}, true).find(kExpansionLine),
            std::string::npos);
  // All four task tools take the full control-plane algorithm.
  const std::string tasks =
      writeKnowledgeGraphSection(Names{"TaskCreate", "TaskList", "TaskGet", "TaskUpdate"}, true);
  EXPECT_EQ(tasks.find(kRulesParagraph), std::string::npos);
  EXPECT_NE(tasks.find(kTaskAlgorithmStart), std::string::npos);
}

// Every mix of the seven tools gives a section that the turn loop can find
// again and swap in place: it starts with the heading and first line it
// looks for, never contains a following-section separator, and splicing it
// into a prompt twice changes nothing the second time.
TEST(PromptSectionsKnowledgeGraph, EveryMixSplicesStably) {
  const std::string before = "# Intro\nhello\n\n";
  const std::string after = "\n\n# Later\nbye";
  const std::string prompt = before + writeKnowledgeGraphSection(subset(0x7F), true) + after;
  for (unsigned mask = 1; mask < 128; ++mask) {
    const std::string section = writeKnowledgeGraphSection(subset(mask), true);
    ASSERT_TRUE(section.starts_with("# Knowledge Graph\nA persistent ")) << mask;
    EXPECT_EQ(section.find("\n\n# "), std::string::npos) << mask;
    const auto once = replaceSection(prompt, "# Knowledge Graph\n", "A persistent ", section);
    const std::string spliced = once ? *once : prompt;
    EXPECT_EQ(spliced, before + section + after) << mask;
    EXPECT_FALSE(replaceSection(spliced, "# Knowledge Graph\n", "A persistent ", section))
        << mask;
  }
}

TEST(PromptSectionsReplace, RemovesReplacesOrLeavesAlone) {
  constexpr std::string_view kSkills = "# Available skills\n";
  constexpr std::string_view kFirst = "\nYou have access to the following skills.";
  const std::string section = "# Available skills\n\nYou have access to the following skills.\n- **a**";
  struct Case {
    const char* what;
    std::string prompt;
    std::string_view heading;
    std::string_view newText;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"middle removal takes the blank line before", "# A\nx\n\n" + section + "\n\n# B\ny",
       kSkills, "", "# A\nx\n\n# B\ny"},
      {"first section takes the blank line after", section + "\n\n# B\ny", kSkills, "",
       "# B\ny"},
      {"last section", "# A\nx\n\n" + section, kSkills, "", "# A\nx"},
      {"whole prompt", section, kSkills, "", ""},
      {"replacement", "# A\nx\n\n" + section + "\n\n# B\ny", kSkills, "# Available skills\nnew",
       "# A\nx\n\n# Available skills\nnew\n\n# B\ny"},
      {"equal text", "# A\nx\n\n" + section + "\n\n# B\ny", kSkills, section, std::nullopt},
      {"absent heading", "# A\nx", kSkills, "", std::nullopt},
      {"other first line", "# A\n\n# Available skills\nsomebody else's\n\n# B", kSkills, "",
       std::nullopt},
      {"too short for the first line", "# A\n\n# Available skills\n\nYou have", kSkills, "",
       std::nullopt},
      // Only the first occurrence is examined.
      {"first occurrence foreign", "# Available skills\nmine\n\n" + section, kSkills, "",
       std::nullopt},
      // A blank line inside the section that is not followed by a heading
      // belongs to it.
      {"inner blank line", "# A\n\n" + section + "\n\nmore\n\n# B", kSkills, "", "# A\n\n# B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceSection(c.prompt, c.heading, kFirst, c.newText), c.expected) << c.what;
  }
}

TEST(PromptSectionsDeferredTools, ExplanationThenOneLinePerTool) {
  EXPECT_EQ(writeDeferredToolsSection({}), "");
  const std::array<DeferredTool, 2> tools{{{"NotebookEdit", "Edits\n  a notebook."}, {"Monitor", ""}}};
  const std::string text = writeDeferredToolsSection(tools);
  const std::size_t listStart = text.find("\n\n- ");
  ASSERT_NE(listStart, std::string::npos);
  const std::string_view head = std::string_view(text).substr(0, listStart + 1);
  EXPECT_EQ(head.size(), 238u);
  EXPECT_TRUE(head.starts_with("# Deferred tools\n"));
  EXPECT_NE(head.find("ToolSearch with \"select:<name>\""), std::string_view::npos);
  EXPECT_NE(head.find("CallTool"), std::string_view::npos);
  EXPECT_EQ(text.substr(listStart),
            "\n\n- NotebookEdit \u2014 Edits a notebook.\n- Monitor \u2014 (no description)");
}

TEST(PromptSectionsOverride, OnlyAUsableBase64ValueCounts) {
  constexpr const char* kName = "QUILLMARKS_PROMPT_OVERRIDE_USING_TOOLS";
  struct Case {
    const char* value;  // null: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"IyBUb29scw==", "# Tools"}, {nullptr, std::nullopt}, {"", std::nullopt},
      {"IyBUb29scw=", std::nullopt},  // not a multiple of four
      {"IyBU*29scw==", std::nullopt}, {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(readPromptOverride("USING_TOOLS"), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace varnell::prompt::sections
