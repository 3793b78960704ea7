#include "engine/loop/repair.hpp"

#include "engine/providers/request_body.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/base/content.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/providers/request_body.hpp"

namespace varnell::conversation {

namespace {

using content::BlockKind;
using content::RequestBlock;
using content::RequestBlockKind;

constexpr std::string_view kScope = "repair";
constexpr std::string_view kAuthoringPrefix = "<ruvudorev-authoring>";
constexpr std::string_view kProceduralSkillPrefix = "<procedural-skill>\n";

RequestBlock textBlock(std::string_view text) {
  RequestBlock block;
  block.kind = RequestBlockKind::text;
  block.a = text;
  return block;
}

RequestMessage textMessage(Role role, std::string_view text) {
  RequestMessage message;
  message.role = role;
  message.blocks.push_back(textBlock(text));
  return message;
}

std::string_view roleName(Role role) { return role == Role::user ? "user" : "assistant"; }

// A user-typed message of text and images only: where the current request's
// own images sit.
bool isPlainUserMessage(const Message& message) {
  if (message.role != Role::user || message.engineInjected || message.blocks.empty()) return false;
  return std::ranges::all_of(message.blocks, [](const content::Block& b) {
    return b.kind() == BlockKind::text || b.kind() == BlockKind::image;
  });
}

// Engine-injected authoring and procedural-skill texts go only to runs that
// keep them.
bool isWithheldInjection(const Message& message, const RepairOptions& options) {
  if (!message.engineInjected || message.blocks.size() != 1) return false;
  const content::Block& only = message.blocks.front();
  if (only.kind() != BlockKind::text) return false;
  std::string_view text = only.text();
  return (!options.keepAuthoring && text.starts_with(kAuthoringPrefix)) ||
         (!options.keepProceduralSkill && text.starts_with(kProceduralSkillPrefix));
}

bool isThinkingOnly(const Message& message) {
  return std::ranges::all_of(message.blocks, [](const content::Block& b) {
    return b.kind() == BlockKind::thinking || b.kind() == BlockKind::reasoning_item;
  });
}

bool holds(const RequestMessage& message, RequestBlockKind kind) {
  return std::ranges::any_of(message.blocks, [kind](const RequestBlock& b) { return b.kind == kind; });
}

bool holdsTextOrImage(const RequestMessage& message) {
  return holds(message, RequestBlockKind::text) || holds(message, RequestBlockKind::image);
}

// Tool results travel in messages of their own kind: a message with a tool
// result is never merged with one holding text or an image.
bool mayMerge(const RequestMessage& first, const RequestMessage& second) {
  if (first.role != second.role) return false;
  bool results = holds(first, RequestBlockKind::tool_result) || holds(second, RequestBlockKind::tool_result);
  return !(results && (holdsTextOrImage(first) || holdsTextOrImage(second)));
}

void appendLiveMessages(const Conversation::State& state, const RepairOptions& options,
                        std::vector<RequestMessage>& out) {
  const std::vector<Message>& messages = state.messages;
  std::size_t live = std::min(state.liveStart, messages.size());

  std::optional<std::size_t> lastPlainUser;
  for (std::size_t i = messages.size(); i > live; --i) {
    if (isPlainUserMessage(messages[i - 1])) {
      lastPlainUser = i - 1;
      break;
    }
  }

  for (std::size_t i = live; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.blocks.empty() || isWithheldInjection(message, options) || isThinkingOnly(message)) {
      continue;
    }
    bool omitImages = options.noImageInput && lastPlainUser && i < *lastPlainUser;
    RequestMessage copy;
    copy.role = message.role;
    copy.blocks.reserve(message.blocks.size());
    for (const content::Block& block : message.blocks) {
      if (omitImages && block.kind() == BlockKind::image) {
        copy.blocks.push_back(textBlock(kImageOmittedText));
      } else {
        copy.blocks.push_back(content::toRequestBlock(block));
      }
    }
    out.push_back(std::move(copy));
  }
}

// Drops every tool result that does not answer a tool use of the assistant
// message just before it, and every second answer to the same tool use.
void dropOrphanResults(std::vector<RequestMessage>& list) {
  std::unordered_set<std::string_view> open;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    RequestMessage& message = list[i];
    if (message.role == Role::assistant) {
      open.clear();
      for (const RequestBlock& b : message.blocks) {
        if (b.kind == RequestBlockKind::tool_use) open.insert(b.a);
      }
    } else {
      std::size_t dropped = std::erase_if(message.blocks, [&open](const RequestBlock& b) {
        return b.kind == RequestBlockKind::tool_result && open.erase(b.a) == 0;
      });
      if (dropped > 0) util::log::debug(kScope, "stripped ", dropped, " orphan tool_result block(s)");
      if (message.blocks.empty()) continue;
    }
    if (kept != i) list[kept] = std::move(message);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Answers every unanswered tool use with an error placeholder, in a user
// message right after the assistant message that asked.
void stubMissingResults(std::vector<RequestMessage>& list) {
  std::unordered_set<std::string_view> answered;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].role != Role::assistant || !holds(list[i], RequestBlockKind::tool_use)) continue;
    answered.clear();
    for (std::size_t j = i + 1; j < list.size() && list[j].role != Role::assistant; ++j) {
      for (const RequestBlock& b : list[j].blocks) {
        if (b.kind == RequestBlockKind::tool_result) answered.insert(b.a);
      }
    }
    RequestMessage stubs;
    stubs.role = Role::user;
    for (const RequestBlock& b : list[i].blocks) {
      if (b.kind != RequestBlockKind::tool_use || answered.contains(b.a)) continue;
      RequestBlock result;
      result.kind = RequestBlockKind::tool_result;
      result.a = b.a;
      result.b = kMissingToolResultText;
      result.isError = true;
      stubs.blocks.push_back(result);
    }
    if (stubs.blocks.empty()) continue;
    std::size_t count = stubs.blocks.size();
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(stubs));
    util::log::debug(kScope, "stubbed ", count, " missing tool_result(s)");
    ++i;  // the new message is a user message; carry on after it
  }
}

