// Messages and conversations: ordered lists of content blocks with a role and
// flags. A conversation is appended to under its mutex; compaction and rewind
// replace its messages wholesale.
//
// Request lists borrow block texts from the conversation. Those views stay
// valid while messages are only appended: a message's blocks live in its own
// heap array, which moves with the message when the message list grows, so
// no block (and no short text stored inside a block) changes its address.
// Replacing the messages (compaction, rewind) or the standing assistant text
// ends every borrow.
//
// A compacted conversation keeps every message: the leading ones up to its
// live start are hidden from the model, and the standing assistant text (the
// compaction summary) stands for them in every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/content.hpp"

namespace varnell::conversation {

enum class Role : std::uint8_t { user = 0, assistant = 1 };

struct Message {
  std::vector<content::Block> blocks;
  Role role = Role::user;
  bool contextManagement = false;
  bool engineInjected = false;  // added by the engine, not the user
  bool planned = false;  // an assistant call the loop issued from a harness plan

  // A message of one text block (both flags clear); see newTextMessage.
  static Message text(Role role, std::string_view text);
};

// Growing the message list must move messages, never copy them: a copy would
// put the blocks at new addresses and leave borrowed texts dangling. A
// non-throwing move also gives appends the strong guarantee.
static_assert(std::is_nothrow_move_constructible_v<Message>);

// A message of one text block holding a copy of `text`, with the given role
// and both flags clear. An empty text copies nothing.
Message newTextMessage(Role role, std::string_view text);

// A request list message: request-numbered blocks that borrow the texts of
// the conversation they were built from.
struct RequestMessage {
  Role role = Role::user;
  std::vector<content::RequestBlock> blocks;
};

// What the server counted for the conversation: the prompt tokens of the
// last accepted request and the message count when they were measured.
struct UsageAnchor {
  std::uint64_t tokens = 0;
  std::uint64_t messageCount = 0;
  bool present = false;
};

class Conversation {
 public:
  Conversation() = default;
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Appends. The message is built before the mutex is taken; the mutex is
  // held only to grow the list, store the message and move the revision on.
  // An allocation failure throws std::bad_alloc and leaves the conversation
  // unchanged.
  //
  // A message of one text block with the given role.
  void appendText(Role role, std::string_view text);
  // A one-text-block user message with the engine-injected flag set (system
  // reminders, notifications, continuations).
  void appendInjected(std::string_view text);
  // A message built by the caller. When the append fails the message is left
  // with the caller as it was.
  void appendMessage(Message&& message);

  // Runs `reader` with the messages under the mutex (snapshots, readers on
  // other threads).
  void read(const std::function<void(const std::vector<Message>&)>& reader) const;

  // Everything a request list is built from, as one consistent reading.
  struct State {
    const std::vector<Message>& messages;
    std::size_t liveStart;  // not clamped
    std::string_view standingAssistantText;
    std::uint64_t generation;
    // Whether the conversation holds a standing text at all: a compaction
    // summary may be present and empty.
    bool standingAssistantTextPresent;
    std::uint64_t rewrites;  // see rewrites()
  };
  // Runs `reader` with that state under the mutex.
  void readState(const std::function<void(const State&)>& reader) const;
  // Runs `editor` with the messages under the mutex; when it answers true
  // (it changed them) the revision and the rewrite count move on.
  void edit(const std::function<bool(std::vector<Message>&)>& editor);
  // Runs `marker` with the messages, the live start (not clamped) and the
  // rewrite count under the mutex to set the messages' context-management
  // flags (the messages' and their tool results'); it changes nothing else.
  // The revision moves on, the rewrite count does not.
  using FlagMarker =
      std::function<void(std::vector<Message>& messages, std::size_t liveStart, std::uint64_t rewrites)>;
  void editFlags(const FlagMarker& marker);
  // Replaces every message (compaction, rewind) and moves the revision and
  // the generation on.
  void replaceMessages(std::vector<Message> messages, std::size_t liveStart);

  // A compacted replacement: its messages, live start and summary (the new
  // standing assistant text; absent when empty and not marked present).
  struct Replacement {
    std::vector<Message> messages;
    std::size_t liveStart = 0;
    std::string summary;
    bool summaryPresent = false;
  };
  // Runs `accept` under the mutex with the current messages and generation;
  // it may adjust the replacement's messages. When it answers true the
  // replacement takes the place of the messages, live start and standing
  // text, the revision and the generation move on, the usage anchor is
  // dropped, and the answer is true. Otherwise nothing changes.
  using AcceptReplacement = std::function<bool(const std::vector<Message>& current,
                                               std::uint64_t generation, std::vector<Message>& next)>;
  bool replaceIf(const AcceptReplacement& accept, Replacement&& replacement);

  // Hides the first `count` messages (clamped to the message count); the
  // generation moves on.
  void setLiveStart(std::size_t count);

  std::uint64_t revision() const;
  // Moves on whenever the live start or the standing text changes.
  std::uint64_t generation() const;
  // Moves on whenever anything but an append may have changed what the
  // messages say: an edit, a replacement, the live start, the standing text
  // (not the context-management flags). While it stands still the
  // conversation only grows, so whatever was worked out from its first
  // messages still holds for them.
  std::uint64_t rewrites() const;
  std::size_t size() const;
  std::size_t liveStart() const;

  // A standing assistant text is sent as an assistant message of one text
  // block when not empty. Setting it (even to an empty text) makes it
  // present; clearing it makes it absent. Both move the generation on.
  void setStandingAssistantText(std::string text);
  void clearStandingAssistantText();
  std::string standingAssistantText() const;
  // Appends to the standing text: "\n\n" between the old text and the new
  // one, the new one alone when there was none; an empty text changes
  // nothing. The generation moves on.
  void appendToStandingAssistantText(std::string_view text);

  // Records `tokens` accepted prompt tokens at the current message count.
  void setUsageAnchor(std::uint64_t tokens);
  UsageAnchor usageAnchor() const;
  // Drops the anchor when a message before its message count changed.
  void invalidateUsageAnchorFrom(std::size_t changedIndex);

  // The code-execution sandbox's script context, released with the
  // conversation.
  void attachScriptContext(void* context, void (*release)(void*));
  bool hasScriptContext() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::size_t liveStart_ = 0;
  std::uint64_t revision_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t rewrites_ = 0;
  std::string standingAssistantText_;
  bool standingAssistantTextPresent_ = false;
  UsageAnchor usageAnchor_;
  void* scriptContext_ = nullptr;
  void (*releaseScriptContext_)(void*) = nullptr;
};

}  // namespace varnell::conversation
