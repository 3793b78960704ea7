#include "engine/loop/lexical_coverage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace varnell::agent {
namespace {

using kg_tools::LexicalFacts;

std::vector<tools::ToolDefinition> offer(std::initializer_list<const char*> names) {
  std::vector<tools::ToolDefinition> out;
  for (const char* name : names) {
    tools::ToolDefinition tool;
    tool.name = name;
    out.push_back(std::move(tool));
  }
  return out;
}

void set(kg_tools::LexicalState& state, LexicalFacts facts) {
  state.update([&facts](LexicalFacts& current) { current = facts; });
}

constexpr LexicalFacts kSeed{true, false, false, false, false};
constexpr LexicalFacts kBatchWithCandidates{true, false, true, true, false};

TEST(LexicalObligation, PendingFollowsTheStateAndTheOfferedTools) {
  const auto both = offer({"Read", "KgRecall", "KgContext"});
  const auto recallOnly = offer({"KgRecall"});
  const auto contextOnly = offer({"KgContext"});
  struct Case {
    const char* name;
    LexicalFacts facts;
    const std::vector<tools::ToolDefinition>* tools;
    bool enumeration;
    LexicalObligation expected;
  };
  const Case cases[] = {
      {"seed, enumeration", kSeed, &both, true, LexicalObligation::coverage},
      {"seed, demanded by the graph", {true, true, false, false, false}, &both, false,
       LexicalObligation::coverage},
      {"seed, no enumeration", kSeed, &both, false, LexicalObligation::none},
      {"no seed", {false, true, false, false, false}, &both, true, LexicalObligation::none},
      {"KgRecall not offered", kSeed, &contextOnly, true, LexicalObligation::none},
      {"candidates unverified", kBatchWithCandidates, &both, true, LexicalObligation::evidence},
      {"KgContext not offered", kBatchWithCandidates, &recallOnly, true, LexicalObligation::none},
      {"batch without candidates", {true, false, true, false, false}, &both, true,
       LexicalObligation::none},
      {"node verified", {true, false, true, true, true}, &both, true, LexicalObligation::none},
  };
  for (const Case& c : cases) {
    kg_tools::LexicalState state;
    set(state, c.facts);
    EXPECT_EQ(lexicalObligationPending(&state, *c.tools, c.enumeration), c.expected) << c.name;
  }
  EXPECT_EQ(lexicalObligationPending(nullptr, both, true), LexicalObligation::none);
}

class LexicalRound : public ::testing::Test {
 protected:
  std::vector<std::string> afterRound(bool enumerationRequired, const EnumerationJudge* judge = nullptr,
                                      std::optional<std::string_view> request = "how many bugs?") {
    std::vector<content::Block> blocks;
    auto done = addLexicalObligationReminders(blocks, flags, &state, tools, enumerationRequired, judge,
                                              request);
    EXPECT_TRUE(done.has_value());
    std::vector<std::string> out;
    for (const content::Block& block : blocks) out.emplace_back(block.text());
    return out;
  }

  EnumerationJudge judgeAnswering(std::expected<bool, Error> answer) {
    EnumerationJudge judge;
    judge.settings = kEnumerationJudgementBit;
    judge.judgeEnumerationIntent = [this, answer](std::string_view request) {
      ++judgeCalls;
      lastRequest = std::string(request);
      return answer;
    };
    return judge;
  }

  kg_tools::LexicalState state;
  std::vector<tools::ToolDefinition> tools = offer({"KgRecall", "KgContext"});
  LexicalObligationFlags flags;
  int judgeCalls = 0;
  std::string lastRequest;
};

TEST_F(LexicalRound, EachReminderOncePerRun) {
  set(state, kSeed);
  const auto coverage = afterRound(true);
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_TRUE(coverage[0].starts_with("[lexical-coverage-obligation] The current user query requires "
                                      "enumeration coverage."));
  EXPECT_EQ(coverage[0].size(), 420u);
  EXPECT_TRUE(afterRound(true).empty());

  set(state, kBatchWithCandidates);
  const auto evidence = afterRound(true);
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_TRUE(evidence[0].starts_with("[lexical-evidence-obligation] The enumeration batch committed"));
  EXPECT_EQ(evidence[0].size(), 441u);
  EXPECT_TRUE(afterRound(true).empty());
}

TEST_F(LexicalRound, JudgedEnumerationRemindsButDoesNotReject) {
  set(state, kSeed);
  const EnumerationJudge judge = judgeAnswering(true);
  const auto blocks = afterRound(false, &judge);
  EXPECT_EQ(judgeCalls, 1);
  EXPECT_EQ(lastRequest, "how many bugs?");
  EXPECT_TRUE(flags.judged);
  EXPECT_TRUE(flags.judgedEnumeration);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].starts_with("[lexical-coverage-obligation]"));

  afterRound(false, &judge);
  EXPECT_EQ(judgeCalls, 1);  // once per run

  std::uint32_t extraTurns = 0;
  const LexicalFinishDecision decision = decideLexicalFinish(flags, extraTurns, &state, tools, false);
  EXPECT_EQ(decision.action, LexicalFinishAction::pass);
  EXPECT_EQ(extraTurns, 0u);
}

