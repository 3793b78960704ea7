// Change reminders for deferred MCP tools and skills. The model learns which
// deferred MCP tools and which skills exist from the run's system prompt and
// from the reminders earlier turns appended to the conversation. When the
// host's per-turn refresh changes either set, one system reminder per kind
// tells the model the difference. Nothing is kept between turns: what the
// model believes is worked out again every turn, so each change is told once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/tools/tool_definition.hpp"

namespace varnell::conversation {
class Conversation;
}
namespace varnell::skills {
struct Catalog;
}

namespace varnell::agent {

// An insertion-ordered set of borrowed names with exact byte comparison.
// Removing a name moves the last name into its place.
class KnownToolSet {
 public:
  bool contains(std::string_view name) const;
  // False when the name is already there.
  bool insert(std::string_view name);
  // False when the name is not there.
  bool remove(std::string_view name);
  void removeAt(std::size_t index);

  std::span<const std::string_view> names() const noexcept { return names_; }
  std::size_t size() const noexcept { return names_.size(); }
  bool empty() const noexcept { return names_.empty(); }

 private:
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// What the host's per-turn tools refresh hands back.
struct ToolsRefreshResult {
  // A replacement run tool list; none keeps the current list.
  std::optional<std::vector<tools::ToolDefinition>> tools;
  // A replacement tool-execution binding pair; a first word of 0 keeps it.
  std::array<std::uintptr_t, 2> binding{};
  // The MCP servers the host names this turn, in its order.
  std::vector<std::string> mcpServers;
  // A replacement skills catalog; none keeps the current one.
  std::shared_ptr<const skills::Catalog> skillsCatalog;
  // Skills whose SKILL.md changed.
  std::vector<std::string> changedSkills;
};

// Appends to the conversation (as engine-injected user messages) the MCP
// reminder, then the skills reminder, each only when it has something to
// say. `usableTools` is the turn's list after the execution-policy filter
// (deferred tools included); `catalog` is the run's skills catalog after the
// refresh, or null. The MCP reminder needs a tool named "ToolSearch" in the
// usable list, the skills reminder a catalog and a tool named "Skill". An
// allocation failure throws std::bad_alloc; a reminder is appended whole or
// not at all.
void appendChangeReminders(conversation::Conversation& conversation,
                           std::span<const tools::ToolDefinition> usableTools,
                           std::string_view systemPrompt, const ToolsRefreshResult& refreshResult,
                           const skills::Catalog* catalog);

}  // namespace varnell::agent
