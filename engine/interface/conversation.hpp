// Messages and conversations: ordered lists of content blocks with a role and
// flags. A conversation is appended to under its mutex; compaction and rewind
// replace its messages wholesale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/content.hpp"

namespace varnell::conversation {

enum class Role : std::uint8_t { user = 0, assistant = 1 };

struct Message {
  std::vector<content::Block> blocks;
  Role role = Role::user;
  bool contextManagement = false;
  bool engineInjected = false;  // added by the engine, not the user

  // A message of one text block (both flags clear).
  static Message text(Role role, std::string_view text);
};

// A request list message: request-numbered blocks that borrow the texts of
// the conversation they were built from.
struct RequestMessage {
  Role role = Role::user;
  std::vector<content::RequestBlock> blocks;
};

class Conversation {
 public:
  Conversation() = default;
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Appends under the mutex and moves the revision on.
  void append(Message message);
  // Appends a one-text-block user message with the engine-injected flag set.
  void appendEngineInjectedUser(std::string_view text);

  // Runs `reader` with the messages under the mutex (snapshots, readers on
  // other threads).
  void read(const std::function<void(const std::vector<Message>&)>& reader) const;
  // Replaces every message (compaction, rewind) and moves the revision on.
  void replaceMessages(std::vector<Message> messages, std::size_t liveStart);

  std::uint64_t revision() const;
  std::size_t size() const;
  std::size_t liveStart() const;

  // A standing assistant text is sent as an assistant message of one text
  // block when not empty.
  void setStandingAssistantText(std::string text);
  std::string standingAssistantText() const;

  // The code-execution sandbox's script context, released with the
  // conversation.
  void attachScriptContext(void* context, void (*release)(void*));
  bool hasScriptContext() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::size_t liveStart_ = 0;
  std::uint64_t revision_ = 0;
  std::string standingAssistantText_;
  void* scriptContext_ = nullptr;
  void (*releaseScriptContext_)(void*) = nullptr;
};

}  // namespace varnell::conversation
