// The request message list of one model request, built fresh from the live
// part of a conversation: blocks in the request numbering, engine-only
// messages left out, every tool use answered exactly once, no answer without
// a question, same-role neighbours merged, and no image sent to a model that
// cannot read images. The conversation itself is never changed.
//
// The list borrows the conversation's texts (and the leading and trailing
// texts it is given); it must be used while the conversation only grows and
// those texts live. Texts the repair puts in are static constants.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::conversation {

inline constexpr std::string_view kMissingToolResultText =
    "[tool_use had no result — omitted to keep the conversation valid]";
inline constexpr std::string_view kImageOmittedText =
    "[an image from an earlier message was omitted: this model does not support image input]";
using content::kImagePlaceholderText;
using content::kImageToolResultPlaceholderText;

// Tokens counted for each image the estimate body replaced.
inline constexpr std::size_t kImageTokenAllowance = 1600;

struct RepairOptions {
  // Sent as a user message before the conversation; empty counts as none.
  std::optional<std::string_view> leadingText;
  // Sent as a user message after the conversation; empty counts as none.
  std::optional<std::string_view> trailingText;
  // Keep engine-injected "<ruvudorev-authoring>" messages.
  bool keepAuthoring = false;
  // Keep engine-injected "<procedural-skill>\n" messages.
  bool keepProceduralSkill = false;
  // The model takes no image input: images before the last plain user
  // message are replaced by kImageOmittedText.
  bool noImageInput = false;
};

// Builds the request list from the conversation's live messages (read under
// its mutex), the leading text, the standing assistant text and the trailing
// text. Allocation failure throws std::bad_alloc.
std::vector<RequestMessage> repair(const Conversation& conversation, const RepairOptions& options);

class RequestList;
// The same list built in a list kept from one request to the next. When the
// conversation has only grown since the list was built (no rewrite, the
// same options, and, for a model without image input, the same last plain
// user message), the list up to its last assistant message stands as it is
// and only the rest is built again, so a repair costs what the conversation
// added, not its length; otherwise the whole list is built, reusing its
// storage. Allocation failure throws std::bad_alloc and leaves the list to
// be built whole next time.
void repair(const Conversation& conversation, const RepairOptions& options, RequestList& list);

// A request list kept by its caller across requests (see repair above).
class RequestList {
 public:
  // The list of the latest repair; its messages borrow the conversation's
  // texts as repair's result does.
  const std::vector<RequestMessage>& messages() const noexcept { return messages_; }
  // How many leading messages the latest repair kept as they were: the same
  // messages, borrowing the same texts, as in the list before it.
  std::size_t kept() const noexcept { return kept_; }
  // The next repair builds the whole list.
  void reset() noexcept;

 private:
  friend void repair(const Conversation&, const RepairOptions&, RequestList&);
  friend std::vector<RequestMessage> repair(const Conversation&, const RepairOptions&);
  bool sameOptions(const RepairOptions& options) const noexcept;

  std::vector<RequestMessage> messages_;
  // Per message: the conversation index of the first message it holds, or
  // the largest size_t for one the repair made (leading, standing and trailing texts,
  // placeholders for missing results, and merges that begin with one).
  std::vector<std::size_t> sources_;
  // What the list was built from.
  const Conversation* conversation_ = nullptr;
  std::uint64_t generation_ = 0;
  std::uint64_t rewrites_ = 0;
  std::size_t seen_ = 0;  // the conversation's messages
  std::optional<std::size_t> lastPlainUser_;
  std::string_view leadingText_;
  RepairOptions options_;  // without the texts
  bool built_ = false;
  std::size_t kept_ = 0;
};

struct StrippedImages {
  std::vector<RequestMessage> messages;  // empty unless `present`
  bool present = false;
  std::size_t count = 0;
};

// For the size estimate: a copy of the list in which every image block is the
// text "[image]" and every tool result holding an image (parseImageBlock) has
// the content "[image tool result]". Without any image nothing is copied.
StrippedImages stripImages(std::span<const RequestMessage> messages);

struct EstimateBody {
  std::string body;
  std::uint64_t imageTokens = 0;  // replaced images x 1600
};

// The Messages-API body of the coming request with every image replaced by a
// placeholder, for the request's size estimate. The model is `modelName` when
// given (its output limit from maxOutputTokensFor when the provider has it),
// otherwise the provider's current model and maxOutputTokens.
EstimateBody buildRequestBody(const provider::ProviderInterface& provider,
                              std::span<const RequestMessage> messages, std::string_view system,
                              std::span<const tools::ToolDefinition> tools,
                              std::optional<std::string_view> modelName);

}  // namespace varnell::conversation
