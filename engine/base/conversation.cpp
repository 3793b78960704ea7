#include "engine/base/conversation.hpp"

#include <algorithm>

namespace varnell::conversation {

Message newTextMessage(Role role, std::string_view text) {
  Message m;
  m.blocks.push_back(content::Block::text(std::string(text)));
  m.role = role;
  return m;
}

Message Message::text(Role role, std::string_view text) { return newTextMessage(role, text); }

Conversation::~Conversation() {
  // The script context goes first: it may still refer to the conversation.
  if (scriptContext_ != nullptr && releaseScriptContext_ != nullptr) releaseScriptContext_(scriptContext_);
}

void Conversation::appendText(Role role, std::string_view text) {
  appendMessage(newTextMessage(role, text));
}

void Conversation::appendInjected(std::string_view text) {
  Message m = newTextMessage(Role::user, text);
  m.engineInjected = true;
  appendMessage(std::move(m));
}

void Conversation::appendMessage(Message&& message) {
  std::lock_guard lock(mutex_);
  // push_back either stores the message or throws before touching it (the
  // new storage is allocated before anything moves); the revision moves on
  // only once the message is in.
  messages_.push_back(std::move(message));
  ++revision_;
}

void Conversation::read(const std::function<void(const std::vector<Message>&)>& reader) const {
  std::lock_guard lock(mutex_);
  reader(messages_);
}

void Conversation::readState(const std::function<void(const State&)>& reader) const {
  std::lock_guard lock(mutex_);
  reader(State{messages_, liveStart_, standingAssistantText_, generation_, standingAssistantTextPresent_, rewrites_});
}

void Conversation::edit(const std::function<bool(std::vector<Message>&)>& editor) {
  std::lock_guard lock(mutex_);
  if (editor(messages_)) {
    ++revision_;
    ++rewrites_;
  }
}

void Conversation::editFlags(const FlagMarker& marker) {
  std::lock_guard lock(mutex_);
  marker(messages_, liveStart_, rewrites_);
  ++revision_;
}

void Conversation::replaceMessages(std::vector<Message> messages, std::size_t liveStart) {
  std::lock_guard lock(mutex_);
  messages_ = std::move(messages);
  liveStart_ = liveStart;
  ++revision_;
  ++generation_;
  ++rewrites_;
}

bool Conversation::replaceIf(const AcceptReplacement& accept, Replacement&& replacement) {
  std::lock_guard lock(mutex_);
  if (!accept(messages_, generation_, replacement.messages)) return false;
  messages_ = std::move(replacement.messages);
  liveStart_ = replacement.liveStart;
  standingAssistantTextPresent_ = replacement.summaryPresent || !replacement.summary.empty();
  standingAssistantText_ = std::move(replacement.summary);
  ++revision_;
  ++generation_;
  ++rewrites_;
  usageAnchor_ = UsageAnchor{};
  return true;
}

void Conversation::setLiveStart(std::size_t count) {
  std::lock_guard lock(mutex_);
  liveStart_ = std::min(count, messages_.size());
  ++generation_;
  ++rewrites_;
}

std::uint64_t Conversation::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t Conversation::rewrites() const {
  std::lock_guard lock(mutex_);
  return rewrites_;
}

std::uint64_t Conversation::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::size_t Conversation::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::size_t Conversation::liveStart() const {
  std::lock_guard lock(mutex_);
  return liveStart_;
}

void Conversation::setStandingAssistantText(std::string text) {
  std::lock_guard lock(mutex_);
  standingAssistantText_ = std::move(text);
  standingAssistantTextPresent_ = true;
  ++generation_;
  ++rewrites_;
}

void Conversation::clearStandingAssistantText() {
  std::lock_guard lock(mutex_);
  standingAssistantText_.clear();
  standingAssistantTextPresent_ = false;
  ++generation_;
  ++rewrites_;
}

void Conversation::appendToStandingAssistantText(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  std::string next;
  if (standingAssistantText_.empty()) {
    next.assign(text);
  } else {
    next.reserve(standingAssistantText_.size() + 2 + text.size());
    next.append(standingAssistantText_).append("\n\n").append(text);
  }
  standingAssistantText_ = std::move(next);
  standingAssistantTextPresent_ = true;
  ++generation_;
  ++rewrites_;
}

void Conversation::setUsageAnchor(std::uint64_t tokens) {
  std::lock_guard lock(mutex_);
  usageAnchor_ = UsageAnchor{tokens, messages_.size(), true};
}

UsageAnchor Conversation::usageAnchor() const {
  std::lock_guard lock(mutex_);
  return usageAnchor_;
}

void Conversation::invalidateUsageAnchorFrom(std::size_t changedIndex) {
  std::lock_guard lock(mutex_);
  if (usageAnchor_.present && changedIndex < usageAnchor_.messageCount) usageAnchor_ = UsageAnchor{};
}

std::string Conversation::standingAssistantText() const {
  std::lock_guard lock(mutex_);
  return standingAssistantText_;
}

void Conversation::attachScriptContext(void* context, void (*release)(void*)) {
  std::lock_guard lock(mutex_);
  if (scriptContext_ != nullptr && releaseScriptContext_ != nullptr) releaseScriptContext_(scriptContext_);
  scriptContext_ = context;
  releaseScriptContext_ = release;
}

bool Conversation::hasScriptContext() const {
  std::lock_guard lock(mutex_);
  return scriptContext_ != nullptr;
}

}  // namespace varnell::conversation
