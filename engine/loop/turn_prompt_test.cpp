#include "engine/loop/turn_prompt.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/sections.hpp"

namespace varnell::agent {
namespace {

using tools::ToolDefinition;
using Tools = std::vector<ToolDefinition>;

ToolDefinition tool(std::string name, bool deferred = false) {
  ToolDefinition t;
  t.name = std::move(name);
  t.deferred = deferred ? 1 : 0;
  return t;
}

Tools toolsNamed(std::initializer_list<std::string_view> names) {
  Tools out;
  for (std::string_view n : names) out.push_back(tool(std::string(n)));
  return out;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string guideFor(std::initializer_list<std::string_view> names) {
  const std::vector<std::string_view> list(names);
  return prompt::sections::writeUsingToolsGuide(list);
}

std::string graphFor(std::initializer_list<std::string_view> names) {
  const std::vector<std::string_view> list(names);
  return prompt::sections::writeKnowledgeGraphSection(list, true);
}

constexpr std::string_view kIntro = "You are an agent.";
constexpr std::string_view kDeferred =
    "# Deferred tools\nThe tools below are available but are not in your tools list. To use one, "
    "first call ToolSearch with `select:<name>` (or keywords) to fetch its schema, then call it "
    "through CallTool with its exact name and its arguments.\n\n"
    "- mcp__a \xE2\x80\x94 A.\n- mcp__b \xE2\x80\x94 B.";
constexpr std::string_view kDeferredOnlyA =
    "# Deferred tools\nThe tools below are available but are not in your tools list. To use one, "
    "first call ToolSearch with `select:<name>` (or keywords) to fetch its schema, then call it "
    "through CallTool with its exact name and its arguments.\n\n"
    "- mcp__a \xE2\x80\x94 A.";
constexpr std::string_view kSkills =
    "# Available skills\n\nYou have access to the following skills.\n- **s**: S.";
constexpr std::string_view kSubagents =
    "# Available subagents\n\nYou can delegate side tasks to subagents using the `Task` tool.\n"
    "- worker";
constexpr std::string_view kForeignSubagents = "# Available subagents\nHand-written by the host.";
constexpr std::string_view kTail = "# Environment\nlinux";
constexpr std::string_view kSep = "\n\n";

TEST(TurnPrompt, TeamSectionAndEmptyPrompt) {
  const Tools all = toolsNamed({"Read", "Skill", "Task", "ToolSearch"});
  EXPECT_EQ(buildTurnPrompt("", true, all, all), "");

  const std::string team = buildTurnPrompt("x", true, {}, {});
  EXPECT_EQ(team.size(), 1 + 1061u);
  EXPECT_TRUE(team.starts_with("x\n\n# Team collaboration (active team)\nYou are part of a team."));
  EXPECT_TRUE(team.ends_with("\"completed\") when done, or it stays locked to that teammate."));
  EXPECT_EQ(buildTurnPrompt("x", false, {}, {}), "x");
}

TEST(TurnPrompt, ToolGuideRewrittenOnlyWhenTheBuilderWroteIt) {
  const std::string runGuide = guideFor({"Read", "Bash", "ToolSearch"});
  const std::string run = cat({kIntro, kSep, runGuide, kSep, kTail});
  struct Case {
    const char* what;
    std::string run;
    Tools request;
    std::string expected;
  };
  const Case cases[] = {
      {"same tools", run, toolsNamed({"Read", "Bash", "ToolSearch"}), run},
      {"fewer tools", run, toolsNamed({"Read"}),
       cat({kIntro, kSep, guideFor({"Read"}), kSep, kTail})},
      {"no tools: removed with the blank line before", run, {}, cat({kIntro, kSep, kTail})},
      {"first section removed with the blank line after", cat({runGuide, kSep, kTail}), {},
       std::string(kTail)},
      {"last section", cat({kIntro, kSep, runGuide}), toolsNamed({"Edit"}),
       cat({kIntro, kSep, guideFor({"Edit"})})},
      {"not the builder's section",
       cat({kIntro, kSep, "# Using your tools\nUse whatever you like.", kSep, kTail}), {},
       cat({kIntro, kSep, "# Using your tools\nUse whatever you like.", kSep, kTail})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildTurnPrompt(c.run, false, c.request, c.request), c.expected) << c.what;
  }
}

TEST(TurnPrompt, DeferredLinesFollowUsableDeferredTools) {
  const std::string run = cat({kIntro, kSep, kDeferred, kSep, kTail});
  const Tools search = toolsNamed({"ToolSearch"});
  const Tools bothDeferred{tool("ToolSearch"), tool("mcp__a", true), tool("mcp__b", true)};
  const Tools bLoaded{tool("ToolSearch"), tool("mcp__a", true), tool("mcp__b")};
  const Tools noneDeferred{tool("ToolSearch"), tool("mcp__a"), tool("mcp__b")};
  struct Case {
    const char* what;
    std::string run;
    Tools request;
    Tools usable;
    std::string expected;
  };
  const Case cases[] = {
      {"all still deferred: byte-identical", run, search, bothDeferred, run},
      {"one loaded", run, search, bLoaded, cat({kIntro, kSep, kDeferredOnlyA, kSep, kTail})},
      {"one gone from the usable list", run, search, {tool("ToolSearch"), tool("mcp__a", true)},
       cat({kIntro, kSep, kDeferredOnlyA, kSep, kTail})},
      {"none left: section and blank line before removed", run, search, noneDeferred,
       cat({kIntro, kSep, kTail})},
      {"ToolSearch not requested", run, {}, bothDeferred, cat({kIntro, kSep, kTail})},
      {"empty usable list", run, search, {}, cat({kIntro, kSep, kTail})},
      {"first section removed with the blank line after", cat({kDeferred, kSep, kTail}), {},
       bothDeferred, std::string(kTail)},
      {"at the end of the prompt", cat({kIntro, kSep, kDeferred}), search, bLoaded,
       cat({kIntro, kSep, kDeferredOnlyA})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildTurnPrompt(c.run, false, c.request, c.usable), c.expected) << c.what;
  }
}

TEST(TurnPrompt, SkillsSubagentsAndKnowledgeGraph) {
  const std::string fullGraph = graphFor({"KgRecall", "KgContext", "KgRemember", "TaskCreate",
                                          "TaskList", "TaskGet", "TaskUpdate"});
  const std::string run =
      cat({kIntro, kSep, kSkills, kSep, kSubagents, kSep, fullGraph, kSep, kTail});
  struct Case {
    const char* what;
    std::string run;
    Tools request;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing to change", run,
       toolsNamed({"Skill", "Task", "KgRecall", "KgContext", "KgRemember", "TaskCreate",
                   "TaskList", "TaskGet", "TaskUpdate"}),
       run},
      {"no Skill, no Task, only KgRemember", run, toolsNamed({"KgRemember", "Read"}),
       cat({kIntro, kSep, graphFor({"KgRemember"}), kSep, kTail})},
      {"no graph tools: graph removed", run, toolsNamed({"Skill", "Task"}),
       cat({kIntro, kSep, kSkills, kSep, kSubagents, kSep, kTail})},
      {"foreign subagents heading stays",
       cat({kIntro, kSep, kForeignSubagents, kSep, kTail}), {},
       cat({kIntro, kSep, kForeignSubagents, kSep, kTail})},
      {"empty request list", cat({kSubagents, kSep, kSkills}), {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildTurnPrompt(c.run, false, c.request, c.request), c.expected) << c.what;
  }
}

TEST(TurnPrompt, TeamTextComesFirstAndStaysLast) {
  const std::string run = cat({kIntro, kSep, guideFor({"Read", "Skill", "ToolSearch"}), kSep,
                               kDeferred, kSep, kSkills, kSep, kSubagents, kSep,
                               graphFor({"KgRecall", "TaskList"})});
  const std::string team = buildTurnPrompt("x", true, {}, {}).substr(1);
  const Tools request{tool("Read"), tool("ToolSearch"), tool("TaskList")};
  const Tools usable{tool("Read"), tool("ToolSearch"), tool("TaskList"), tool("mcp__a", true)};
  // The graph section, last in the run prompt, ends where the team text
  // begins; the team text stays at the very end.
  EXPECT_EQ(buildTurnPrompt(run, true, request, usable),
            cat({kIntro, kSep, guideFor({"Read", "ToolSearch", "TaskList"}), kSep, kDeferredOnlyA,
                 kSep, graphFor({"TaskList"}), team}));
  // Without the team the same splices leave no trailing separator.
  EXPECT_EQ(buildTurnPrompt(run, false, request, usable),
            cat({kIntro, kSep, guideFor({"Read", "ToolSearch", "TaskList"}), kSep, kDeferredOnlyA,
                 kSep, graphFor({"TaskList"})}));
}

}  // namespace
}  // namespace varnell::agent
