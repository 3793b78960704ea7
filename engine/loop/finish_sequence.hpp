// The finish sequence: what a reply without tool calls goes through before
// it becomes the run's answer. The gates run in a fixed order; the first
// one that sends the model back to work (its notice appended, the run
// continued) or ends the run stops the sequence for this attempt. With every
// gate off the answer is delivered and the run ends end_turn.
#pragma once

#include <functional>

#include "engine/loop/output_continuation.hpp"
#include "engine/loop/turn.hpp"

namespace varnell::agent {

// In this order: the end of a learning pass; the output-limit budget, the
// required-first repair and the output-limit continuation; the lexical
// final-answer rejection; the verification, ledger and task-obligation
// nudges; the background-job wait; test integrity, the pinned host check
// with the isolated verifier and the Stop hooks (skipped by the verifier's
// own auxiliary runs; an abort seen after them ends the run aborted, or
// budget for cause 7); answer delivery; the learning turn; end_turn.
void runFinishSequence(TurnState& turn, const FinishHooks& hooks, TurnResult& result);

}  // namespace varnell::agent
