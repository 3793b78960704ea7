#include "engine/loop/lexical_coverage.hpp"

#include <limits>
#include <string>

#include "engine/base/panic.hpp"

namespace varnell::agent {
namespace {

// After a round, once per run each.
constexpr std::string_view kCoverageReminderText =
    "[lexical-coverage-obligation] The current user query requires enumeration coverage. A "
    "governed KgRecall seed committed, but no lexical-query-plan-v3 semantic_expansion batch "
    "has committed. Before any final answer or abstention, call KgRecall once with "
    "intent=enumeration and 2-4 distinct non-exact variants; the host will execute the whole "
    "batch. A seed miss or partial hit cannot justify completeness or unavailability.";
constexpr std::string_view kEvidenceReminderText =
    "[lexical-evidence-obligation] The enumeration batch committed and returned candidates, "
    "but no recalled node has been verified through KgContext. Call KgContext once on the "
    "best node_id from the governed recall result and inspect its authoritative text, graph "
    "scope, evidence, freshness, and supersession signals. Do not fan out to more nodes "
    "unless that result explicitly signals contradiction, supersession, truncation, or "
    "missing evidence.";

// At the end of a turn, once per run each.
constexpr std::string_view kCoverageRejectionText =
    "[lexical-coverage-rejected-final] Your proposed final answer was rejected by the host "
    "because enumeration coverage is still pending. Do not answer yet. Call KgRecall now "
    "with lexical-query-plan-v3, intent=enumeration, stage=semantic_expansion, and one fixed "
    "batch of 2-4 distinct non-exact variants. After the batch receipt, answer from the "
    "merged evidence.";
constexpr std::string_view kEvidenceRejectionText =
    "[lexical-evidence-rejected-final] Your proposed final answer was rejected because the "
    "enumeration candidates remain unverified. Do not repeat KgRecall. Call KgContext once "
    "on the best node_id returned by the governed recall batch, inspect its graph and "
    "governance receipt, then produce the final answer. Only inspect another node if the "
    "first result explicitly signals contradiction, supersession, truncation, or missing "
    "evidence.";

struct OfferedTools {
  bool recall = false;
  bool context = false;
};

OfferedTools offeredTools(std::span<const tools::ToolDefinition> requestTools) noexcept {
  OfferedTools offered;
  for (const tools::ToolDefinition& tool : requestTools) {
    if (tool.name == "KgRecall") offered.recall = true;
    if (tool.name == "KgContext") offered.context = true;
  }
  return offered;
}

void addSaturating(std::uint32_t& counter, std::uint32_t amount) noexcept {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  counter = counter > kMax - amount ? kMax : counter + amount;
}

}  // namespace

LexicalObligation lexicalObligationPending(const kg_tools::LexicalState* lexical,
                                           std::span<const tools::ToolDefinition> requestTools,
                                           bool enumeration) {
  const OfferedTools offered = offeredTools(requestTools);
  if (!offered.recall || lexical == nullptr) return LexicalObligation::none;
  const kg_tools::LexicalFacts facts = lexical->read();
  if (!facts.seedCommitted || !(enumeration || facts.enumerationDemanded)) {
    return LexicalObligation::none;
  }
  if (!facts.expansionCommitted) return LexicalObligation::coverage;
  if (facts.candidatesReturned && offered.context && !facts.nodeVerified) {
    return LexicalObligation::evidence;
  }
  return LexicalObligation::none;
}

std::expected<void, Error> addLexicalObligationReminders(
    std::vector<content::Block>& blocks, LexicalObligationFlags& flags,
    const kg_tools::LexicalState* lexical, std::span<const tools::ToolDefinition> requestTools,
    bool enumerationRequired, const EnumerationJudge* judge,
    std::optional<std::string_view> userRequest) {
  const bool judgeOn = judge != nullptr && judge->judgeEnumerationIntent &&
                       (judge->settings & kEnumerationJudgementBit) != 0;
  if (judgeOn && !flags.judged && !enumerationRequired &&
      lexicalObligationPending(lexical, requestTools, false) == LexicalObligation::none &&
      lexicalObligationPending(lexical, requestTools, true) == LexicalObligation::coverage) {
    if (!userRequest) panic("lexical coverage: enumeration judgement without a user request");
    auto answer = judge->judgeEnumerationIntent(*userRequest);
    if (!answer) return std::unexpected(answer.error());
    flags.judged = true;
    flags.judgedEnumeration = *answer;
  }

  switch (lexicalObligationPending(lexical, requestTools,
                                   enumerationRequired || flags.judgedEnumeration)) {
    case LexicalObligation::coverage:
      if (!flags.coverageReminderGiven) {
        blocks.push_back(content::Block::text(std::string(kCoverageReminderText)));
        flags.coverageReminderGiven = true;
      }
      break;
    case LexicalObligation::evidence:
      if (!flags.evidenceReminderGiven) {
        blocks.push_back(content::Block::text(std::string(kEvidenceReminderText)));
        flags.evidenceReminderGiven = true;
      }
      break;
    case LexicalObligation::none:
      break;
  }
  return {};
}

LexicalFinishDecision decideLexicalFinish(LexicalObligationFlags& flags, std::uint32_t& extraTurns,
                                          const kg_tools::LexicalState* lexical,
                                          std::span<const tools::ToolDefinition> requestTools,
                                          bool enumerationRequired) {
  const LexicalObligation owed = lexicalObligationPending(lexical, requestTools, enumerationRequired);
  if (owed == LexicalObligation::none) return {};
  const bool coverage = owed == LexicalObligation::coverage;
  bool& rejected = coverage ? flags.coverageRejected : flags.evidenceRejected;
  if (rejected) return {LexicalFinishAction::stop, owed, {}};
  rejected = true;
  addSaturating(extraTurns, coverage ? 3 : 2);
  return {LexicalFinishAction::reject, owed,
          coverage ? kCoverageRejectionText : kEvidenceRejectionText};
}

}  // namespace varnell::agent
