#include "engine/prompt/run_body.hpp"

namespace varnell::prompt {

std::expected<RunOutcome, Error> buildSystemPromptAndRun(RunBodyContext& context, PromptInput input) {
  // The input becomes the run's user message. The agent's turns are not run
  // here yet: the run ends at once with end_turn.
  conversation::Message message;
  message.role = conversation::Role::user;
  for (std::string& text : input.texts) message.blocks.push_back(content::Block::text(std::move(text)));
  for (content::Block& block : input.blocks) message.blocks.push_back(std::move(block));
  if (!message.blocks.empty()) context.conversation.appendMessage(std::move(message));
  return RunOutcome{};
}

}  // namespace varnell::prompt
