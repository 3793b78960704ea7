#include "engine/prompt/kernel_sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::prompt {
namespace {

using Id = KernelSectionId;

std::size_t countOf(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::vector<std::size_t> lineLengths(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
    out.push_back(at - start);
    start = at + 1;
  }
  out.push_back(text.size() - start);
  return out;
}

TEST(KernelSectionTexts, FixedTextsHaveTheirLengthsAndHeadings) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
    std::string_view start;
  };
  const Case cases[] = {
      {"identity", fixedSectionText(Id::identity), 220,
       "You are Quillmark, a local CLI agent for software engineering.\n\n"},
      {"safety-policy", fixedSectionText(Id::safetyPolicy), 675,
       "IMPORTANT: Assist with authorized security testing, defensive security"},
      {"system", fixedSectionText(Id::system), 1625, "# System\n - "},
      {"doing-tasks full", doingTasksText(true, false), 3298,
       "# Doing tasks\n - The user will primarily request you to perform software engineering tasks."},
      {"doing-tasks full guarded", doingTasksText(true, true), 3244, "# Doing tasks\n - The user"},
      {"doing-tasks reduced", doingTasksText(false, false), 2586,
       "# Doing tasks\n - You are highly capable"},
      {"doing-tasks reduced guarded", doingTasksText(false, true), 2532,
       "# Doing tasks\n - You are highly capable"},
      {"comment-guidance", kCommentGuidance, 210, "Do not add explanatory code comments."},
      {"validation", fixedSectionText(Id::validation), 967, "# Completing and validating your work\n - "},
      {"actions", fixedSectionText(Id::actions), 2832, "# Executing actions with care\n\n"},
      {"tone", fixedSectionText(Id::tone), 706, "# Tone and style\n - "},
      {"output-efficiency", fixedSectionText(Id::outputEfficiency), 732, "# Output efficiency\n\nIMPORTANT:"},
      {"progress", fixedSectionText(Id::progress), 342, "# Progress updates on longer tasks\n\n"},
      {"subagent", fixedSectionText(Id::subagent), 72, "You are a subagent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_TRUE(c.text.starts_with(c.start));
    EXPECT_FALSE(c.text.ends_with('\n'));
    EXPECT_EQ(c.text.find("{{"), std::string_view::npos);
  }
  EXPECT_EQ(countOf(fixedSectionText(Id::safetyPolicy), "IMPORTANT:"), 2u);
  EXPECT_EQ(lineLengths(fixedSectionText(Id::system)).size(), 7u);
  EXPECT_TRUE(fixedSectionText(Id::actions).ends_with("measure twice, cut once."));
  EXPECT_TRUE(fixedSectionText(Id::env).empty());
  EXPECT_TRUE(fixedSectionText(Id::doingTasks).empty());
}

TEST(KernelSectionTexts, ValidationLinesAndDashes) {
  const std::string_view validation = fixedSectionText(Id::validation);
  // Byte lengths of the heading and the four bullets; two em dashes in all.
  EXPECT_EQ(lineLengths(validation), (std::vector<std::size_t>{37, 241, 310, 200, 175}));
  EXPECT_EQ(countOf(validation, "\u2014"), 2u);
  for (std::string_view phrase : {"Keep going until the task is fully resolved", "After your FINAL edit",
                                  "narrowest check", "Run the most specific test first", "root cause"}) {
    EXPECT_NE(validation.find(phrase), std::string_view::npos) << phrase;
  }
}

TEST(KernelSectionTexts, DoingTasksVariantsDifferOnlyByTheirPieces) {
  const std::string comments = " Only add comments where the logic isn't self-evident.";
  const std::string help =
      "\n - If the user asks for help or wants to give feedback inform them of the following:\n"
      "  - /help: Get help with using Quillmark\n"
      "  - To give feedback, users should open an issue with their feedback to the project maintainer";
  const std::string full(doingTasksText(true, false));
  ASSERT_EQ(countOf(full, comments), 1u);
  ASSERT_TRUE(full.ends_with(help));

  auto without = [](std::string text, const std::string& piece) {
    text.erase(text.find(piece), piece.size());
    return text;
  };
  EXPECT_EQ(std::string(doingTasksText(true, true)), without(full, comments));

  // The framing bullet is the first line after the heading.
  const std::size_t framingEnd = full.find('\n', full.find('\n') + 1);
  const std::string framing = full.substr(full.find('\n'), framingEnd - full.find('\n'));
  const std::string reduced = without(without(full, framing), help);
  EXPECT_EQ(std::string(doingTasksText(false, false)), reduced);
  EXPECT_EQ(std::string(doingTasksText(false, true)), without(reduced, comments));

  for (bool identityKept : {true, false}) {
    for (bool guard : {true, false}) {
      const std::string_view text = doingTasksText(identityKept, guard);
      EXPECT_EQ(countOf(text, "\u2014"), 2u);
      EXPECT_EQ(countOf(text, "Quillmark"), identityKept ? 1u : 0u);
      EXPECT_EQ(countOf(text, "/help"), identityKept ? 1u : 0u);
      EXPECT_EQ(lineLengths(text).size(), identityKept ? 15u : 11u);
      EXPECT_NE(text.find("Three similar lines of code is better than a premature abstraction."),
                std::string_view::npos);
    }
  }
}

