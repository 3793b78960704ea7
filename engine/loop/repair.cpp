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

// The tool_use ids of one assistant message: borrowed views, searched in
// place while they are few and through a hash set beyond that.
class IdSet {
 public:
  void clear() {
    ids_.clear();
    hashed_.clear();
    useHash_ = false;
  }
  void insert(std::string_view id) {
    if (!useHash_ && ids_.size() == kFlatLimit) {
      hashed_.insert(ids_.begin(), ids_.end());
      ids_.clear();
      useHash_ = true;
    }
    if (useHash_) {
      hashed_.insert(id);
    } else if (std::ranges::find(ids_, id) == ids_.end()) {
      ids_.push_back(id);
    }
  }
  bool contains(std::string_view id) const {
    return useHash_ ? hashed_.contains(id) : std::ranges::find(ids_, id) != ids_.end();
  }
  // True when the id was in the set.
  bool erase(std::string_view id) {
    if (useHash_) return hashed_.erase(id) != 0;
    auto it = std::ranges::find(ids_, id);
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
  }

 private:
  static constexpr std::size_t kFlatLimit = 16;
  std::vector<std::string_view> ids_;
  std::unordered_set<std::string_view> hashed_;
  bool useHash_ = false;
};

constexpr std::size_t kMadeUp = static_cast<std::size_t>(-1);

// The list being built: its messages and, per message, the index of the
// first conversation message it holds (kMadeUp for one the repair made).
// Messages from `count` on are left from the list's previous contents and
// reused (with their block arrays) as the list grows again.
struct Building {
  std::vector<RequestMessage>& messages;
  std::vector<std::size_t>& sources;
  std::size_t count = 0;

  RequestMessage& next(Role role, std::size_t source) {
    if (count == messages.size()) messages.emplace_back();
    if (count == sources.size()) sources.push_back(source);
    sources[count] = source;
    RequestMessage& slot = messages[count++];
    slot.role = role;
    slot.blocks.clear();
    return slot;
  }
  void text(Role role, std::string_view text) { next(role, kMadeUp).blocks.push_back(textBlock(text)); }
  void finish() {
    messages.resize(count);
    sources.resize(count);
  }
  void erase(std::size_t i) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
    sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

// The last plain user message among the live messages [from, end), scanning
// backwards.
std::optional<std::size_t> lastPlainUserIn(const std::vector<Message>& messages, std::size_t from,
                                           std::size_t end) {
  for (std::size_t i = end; i > from; --i) {
    if (isPlainUserMessage(messages[i - 1])) return i - 1;
  }
  return std::nullopt;
}

// The messages [from, end) of the conversation, translated.
void appendLiveMessages(const std::vector<Message>& messages, std::size_t from,
                        const RepairOptions& options, std::optional<std::size_t> lastPlainUser,
                        Building& out) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.blocks.empty() || isWithheldInjection(message, options) || isThinkingOnly(message)) {
      continue;
    }
    bool omitImages = options.noImageInput && lastPlainUser && i < *lastPlainUser;
    RequestMessage& copy = out.next(message.role, i);
    copy.blocks.reserve(message.blocks.size());
    for (const content::Block& block : message.blocks) {
      if (omitImages && block.kind() == BlockKind::image) {
        copy.blocks.push_back(textBlock(kImageOmittedText));
      } else {
        copy.blocks.push_back(content::toRequestBlock(block));
      }
    }
  }
}

// Drops every tool result that does not answer a tool use of the assistant
// message just before it, and every second answer to the same tool use;
// from message `start` on (an assistant message, or the first).
void dropOrphanResults(Building& list, std::size_t start) {
  std::vector<RequestMessage>& messages = list.messages;
  IdSet open;
  std::size_t kept = start;
  for (std::size_t i = start; i < messages.size(); ++i) {
    RequestMessage& message = messages[i];
    if (message.role == Role::assistant) {
      open.clear();
      for (const RequestBlock& b : message.blocks) {
        if (b.kind == RequestBlockKind::tool_use) open.insert(b.a);
      }
    } else {
      std::size_t dropped = std::erase_if(message.blocks, [&open](const RequestBlock& b) {
        return b.kind == RequestBlockKind::tool_result && !open.erase(b.a);
      });
      if (dropped > 0) util::log::debug(kScope, "stripped ", dropped, " orphan tool_result block(s)");
      if (message.blocks.empty()) continue;
    }
    if (kept != i) {
      std::swap(messages[kept], message);
      list.sources[kept] = list.sources[i];
    }
    ++kept;
  }
  list.count = kept;
  list.finish();
}

