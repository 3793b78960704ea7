// Conversation compaction: hiding the older messages of a conversation behind
// a summary text while the newest ones stay as they are.
//
// Compaction never deletes messages and never edits the live conversation
// while it waits for the model: it takes a snapshot (a private deep copy plus
// what proves later that the conversation did not change), asks a model for a
// summary of the older messages, installs the result in the copy, measures
// it, and commits the copy in one step under the conversation's mutex, only
// when the conversation has not changed since the snapshot. When no model
// summary can be had, a fallback keeps the user's own earlier requests
// verbatim ("keep-recent").
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::compaction {

// The environment variables that replace the embedded summary prompt and
// summary prefix with a file's contents.
inline constexpr std::string_view kPromptFileVariable = "QUILLMARKS_COMPACT_PROMPT_FILE";
inline constexpr std::string_view kPrefixFileVariable = "QUILLMARKS_COMPACT_SUMMARY_PREFIX_FILE";

// The embedded system prompt of the summary request and the text put before
// a model summary.
extern const std::string_view kSummaryPrompt;
extern const std::string_view kSummaryPrefix;

// The start of the summary request's user text; the transcript follows.
inline constexpr std::string_view kSummaryRequestStart = "Summarize this conversation for compaction:\n\n";
// The text that stands for the hidden messages when the model gave no
// summary; the preserved requests follow it directly.
inline constexpr std::string_view kFallbackSummaryStart =
    "Earlier conversation was compacted without a model summary. Only the user's own requests "
    "survive, verbatim:";

// A private copy of a conversation and what proves later that the live one
// did not change: its generation and its messages from the cut on.
struct Snapshot {
  // Every message, deep-copied, with no hidden prefix and no summary text.
  std::unique_ptr<conversation::Conversation> copy;
  std::uint64_t generation = 0;
  std::uint64_t cut = 0;
  std::vector<conversation::Message> tail;  // the live messages cut .. count - 1
};

// The first message that stays live when the newest `keep` stay: 0 (nothing
// to hide) when there are no more than `keep` messages; count - 1 when keep
// is 0; otherwise count - keep, moved past user messages that begin with a
// tool_result, but never past count - 1.
std::size_t keepRecentCut(std::span<const conversation::Message> messages, std::uint64_t keep) noexcept;

// Takes the snapshot under the live conversation's mutex. OutOfMemory when
// a copy cannot be made.
std::expected<Snapshot, Error> takeSnapshot(const conversation::Conversation& live, std::uint64_t keep);

// Role, block count, and block by block the kind and the texts (tool_result:
// its id, content and error bit); the context-management flags are not
// compared.
bool messagesEqual(const conversation::Message& a, const conversation::Message& b) noexcept;

// Commits the copy into the live conversation when the live generation is the
// snapshot's and the live messages from the cut on equal the snapshot's tail.
// Messages equal to the live ones at the same position keep the live
// context-management flags (the message's and its tool results'); changed
// ones lose them. The copy's messages, hidden prefix and summary text (none
// when it has none) replace the live ones; the copy is left empty.
bool commitCompaction(conversation::Conversation& live, const Snapshot& snapshot,
                      conversation::Conversation& copy);

// The token estimate of a text: 0 when empty; byte length / 4 when not valid
// UTF-8; otherwise one per non-ASCII code point plus ceil(ASCII / 4).
std::uint64_t estimateTokens(std::string_view text) noexcept;
// The same estimate from the text's tally (text::tally), so that the tallies
// of parts can be added up and estimated once.
std::uint64_t estimateTokens(const text::Tally& tally) noexcept;

// The summary text plus every live message's blocks: text and thinking their
// text, tool_use its name and input, tool_result 1600 when it holds an image
// block in JSON form else its content, image 1600, reasoning_item 2048.
std::uint64_t estimateConversationTokens(const conversation::Conversation& conversation);

// Appends a text to the conversation's summary text ("\n\n" between the two).
void appendToSummary(conversation::Conversation& conversation, std::string_view text);

// ceil(before * percent / 100) without overflowing.
std::uint64_t savingsThreshold(std::uint64_t before, std::uint64_t percent) noexcept;
// True when percent is 0; false when percent is over 100, after is not below
// before, or before is 0; otherwise whether before - after reaches the
// threshold.
bool savingsReached(std::uint64_t before, std::uint64_t after, std::uint64_t percent) noexcept;

// The file named by the environment variable, read whole (at most 131072
// bytes, in 4096-byte chunks), or the embedded text when the variable is
// unset or empty, or when the file cannot be read (a WARN line says why).
std::string loadPromptOverride(std::string_view variable, std::string_view embedded);

// The prefix without its trailing spaces, tabs, CRs and LFs, "\n", then the
// summary exactly as given.
std::string prefixSummary(std::string_view prefix, std::string_view summary);

// The user's own requests among the prefix messages (not engine notes such as
// reminders and notifications), within a quarter of the prefix's estimated
// tokens and `cap`: the oldest always, then the newest that fit. Nothing when
// the budget is 63 tokens or less or no request qualifies.
std::optional<std::string> preserveUserRequests(std::span<const conversation::Message> prefix,
                                                std::uint64_t cap);

// The transcript the summary request carries: one line per message, its role
// label, ": " and its blocks (texts whole, tool calls by name, results cut to
// 500 bytes, images by media type, thinking left out).
std::string renderTranscript(std::span<const conversation::Message> messages);

// What a commit callback answers.
enum class ApplyCode : std::uint8_t { committed = 0, cancelled = 1, refused = 2, conflict = 3 };

struct SummaryOptions {
  std::uint64_t keepRecent = 0;
  std::string model;         // empty: the provider's current model
  std::string anchorSuffix;  // appended after the summary text
  // The token estimate of a conversation; estimateConversationTokens when
  // empty.
  std::function<std::uint64_t(const conversation::Conversation&)> estimator;
  // Savings required, in percent of the tokens before; 0 switches both
  // savings checks off.
  std::uint64_t minSavingsPercent = 0;
  std::uint64_t summaryReserveTokens = 0;
  // Asked once before the transcript is built; false declines.
  std::function<bool()> preCheck;
  std::uint64_t trimLimitTokens = 0;
  bool trimEnabled = false;
  // Commits the compacted copy; commitCompaction when empty.
  std::function<ApplyCode(conversation::Conversation& live, const Snapshot& snapshot,
                          conversation::Conversation& copy, std::atomic<std::uint8_t>& cancel)>
      apply;
  // Cap of the preserved-requests section; 0 preserves nothing.
  std::uint64_t verbatimBudgetTokens = 0;
};

enum class SummaryKind : std::uint8_t {
  compacted = 0,  // with a model summary
  skipped = 1,    // nothing to hide, or savings too small
  fallback = 2,   // compacted with the fallback text
  aborted = 3,    // cancelled, or declined by the pre-check
  refused = 4,    // refused by the commit callback's guard
};

struct SummaryResult {
  std::uint64_t beforeTokens = 0;
  std::uint64_t afterTokens = 0;
  std::uint64_t droppedMessages = 0;  // the hidden prefix after compaction; 0 when nothing changed
  std::uint64_t liveMessages = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  std::uint64_t summaryGrowthTokens = 0;
  std::uint64_t summaryElapsedMs = 0;
  std::uint8_t summaryStatus = 0;  // 0 success, 1 degraded (fallback text), 2 aborted
  bool summaryAttempted = false;
  SummaryKind kind = SummaryKind::skipped;
  bool trimmed = false;
  Error error = Error::None;  // OutOfMemory or ConcurrentMutation; every other field 0
};

// Compacts the conversation on the caller's thread. The summary request goes
// through the provider's stream slot with no tools. `cancel` bit 0 is set by
// other threads to stop the attempt; it is read at every step.
SummaryResult requestSummary(conversation::Conversation& conversation,
                             const provider::ProviderInterface& provider,
                             std::atomic<std::uint8_t>& cancel, const SummaryOptions& options);

}  // namespace varnell::compaction