TEST(KernelSectionDescriptors, TableValues) {
  struct Row {
    std::string_view id;
    std::int64_t order;
    SectionClass sectionClass;
    bool optional;
  };
  using C = SectionClass;
  const Row rows[kKernelSectionCount] = {
      {"quillmarks:identity", -1000, C::replaceable, false},
      {"quillmarks:subagent", -1000, C::replaceable, false},
      {"quillmarks:safety-policy", -900, C::locked, false},
      {"quillmarks:system", 100, C::locked, false},
      {"quillmarks:doing-tasks", 200, C::replaceable, false},
      {"quillmarks:comment-guidance", 250, C::generated, true},
      {"quillmarks:validation", 300, C::replaceable, false},
      {"quillmarks:actions", 400, C::replaceable, false},
      {"quillmarks:using-tools", 1000, C::replaceable, false},
      {"quillmarks:deferred-tools", 1100, C::replaceable, true},
      {"quillmarks:tone", 2000, C::removable, false},
      {"quillmarks:output-efficiency", 2100, C::removable, false},
      {"quillmarks:progress", 2200, C::removable, false},
      {"quillmarks:env", 9000, C::generated, false},
      {"quillmarks:memory", 9100, C::generated, true},
      {"quillmarks:skills", 9200, C::generated, true},
      {"quillmarks:agents", 9300, C::generated, true},
      {"quillmarks:kg", 9400, C::generated, true},
  };
  for (std::size_t i = 0; i < kKernelSectionCount; ++i) {
    const KernelSectionDescriptor d = kernelSectionDescriptor(static_cast<Id>(i));
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.order, rows[i].order);
    EXPECT_EQ(d.sectionClass, rows[i].sectionClass);
    EXPECT_EQ(d.optional, rows[i].optional);
    EXPECT_EQ(kernelSectionClass(rows[i].id), rows[i].sectionClass);
  }
  EXPECT_EQ(kernelSectionClass("quillmarks:tones"), std::nullopt);
  EXPECT_EQ(kernelSectionClass("quillmarks:"), std::nullopt);
  EXPECT_EQ(kernelSectionClass("host:tone"), std::nullopt);
  EXPECT_EQ(sectionClassName(C::removable), "removable");
  EXPECT_EQ(sectionOriginName(SectionOrigin::host), "host");
}

TEST(KernelSectionDescriptorsDeathTest, CorruptValueStops) {
  EXPECT_DEATH(kernelSectionDescriptor(static_cast<Id>(18)), "switch on corrupt value");
}

TEST(KernelSectionSeeding, RunRecordsInTableOrder) {
  RunSectionTexts texts;
  texts.usingTools = "# Using your tools";
  texts.environment = "# Environment\n";
  const auto records = seedRunSections(texts);
  const std::int64_t orders[] = {-1000, -900, 100,  200,  250,  300,  400,  1000, 1100,
                                 2000,  2100, 2200, 9000, 9100, 9200, 9300, 9400};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].order, orders[i]) << i;
    EXPECT_EQ(records[i].origin, SectionOrigin::kernel);
    EXPECT_NE(records[i].id, "quillmarks:subagent");
  }
  EXPECT_EQ(records[0].id, "quillmarks:identity");
  EXPECT_EQ(records[16].id, "quillmarks:kg");
  EXPECT_EQ(records[3].text, doingTasksText(true, false));
  EXPECT_TRUE(records[4].text.empty());  // no comment guard
  EXPECT_EQ(records[7].text, "# Using your tools");
  EXPECT_TRUE(records[8].text.empty());  // nothing deferred
  EXPECT_EQ(records[12].text, "# Environment\n");
  for (std::size_t i = 13; i < 17; ++i) EXPECT_TRUE(records[i].text.empty());

  texts.identityKept = false;
  texts.commentGuard = true;
  const auto guarded = seedRunSections(texts);
  EXPECT_EQ(guarded[3].text, doingTasksText(false, true));
  EXPECT_EQ(guarded[4].text, kCommentGuidance);
}

TEST(KernelSectionSeeding, SubagentRecords) {
  const auto plain = seedSubagentSections(false, "env");
  EXPECT_EQ(plain[0].id, "quillmarks:subagent");
  EXPECT_EQ(plain[0].text, kSubagentText);
  EXPECT_EQ(plain[1].id, "quillmarks:comment-guidance");
  EXPECT_TRUE(plain[1].text.empty());
  EXPECT_EQ(plain[2].id, "quillmarks:env");
  EXPECT_EQ(plain[2].order, 9000);
  EXPECT_EQ(seedSubagentSections(true, "env")[1].text, kCommentGuidance);
}

}  // namespace
}  // namespace varnell::prompt
