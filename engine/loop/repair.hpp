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
inline constexpr std::string_view kImagePlaceholderText = "[image]";
inline constexpr std::string_view kImageToolResultPlaceholderText = "[image tool result]";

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
