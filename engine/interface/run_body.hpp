// The run body: every admitted session run goes through here. It renders the
// run's system prompt from the kernel sections and the session's prompt
// profile, admits the run's input into the conversation, installs the prompt
// (a changed prompt is reported to the host as "prompt_manifest"), assembles
// the run (tools, tool round, cancellation, queued inputs, event routing),
// runs the agent once and ends the session's run on every way out: idle
// after a normal end, closed after a failure or when the host is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/base/error.hpp"
#include "engine/loop/candidate_gate.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::runtime {
class Runtime;
}
namespace varnell::session {
class Session;
}

namespace varnell::prompt {

// The agent's stop reasons: 0 end_turn, 1 max_turns, 2 aborted, 3 tool_error,
// 4 api_error, 5 tool_loop, 6 suspended, 7 backgrounded, 8 budget,
// 9 max_tokens_exhausted, 10 stalled.
struct RunOutcome {
  std::uint8_t stopReason = 0;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
};

// The run's input: texts (each its own user message), or content blocks (one
// user message).
struct PromptInput {
  std::vector<std::string> texts;
  std::vector<content::Block> blocks;
};

struct RunBodyContext {
  session::Session& session;
  runtime::Runtime& runtime;
  std::uint64_t runId = 0;
  std::uint32_t maxTurns = 0;
  std::uint32_t streamRetryBudget = 0;
  // The run's model: the session's provider behind the run's budget.
  provider::ProviderInterface model;
  // Asked before a streamed reply is committed: a run whose durable budget
  // has failed stops instead of keeping more.
  agent::CandidateGate candidateGate;
};

// Runs the run. Failures: OutOfMemory (prompt, admission or installation),
// the agent's error, CallbackFailed when the host is gone (always after a
// HostToolFatal). The session's run is over when this returns.
std::expected<RunOutcome, Error> buildSystemPromptAndRun(RunBodyContext& context, PromptInput input);

}  // namespace varnell::prompt