// Answers every unanswered tool use with an error placeholder, in a user
// message right after the assistant message that asked; from message
// `start` on.
void stubMissingResults(Building& list, std::size_t start) {
  std::vector<RequestMessage>& messages = list.messages;
  IdSet answered;
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (messages[i].role != Role::assistant || !holds(messages[i], RequestBlockKind::tool_use)) continue;
    answered.clear();
    for (std::size_t j = i + 1; j < messages.size() && messages[j].role != Role::assistant; ++j) {
      for (const RequestBlock& b : messages[j].blocks) {
        if (b.kind == RequestBlockKind::tool_result) answered.insert(b.a);
      }
    }
    RequestMessage stubs;
    stubs.role = Role::user;
    for (const RequestBlock& b : messages[i].blocks) {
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
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(stubs));
    list.sources.insert(list.sources.begin() + static_cast<std::ptrdiff_t>(i + 1), kMadeUp);
    list.count = messages.size();
    util::log::debug(kScope, "stubbed ", count, " missing tool_result(s)");
    ++i;  // the new message is a user message; carry on after it
  }
}

// Merges same-role neighbours from message `start` on.
void mergeNeighbours(Building& list, std::size_t start) {
  std::vector<RequestMessage>& messages = list.messages;
  std::size_t i = start;
  while (i + 1 < messages.size()) {
    RequestMessage& first = messages[i];
    RequestMessage& second = messages[i + 1];
    if (!mayMerge(first, second)) {
      ++i;
      continue;
    }
    first.blocks.insert(first.blocks.end(), second.blocks.begin(), second.blocks.end());
    Role role = first.role;
    list.erase(i + 1);
    list.count = messages.size();
    util::log::debug(kScope, "merged consecutive ", roleName(role), " messages");
  }
}

}  // namespace

std::vector<RequestMessage> repair(const Conversation& conversation, const RepairOptions& options) {
  RequestList list;
  repair(conversation, options, list);
  return std::move(list.messages_);
}

void RequestList::reset() noexcept {
  built_ = false;
  kept_ = 0;
}

bool RequestList::sameOptions(const RepairOptions& options) const noexcept {
  const std::string_view leading = options.leadingText.value_or(std::string_view());
  return leading.data() == leadingText_.data() && leading.size() == leadingText_.size() &&
         options.keepAuthoring == options_.keepAuthoring &&
         options.keepProceduralSkill == options_.keepProceduralSkill &&
         options.noImageInput == options_.noImageInput;
}

void repair(const Conversation& conversation, const RepairOptions& options, RequestList& list) {
  // Until this repair is through, nothing of the list may be kept.
  const bool built = list.built_;
  list.reset();
  Building building{list.messages_, list.sources_};
  std::size_t start = 0;  // where the phases below begin: the first message not kept
  conversation.readState([&](const Conversation::State& state) {
    const std::vector<Message>& messages = state.messages;
    const std::size_t live = std::min(state.liveStart, messages.size());
    // While the conversation has only grown since the list was built, the
    // list up to its last assistant message stands: the repair of every
    // message before it depends only on messages before it. From that
    // message on it is built again.
    const bool grown = built && list.conversation_ == &conversation &&
                       list.generation_ == state.generation && list.rewrites_ == state.rewrites &&
                       messages.size() >= list.seen_;
    std::optional<std::size_t> lastPlainUser;
    if (grown) {
      lastPlainUser = lastPlainUserIn(messages, std::max(list.seen_, live), messages.size());
      if (!lastPlainUser) lastPlainUser = list.lastPlainUser_;
    } else {
      lastPlainUser = lastPlainUserIn(messages, live, messages.size());
    }
    std::optional<std::size_t> resume;
    if (grown && list.sameOptions(options) &&
        (!options.noImageInput || lastPlainUser == list.lastPlainUser_)) {
      for (std::size_t i = list.messages_.size(); i > 0; --i) {
        if (list.messages_[i - 1].role == Role::assistant && list.sources_[i - 1] != kMadeUp) {
          resume = i - 1;
          break;
        }
      }
    }
    if (resume) {
      start = *resume;
      building.count = *resume;
      appendLiveMessages(messages, list.sources_[*resume], options, lastPlainUser, building);
    } else {
      if (options.leadingText && !options.leadingText->empty()) {
        building.text(Role::user, *options.leadingText);
      }
      if (!state.standingAssistantText.empty()) {
        building.text(Role::assistant, state.standingAssistantText);
      }
      appendLiveMessages(messages, live, options, lastPlainUser, building);
    }
    list.conversation_ = &conversation;
    list.generation_ = state.generation;
    list.rewrites_ = state.rewrites;
    list.seen_ = messages.size();
    list.lastPlainUser_ = lastPlainUser;
  });
  if (options.trailingText && !options.trailingText->empty()) {
    building.text(Role::user, *options.trailingText);
  }
  building.finish();
  dropOrphanResults(building, start);
  stubMissingResults(building, start);
  mergeNeighbours(building, start);
  list.leadingText_ = options.leadingText.value_or(std::string_view());
  list.options_ = options;
  list.options_.leadingText.reset();
  list.options_.trailingText.reset();
  list.built_ = true;
  list.kept_ = start;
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