TEST_F(LexicalRound, JudgeAskedOnlyWhenItsAnswerCouldMatter) {
  const EnumerationJudge judge = judgeAnswering(true);
  // Nothing committed: no answer could create an obligation.
  EXPECT_TRUE(afterRound(false, &judge, std::nullopt).empty());
  // The run's own flag already requires enumeration.
  set(state, kSeed);
  afterRound(true, &judge);
  // The graph demands enumeration already.
  LexicalObligationFlags fresh;
  flags = fresh;
  set(state, {true, true, false, false, false});
  afterRound(false, &judge);
  // The judgement bit is off.
  flags = fresh;
  set(state, kSeed);
  EnumerationJudge off = judgeAnswering(true);
  off.settings = 0x03;
  EXPECT_TRUE(afterRound(false, &off).empty());
  EXPECT_EQ(judgeCalls, 0);
  EXPECT_FALSE(flags.judged);

  // A "no" is remembered as well.
  const EnumerationJudge no = judgeAnswering(false);
  EXPECT_TRUE(afterRound(false, &no).empty());
  EXPECT_TRUE(afterRound(false, &no).empty());
  EXPECT_EQ(judgeCalls, 1);
  EXPECT_TRUE(flags.judged);
  EXPECT_FALSE(flags.judgedEnumeration);
}

TEST_F(LexicalRound, JudgeFailureEndsTheTurnUnjudged) {
  set(state, kSeed);
  const EnumerationJudge judge = judgeAnswering(std::unexpected(Error::ServiceUnavailable));
  std::vector<content::Block> blocks;
  const auto done = addLexicalObligationReminders(blocks, flags, &state, tools, false, &judge, "list all");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), Error::ServiceUnavailable);
  EXPECT_FALSE(flags.judged);
  EXPECT_TRUE(blocks.empty());
}

TEST(LexicalFinish, RejectsOncePerObligationThenStops) {
  kg_tools::LexicalState state;
  const auto tools = offer({"KgRecall", "KgContext"});
  LexicalObligationFlags flags;
  std::uint32_t extraTurns = 0;

  set(state, kSeed);
  LexicalFinishDecision first = decideLexicalFinish(flags, extraTurns, &state, tools, true);
  EXPECT_EQ(first.action, LexicalFinishAction::reject);
  EXPECT_EQ(first.obligation, LexicalObligation::coverage);
  EXPECT_TRUE(first.text.starts_with("[lexical-coverage-rejected-final] Your proposed final answer was "
                                     "rejected by the host"));
  EXPECT_EQ(first.text.size(), 357u);
  EXPECT_EQ(extraTurns, 3u);
  EXPECT_TRUE(flags.coverageRejected);

  // Coverage met, evidence owed: its own rejection, though coverage was
  // rejected before.
  set(state, kBatchWithCandidates);
  const LexicalFinishDecision evidence = decideLexicalFinish(flags, extraTurns, &state, tools, true);
  EXPECT_EQ(evidence.action, LexicalFinishAction::reject);
  EXPECT_EQ(evidence.obligation, LexicalObligation::evidence);
  EXPECT_TRUE(evidence.text.starts_with("[lexical-evidence-rejected-final]"));
  EXPECT_EQ(evidence.text.size(), 430u);
  EXPECT_EQ(extraTurns, 5u);

  const LexicalFinishDecision again = decideLexicalFinish(flags, extraTurns, &state, tools, true);
  EXPECT_EQ(again.action, LexicalFinishAction::stop);
  EXPECT_EQ(extraTurns, 5u);

  set(state, {true, false, true, true, true});
  EXPECT_EQ(decideLexicalFinish(flags, extraTurns, &state, tools, true).action,
            LexicalFinishAction::pass);
  EXPECT_EQ(decideLexicalFinish(flags, extraTurns, &state, offer({"Read"}), true).action,
            LexicalFinishAction::pass);
}

TEST(LexicalFinish, ExtraTurnsSaturate) {
  kg_tools::LexicalState state;
  set(state, kSeed);
  LexicalObligationFlags flags;
  std::uint32_t extraTurns = std::numeric_limits<std::uint32_t>::max() - 1;
  decideLexicalFinish(flags, extraTurns, &state, offer({"KgRecall"}), true);
  EXPECT_EQ(extraTurns, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace varnell::agent
