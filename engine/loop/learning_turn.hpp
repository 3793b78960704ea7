// The learning turn: once the run's answer is delivered, a run whose pinned
// check gave a verdict may spend one or two extra passes recording lessons
// for the same task in the knowledge graph. The delivered answer stays the
// run's answer. The decision is grounded on the pinned check's last verdict;
// only a passed or failed check with an open store leads to a distill pass,
// and only in enforce mode. After a distill pass that stored lessons while
// older ones exist, one reconcile pass follows; then the run ends end_turn.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/gate_settings.hpp"
#include "engine/loop/gate_states.hpp"
#include "engine/loop/output_continuation.hpp"
#include "engine/loop/run_end.hpp"

namespace varnell::agent {

struct TurnState;

// Turns each learning pass adds to the run's allowance.
inline constexpr std::uint32_t kLearningPassTurns = 6;

// The distill prompt and the number of stored lessons it lists.
struct DistillPrompt {
  std::string text;
  std::uint64_t storedLessons = 0;
};

// What the learning turn needs of the run and the knowledge graph.
struct LearningTurnServices {
  std::string task;                        // the run's task
  std::string label;                       // the run's own label
  std::array<std::uint8_t, 12> runId{};    // the run's identifier
  bool storeOpen = false;  // the run has a knowledge-graph client whose store is open
  // Collects the task's stored lessons and writes the "[learning turn]
  // distill" prompt from them and the learning state (tokens, grounding).
  std::function<std::expected<DistillPrompt, Error>(const learning::LearningState&)> distillPrompt;
  // Writes the "[learning turn] reconcile" prompt from the learning state.
  std::function<std::expected<std::string, Error>(const learning::LearningState&)> reconcilePrompt;
};

}  // namespace varnell::agent

namespace varnell::learning {

// Fills the lesson identity: the task token is the task when it is 1 to 200
// bytes of printable ASCII (33 to 126), else "-"; the run token is the label
// when it is 1 to 64 bytes of 0-9, A-Z, a-z, "_" and "-", else the run
// identifier as 24 lowercase hexadecimal digits; the failure flag; and no
// lesson accepted yet.
void setLessonIdentity(LearningState& state, std::string_view task, std::string_view label,
                       const std::array<std::uint8_t, 12>& runId, bool groundedOnFailure);

struct LearningDecision {
  Grounding grounding = Grounding::unchecked;
  Decision decision = Decision::none_unchecked;
};

// The grounding is the pinned check's last verdict (passed 1 ... unavailable
// 4) when a check gate is configured, at least one check ran, no file
// changed since and a verdict is held; else unchecked. The decision:
// unchecked -> none_unchecked, passed or failed -> distill with an open
// store else none_unstorable, tainted -> none_tainted, unavailable ->
// none_unavailable.
LearningDecision decideLearningTurn(bool checkGateConfigured, const gates::CheckGateState& check,
                                    bool storeOpen) noexcept;

}  // namespace varnell::learning

namespace varnell::agent {

// The learning-turn decision, after the answer was delivered. Proceeds at
// once unless learning_turn_on is set and auxiliary_run is not. Otherwise
// records the grounding and the decision in the learning state and logs
// INFO [agent] with the request id "learning turn <enforce|observe>
// grounding=<name> decision=<name>". Every decision but distill, and distill
// in observe mode, proceeds: the caller ends the run with end_turn as when
// the gate is off. Distill in enforce mode sets the lesson identity, writes
// the distill prompt (its stored-lesson count into existing_lessons), fixes
// the delivered answer in the finish tracker, starts pass 1 (mode 1, pass
// turns 0, passes + 1), raises the learning allowance by 6 (saturating) and
// appends the prompt (continuation). A failure of the prompt writer is the
// error exit with its error; allocation failure with OutOfMemory.
FinishStep runLearningTurnGate(TurnState& turn, const LearningTurnServices& services,
                               TurnResult& result);

// The end of a learning pass: the first step of a finish attempt. Proceeds
// when no pass is running (mode 0). Otherwise closes the attempt as
// commentary and emits run event 30; after a distill pass that accepted
// lessons while stored ones existed, starts the reconcile pass
// (accepted_after_distill, mode 2, pass turns 0, passes + 1, allowance + 6,
// INFO [agent] with the request id "learning turn reconcile accepted=<n>
// existing=<m>", the prompt appended as a continuation); else returns the
// mode to 0, logs INFO [agent] with the request id "learning turn done
// passes=<p> lessons=<n> refused=<r>" and ends the run with end_turn. The
// other finish steps do not run for a learning pass's reply.
FinishStep runLearningPassEnd(TurnState& turn, const LearningTurnServices& services,
                              TurnResult& result);

}  // namespace varnell::agent
