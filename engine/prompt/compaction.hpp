// Conversation compaction: summarising older messages so a conversation fits
// its model's context window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/interface/conversation.hpp"
#include "engine/interface/error.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::compaction {

struct Options {
  std::uint32_t firstCount = 10;
  std::uint32_t secondCount = 5;
  std::function<void(std::uint32_t)> progress;
};

// Outcome codes: 0 compacted, 1 no change, 2 degraded, 3 cancelled, 4 failed.
struct SummaryResult {
  std::uint64_t beforeTokens = 0;
  std::uint64_t afterTokens = 0;
  std::uint64_t droppedMessages = 0;
  std::uint64_t liveMessages = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint8_t outcome = 1;
  Error error = Error::None;
};

// Compacts the conversation with the summariser's model.
SummaryResult requestSummary(conversation::Conversation& conversation,
                             const provider::ProviderInterface& summariser,
                             const std::atomic<std::uint8_t>& cancelFlag, const Options& options);

// The token estimate of a text: 0 when empty; byte length / 4 when not valid
// UTF-8; otherwise one per non-ASCII code point plus ceil(ASCII / 4).
std::uint64_t estimateTokens(std::string_view text);

}  // namespace varnell::compaction
