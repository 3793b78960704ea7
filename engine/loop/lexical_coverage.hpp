// Enumeration questions over the task knowledge graph: once a governed
// KgRecall seed has committed, an answer to "how many" or "list all" owes
// coverage (a lexical-query-plan-v3 semantic_expansion batch must commit) and
// then evidence (a recalled candidate must be inspected through KgContext).
// The loop enforces both in three places:
// - after a tool round, the one-time judgement of the side decision service
//   (is the request an enumeration?) when nothing else says so;
// - after a tool round, one reminder per obligation and run, appended to the
//   tool-result message;
// - at the end of a turn without tool calls, a final answer given while an
//   obligation is pending is rejected once per obligation; a second such
//   answer ends the run with tool_loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/base/error.hpp"
#include "engine/knowledge/lexical_state.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::agent {

enum class LexicalObligation : std::uint8_t { none = 0, coverage = 1, evidence = 2 };

// The run's obligation flags, kept across turns.
struct LexicalObligationFlags {
  bool judged = false;             // the side decision service has been asked
  bool judgedEnumeration = false;  // and answered that the request is an enumeration
  bool coverageReminderGiven = false;
  bool evidenceReminderGiven = false;
  bool coverageRejected = false;
  bool evidenceRejected = false;
};

// Bit 2 of the side decision service's settings byte: it judges enumeration
// intent.
inline constexpr std::uint8_t kEnumerationJudgementBit = 0x04;

// The side decision service as the loop asks it: (the user's request) -> the
// request is an enumeration, or the failure that ends the turn.
struct EnumerationJudge {
  std::uint8_t settings = 0;
  std::function<std::expected<bool, Error>(std::string_view request)> judgeEnumerationIntent;
};

// What is owed, from the turn's request tool list and the lexical state
// (read under its mutex): none unless the list offers "KgRecall", the state
// exists and a seed has committed while enumeration is required (`enumeration`)
// or demanded by the graph; then coverage until an expansion batch commits,
// then evidence while that batch returned candidates, "KgContext" is offered
// and no node has been verified.
LexicalObligation lexicalObligationPending(const kg_tools::LexicalState* lexical,
                                           std::span<const tools::ToolDefinition> requestTools,
                                           bool enumeration);

// After a round, before its tool-result message is appended. First the
// judgement: when the judge is set with its enumeration bit, the run has not
// been judged and `enumerationRequired` is clear, and only an enumeration
// answer could create a coverage obligation, the judge is asked with the
// user's request; its answer is kept (an error is returned as it is; a
// missing request then is a broken invariant). Then, with enumeration
// required or judged so, the coverage or evidence reminder is appended as a
// text block, each at most once per run. Allocation failure throws
// std::bad_alloc.
std::expected<void, Error> addLexicalObligationReminders(
    std::vector<content::Block>& blocks, LexicalObligationFlags& flags,
    const kg_tools::LexicalState* lexical, std::span<const tools::ToolDefinition> requestTools,
    bool enumerationRequired, const EnumerationJudge* judge,
    std::optional<std::string_view> userRequest);

enum class LexicalFinishAction : std::uint8_t {
  pass,    // nothing owed: on to the next end-of-turn gate
  reject,  // append `text` as an engine-injected user message and continue
  stop,    // the answer was rejected before: end the run with tool_loop
};

struct LexicalFinishDecision {
  LexicalFinishAction action = LexicalFinishAction::pass;
  LexicalObligation obligation = LexicalObligation::none;
  std::string_view text;  // the rejection, for reject
};

// The end-of-turn gate, with the run's own enumeration flag only (a judged
// enumeration does not count here). On a first rejection for the owed
// obligation it marks the rejection given and adds 3 (coverage) or 2
// (evidence) extra turns to `extraTurns`, saturating.
//
// The caller, on reject: closes the finish attempt as commentary, emits the
// gate event (turn, tool calls), appends the text and ends the turn as a
// continuation; on stop: closes it as partial, emits the gate event and ends
// the run with tool_loop.
LexicalFinishDecision decideLexicalFinish(LexicalObligationFlags& flags, std::uint32_t& extraTurns,
                                          const kg_tools::LexicalState* lexical,
                                          std::span<const tools::ToolDefinition> requestTools,
                                          bool enumerationRequired);

}  // namespace varnell::agent
