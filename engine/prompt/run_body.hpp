// The run body: builds the run's system prompt, installs it and the input in
// the conversation, runs the agent and ends the run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/interface/content.hpp"
#include "engine/interface/conversation.hpp"
#include "engine/interface/error.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::prompt {

// The agent's stop reasons: 0 end_turn, 1 max_turns, 2 aborted, 3 tool_error,
// 4 api_error, 5 tool_loop, 6 suspended, 7 backgrounded, 8 budget,
// 9 max_tokens_exhausted, 10 stalled.
struct RunOutcome {
  std::uint8_t stopReason = 0;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
};

// The run's input: texts, or content blocks.
struct PromptInput {
  std::vector<std::string> texts;
  std::vector<content::Block> blocks;
};

struct RunBodyContext {
  conversation::Conversation& conversation;
  std::uint64_t runId = 0;
  std::uint32_t maxTurns = 0;
  std::uint32_t streamRetryBudget = 0;
  provider::ProviderInterface model;
};

std::expected<RunOutcome, Error> buildSystemPromptAndRun(RunBodyContext& context, PromptInput input);

}  // namespace varnell::prompt
