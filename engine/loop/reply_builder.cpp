#include "engine/loop/reply_builder.hpp"

#include <utility>

namespace varnell::agent {

void ReplyBuilder::completeToolUses() {
  blocks_.reserve(blocks_.size() + pendingToolUses_.size());
  for (ToolUse& use : pendingToolUses_) {
    blocks_.push_back(content::Block::toolUse(std::move(use.id), std::move(use.name), std::move(use.input)));
  }
  pendingToolUses_.clear();
}

void ReplyBuilder::reset() noexcept {
  text_.clear();
  scratch_.clear();
  pendingTexts_.clear();
  pendingToolUses_.clear();
  blocks_.clear();
}

std::vector<content::Block> ReplyBuilder::finish() {
  pendingToolUses_.clear();
  pendingTexts_.clear();
  scratch_.clear();
  if (!text_.empty()) blocks_.push_back(content::Block::text(std::string(text_.view())));
  return std::exchange(blocks_, {});
}

}  // namespace varnell::agent