void mergeNeighbours(std::vector<RequestMessage>& list) {
  std::size_t i = 0;
  while (i + 1 < list.size()) {
    RequestMessage& first = list[i];
    RequestMessage& second = list[i + 1];
    if (!mayMerge(first, second)) {
      ++i;
      continue;
    }
    first.blocks.insert(first.blocks.end(), second.blocks.begin(), second.blocks.end());
    Role role = first.role;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 1));
    util::log::debug(kScope, "merged consecutive ", roleName(role), " messages");
  }
}

}  // namespace

std::vector<RequestMessage> repair(const Conversation& conversation, const RepairOptions& options) {
  std::vector<RequestMessage> list;
  conversation.readState([&](const Conversation::State& state) {
    if (options.leadingText && !options.leadingText->empty()) {
      list.push_back(textMessage(Role::user, *options.leadingText));
    }
    if (!state.standingAssistantText.empty()) {
      list.push_back(textMessage(Role::assistant, state.standingAssistantText));
    }
    appendLiveMessages(state, options, list);
  });
  if (options.trailingText && !options.trailingText->empty()) {
    list.push_back(textMessage(Role::user, *options.trailingText));
  }
  dropOrphanResults(list);
  stubMissingResults(list);
  mergeNeighbours(list);
  return list;
}

StrippedImages stripImages(std::span<const RequestMessage> messages) {
  auto isImageResult = [](const RequestBlock& b) {
    return b.kind == RequestBlockKind::tool_result && content::parseImageBlock(b.b).has_value();
  };
  StrippedImages out;
  for (const RequestMessage& message : messages) {
    for (const RequestBlock& b : message.blocks) {
      if (b.kind == RequestBlockKind::image || isImageResult(b)) ++out.count;
    }
  }
  if (out.count == 0) return out;
  out.present = true;
  out.messages.reserve(messages.size());
  for (const RequestMessage& message : messages) {
    RequestMessage copy;
    copy.role = message.role;
    copy.blocks.reserve(message.blocks.size());
    for (const RequestBlock& b : message.blocks) {
      if (b.kind == RequestBlockKind::image) {
        copy.blocks.push_back(textBlock(kImagePlaceholderText));
      } else if (isImageResult(b)) {
        RequestBlock result;
        result.kind = RequestBlockKind::tool_result;
        result.a = b.a;
        result.b = kImageToolResultPlaceholderText;
        result.isError = b.isError;
        copy.blocks.push_back(result);
      } else {
        copy.blocks.push_back(b);
      }
    }
    out.messages.push_back(std::move(copy));
  }
  return out;
}

EstimateBody buildRequestBody(const provider::ProviderInterface& provider,
                              std::span<const RequestMessage> messages, std::string_view system,
                              std::span<const tools::ToolDefinition> tools,
                              std::optional<std::string_view> modelName) {
  StrippedImages stripped = stripImages(messages);
  EstimateBody out;
  out.imageTokens = static_cast<std::uint64_t>(stripped.count) * kImageTokenAllowance;

  provider::ModelRequest request;
  if (modelName) {
    request.model = std::string(*modelName);
    if (provider.maxOutputTokensFor != nullptr) {
      request.maxTokens = provider.maxOutputTokensFor(provider.client, *modelName);
    } else if (provider.maxOutputTokens != nullptr) {
      request.maxTokens = provider.maxOutputTokens(provider.client);
    }
  } else {
    if (provider.modelName != nullptr) request.model = provider.modelName(provider.client);
    if (provider.maxOutputTokens != nullptr) request.maxTokens = provider.maxOutputTokens(provider.client);
  }
  if (provider.reasoningEffort != nullptr) request.effort = provider.reasoningEffort(provider.client);
  request.messages = stripped.present ? provider::Messages(stripped.messages) : provider::Messages(messages);
  request.system = system;
  request.tools = tools;
  request.stream = true;
  request.cacheControl = provider::defaultCacheControl();
  // The side list of omitted images is not needed for an estimate.
  anthropic::BodyReport report;
  auto body = anthropic::writeRequestBody(
      request, dialect::select(dialect::Protocol::messagesApi, std::nullopt, request.model), report);
  // With every image replaced by text the Messages-API writer has nothing
  // it could refuse.
  if (!body) panic("estimate body: the request body writer failed without images");
  out.body = std::move(*body);
  return out;
}

}  // namespace varnell::conversation
