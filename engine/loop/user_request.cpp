#include "engine/loop/user_request.hpp"

#include <array>

namespace varnell::agent {

namespace {

bool isWordByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool matchesAt(std::string_view text, std::size_t at, std::string_view phrase) noexcept {
  if (at + phrase.size() > text.size()) return false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (lower(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(phrase[i])) {
      return false;
    }
  }
  if (at > 0 && isWordByte(static_cast<unsigned char>(text[at - 1]))) return false;
  const std::size_t end = at + phrase.size();
  return end >= text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
}

constexpr std::array<std::string_view, 8> kEnglishPhrases = {
    "how many", "number of", "count of", "count the",
    "list all", "list every", "all matching", "every matching"};

constexpr std::array<std::string_view, 8> kChinesePhrases = {
    "多少", "几次", "几个", "几条", "几项", "列出所有", "列出全部", "全部列出"};

}  // namespace

std::optional<std::string_view> userRequestText(const conversation::Message& message) {
  if (message.role != conversation::Role::user || message.engineInjected) return std::nullopt;
  for (const content::Block& block : message.blocks) {
    if (block.kind() != content::BlockKind::text) continue;
    const std::string_view text = block.text();
    if (text.empty() || text.starts_with("[progress update]") ||
        text.starts_with("[delivery cadence]") || text.starts_with("[test integrity]")) {
      continue;
    }
    return text;
  }
  return std::nullopt;
}

std::string latestUserRequest(const conversation::Conversation& conversation) {
  std::string found;
  conversation.read([&found](const std::vector<conversation::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (auto text = userRequestText(*it)) {
        found.assign(*text);
        return;
      }
    }
  });
  return found;
}

bool mentionsEnumeration(std::string_view text) noexcept {
  for (std::string_view phrase : kEnglishPhrases) {
    for (std::size_t at = 0; at + phrase.size() <= text.size(); ++at) {
      if (matchesAt(text, at, phrase)) return true;
    }
  }
  for (std::string_view phrase : kChinesePhrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace varnell::agent

namespace varnell::agent {

bool injectedSinceLatestRequest(const conversation::Conversation& conversation,
                                std::string_view prefix) {
  bool found = false;
  conversation.read([&](const std::vector<conversation::Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != conversation::Role::user || it->blocks.empty()) continue;
      if (it->engineInjected) {
        for (const content::Block& block : it->blocks) {
          if (block.kind() == content::BlockKind::text && block.text().starts_with(prefix)) {
            found = true;
            return;
          }
        }
        continue;
      }
      bool hostRequest = true;
      for (const content::Block& block : it->blocks) {
        if (block.kind() != content::BlockKind::text && block.kind() != content::BlockKind::image) {
          hostRequest = false;
          break;
        }
      }
      if (hostRequest) return;
    }
  });
  return found;
}

}  // namespace varnell::agent
