#include "engine/prompt/compaction.hpp"

#include "engine/interface/text.hpp"

namespace varnell::compaction {

std::uint64_t estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  if (!text::isValidUtf8(text)) return text.size() / 4;
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = text::utf8SequenceLength(text.substr(i));
    if (n == 1) {
      ++ascii;
    } else {
      ++other;
    }
    i += n;
  }
  return other + (ascii + 3) / 4;
}

SummaryResult requestSummary(conversation::Conversation& conversation, const provider::ProviderInterface&,
                             const std::atomic<std::uint8_t>& cancelFlag, const Options&) {
  // The summariser does not run yet: the conversation is measured and left
  // as it is (no change), or reported cancelled when the flag is up.
  SummaryResult result;
  std::uint64_t tokens = 0;
  std::uint64_t messages = 0;
  conversation.read([&](const std::vector<conversation::Message>& list) {
    messages = list.size();
    for (const auto& message : list) {
      for (const auto& block : message.blocks) {
        if (block.kind() == content::BlockKind::text || block.kind() == content::BlockKind::thinking) {
          tokens += estimateTokens(block.text());
        } else if (block.kind() == content::BlockKind::tool_result) {
          tokens += estimateTokens(block.resultContent());
        } else if (block.kind() == content::BlockKind::tool_use) {
          tokens += estimateTokens(block.toolInput());
        }
      }
    }
  });
  result.beforeTokens = tokens;
  result.afterTokens = tokens;
  result.liveMessages = messages;
  result.outcome = (cancelFlag.load() & 1) != 0 ? 3 : 1;
  return result;
}

}  // namespace varnell::compaction
