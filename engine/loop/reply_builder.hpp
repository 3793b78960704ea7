// The model reply of one turn as it streams in: the assistant text, the
// thinking text, the reasoning items and the tool calls received so far, and
// the reply's content blocks once they are assembled. One per turn, owned by
// the turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/base/text.hpp"

namespace varnell::agent {

class ReplyBuilder {
 public:
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;  // the arguments as JSON object text
  };

  // Allocation failure throws std::bad_alloc and leaves the text as it was.
  void appendText(std::string_view delta) { text_.appendSlice(delta); }
  void appendThinking(std::string_view delta) { scratch_.appendSlice(delta); }
  void addReasoningItem(std::string bytes) { pendingTexts_.push_back(std::move(bytes)); }
  void addToolUse(ToolUse use) { pendingToolUses_.push_back(std::move(use)); }
  // Appends a block to the reply's content blocks.
  void addBlock(content::Block block) { blocks_.push_back(std::move(block)); }
  // Moves every pending tool use, in order, to the content blocks as a
  // tool_use block; the pending list is left empty.
  void completeToolUses();

  std::string_view text() const noexcept { return text_.view(); }
  std::string_view thinking() const noexcept { return scratch_.view(); }
  const std::vector<std::string>& reasoningItems() const noexcept { return pendingTexts_; }
  const std::vector<ToolUse>& toolUses() const noexcept { return pendingToolUses_; }
  const std::vector<content::Block>& blocks() const noexcept { return blocks_; }

  // Empties everything (a failed stream is retried with an empty builder).
  void reset() noexcept;

  // Ends the reply: drops the pending tool uses, the reasoning items and the
  // thinking text, appends the assistant text (when there is any) as a last
  // text block, and hands the content blocks over. An empty result means
  // there is nothing to append to the conversation.
  std::vector<content::Block> finish();

 private:
  text::Buffer text_;                      // assistant text not yet in a block
  text::Buffer scratch_;                   // thinking text
  std::vector<std::string> pendingTexts_;  // reasoning items
  std::vector<ToolUse> pendingToolUses_;
  std::vector<content::Block> blocks_;  // the reply's content blocks
};

}  // namespace varnell::agent
