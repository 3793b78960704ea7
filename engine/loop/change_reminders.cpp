#include "engine/loop/change_reminders.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/base/content.hpp"
#include "engine/base/conversation.hpp"
#include "engine/base/panic.hpp"
#include "engine/prompt/sections.hpp"
#include "engine/skills/catalog.hpp"

namespace varnell::agent {

bool KnownToolSet::contains(std::string_view name) const { return index_.contains(name); }

bool KnownToolSet::insert(std::string_view name) {
  if (index_.contains(name)) return false;
  names_.push_back(name);
  try {
    index_.emplace(name, names_.size() - 1);
  } catch (...) {
    names_.pop_back();
    throw;
  }
  return true;
}

bool KnownToolSet::remove(std::string_view name) {
  const auto it = index_.find(name);
  if (it == index_.end()) return false;
  removeAt(it->second);
  return true;
}

void KnownToolSet::removeAt(std::size_t index) {
  if (index >= names_.size()) varnell::panic("KnownToolSet: index out of range");
  index_.erase(names_[index]);
  if (index + 1 != names_.size()) {
    names_[index] = names_.back();
    index_[names_[index]] = index;  // the entry exists, so this cannot allocate
  }
  names_.pop_back();
}

namespace {

constexpr std::string_view kMcpOpening =
    "<system-reminder>\nMCP tools changed during this session.\n";
constexpr std::string_view kMcpAddedHeader =
    "The following deferred tools are now available via ToolSearch (load one with "
    "`select:<name>`):";
constexpr std::string_view kMcpRemovedHeader =
    "The following deferred tools are no longer available (their MCP server was removed from the "
    "configuration, disconnected, or now offers other tools):";
constexpr std::string_view kMcpServersHeader = "MCP servers:";
constexpr std::string_view kSkillsOpening =
    "<system-reminder>\nSkills changed during this session.\n";
constexpr std::string_view kSkillsAddedHeader =
    "The following skills are now available for use with the Skill tool:";
constexpr std::string_view kSkillsRemovedHeader =
    "The following skills are no longer available; the Skill tool refuses them:";
constexpr std::string_view kSkillsChangedHeader =
    "Skills whose SKILL.md changed (the Skill tool uses the new one):";
constexpr std::string_view kClosing = "</system-reminder>";
constexpr std::string_view kDeferredMarker =
    "# Deferred tools\nThe tools below are available but are not in your tools list. To use one, "
    "first call ToolSearch with `select:<name>` (or keywords) to fetch its schema, then call it "
    "through CallTool with its exact name and its arguments.\n\n";
constexpr std::string_view kSkillsMarker = "# Available skills\n";

// Calls visit(line) for each line of the text (split at line feeds) until it
// answers false.
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
  for (;;) {
    const std::size_t end = text.find('\n');
    if (!visit(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The name of a "- " line: the text after "- " up to the first space; none
// for other lines and for an empty name.
std::optional<std::string_view> lineName(std::string_view line) {
  if (!line.starts_with("- ")) return std::nullopt;
  std::string_view rest = line.substr(2);
  rest = rest.substr(0, rest.find(' '));
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool hasToolNamed(std::span<const tools::ToolDefinition> tools, std::string_view name) {
  return std::ranges::any_of(tools, [&](const tools::ToolDefinition& t) { return t.name == name; });
}

// The texts (after the opening) of the engine-injected user text blocks in the
// live part of the conversation that begin with `opening`, oldest first.
// Copied out so that nothing is read from the conversation after its mutex
// is released.
std::vector<std::string> earlierReminders(const conversation::Conversation& conversation,
                                          std::string_view opening) {
  std::vector<std::string> texts;
  conversation.readState([&](const conversation::Conversation::State& state) {
    const std::size_t start = std::min(state.liveStart, state.messages.size());
    for (std::size_t i = start; i < state.messages.size(); ++i) {
      const conversation::Message& message = state.messages[i];
      if (message.role != conversation::Role::user || message.blocks.empty() ||
          !message.engineInjected) {
        continue;
      }
      for (const content::Block& block : message.blocks) {
        if ((static_cast<unsigned>(block.kind()) & 7u) >= 6u) {
          varnell::panic("change reminders: content block of an unknown kind");
        }
        if (block.kind() != content::BlockKind::text) continue;
        const std::string_view text = block.text();
        if (text.starts_with(opening)) texts.emplace_back(text.substr(opening.size()));
      }
    }
  });
  return texts;
}

struct ReminderHeaders {
  std::string_view added;
  std::string_view removed;
  std::string_view ignored;
};

// Replays earlier reminders onto the known set: lines under the added header
// add their names, lines under the removed header remove them.
void applyEarlierReminders(KnownToolSet& known, std::span<const std::string> reminders,
                           const ReminderHeaders& headers) {
  enum class Mode { none, add, remove, ignore };
  for (const std::string& text : reminders) {
    Mode mode = Mode::none;
    forEachLine(text, [&](std::string_view line) {
      if (line == headers.added) {
        mode = Mode::add;
      } else if (line == headers.removed) {
        mode = Mode::remove;
      } else if (line == headers.ignored) {
        mode = Mode::ignore;
      } else if (line.size() >= 2) {
        if (const auto name = lineName(line)) {
          if (mode == Mode::add) known.insert(*name);
          if (mode == Mode::remove) known.remove(*name);
        }
      }
      return true;
    });
  }
}

// Writes the header and a line feed before the first line of a group.
void openGroup(std::string& body, bool& opened, std::string_view header) {
  if (opened) return;
  body.append(header);
  body.push_back('\n');
  opened = true;
}

void writeNameLine(std::string& body, std::string_view name) {
  body.append("- ");
  body.append(name);
  body.push_back('\n');
}

void writeNameLine(std::string& body, std::string_view name, std::string_view description) {
  body.append("- ");
  body.append(name);
  body.append(" \xE2\x80\x94 ");  // " — "
  body.append(prompt::sections::oneLineDescription(description));
  body.push_back('\n');
}

void appendReminder(conversation::Conversation& conversation, std::string_view opening,
                    std::string_view body) {
  std::string text;
  text.reserve(opening.size() + body.size() + kClosing.size());
  text.append(opening);
  text.append(body);
  text.append(kClosing);
  conversation.appendInjected(text);
}

bool isAnnouncedMcpTool(const tools::ToolDefinition& tool) {
  return (tool.deferred & 1u) != 0 && tool.mcpOrigin != nullptr && (tool.excluded & 1u) == 0;
}

void appendMcpReminder(conversation::Conversation& conversation,
                       std::span<const tools::ToolDefinition> usableTools,
                       std::string_view systemPrompt, const ToolsRefreshResult& refreshResult) {
  KnownToolSet known;

  // What the prompt's deferred-tools section listed.
  if (const std::size_t at = systemPrompt.find(kDeferredMarker); at != std::string_view::npos) {
    forEachLine(systemPrompt.substr(at + kDeferredMarker.size()), [&](std::string_view line) {
      if (line.empty()) return false;
      if (line.size() == 1) return true;
      const auto name = lineName(line);
      if (name && name->size() >= 5 && name->starts_with("mcp__")) known.insert(*name);
      return true;
    });
  }

  // What earlier reminders told.
  const std::vector<std::string> reminders = earlierReminders(conversation, kMcpOpening);
  applyEarlierReminders(known, reminders,
                        {kMcpAddedHeader, kMcpRemovedHeader, kMcpServersHeader});

  // A tool that left the usable list altogether is dropped silently.
  std::unordered_set<std::string_view> usableNames;
  for (const tools::ToolDefinition& tool : usableTools) usableNames.insert(tool.name);
  for (std::size_t i = 0; i < known.size();) {
    if (usableNames.contains(known.names()[i])) {
      ++i;
    } else {
      known.removeAt(i);
    }
  }

  std::string body;
  KnownToolSet current;
  bool addedOpen = false;
  for (const tools::ToolDefinition& tool : usableTools) {
    if (!isAnnouncedMcpTool(tool) || !current.insert(tool.name)) continue;
    if (known.contains(tool.name)) continue;
    openGroup(body, addedOpen, kMcpAddedHeader);
    writeNameLine(body, tool.name, tool.description);
  }
  bool removedOpen = false;
  for (std::string_view name : known.names()) {
    if (current.contains(name)) continue;
    openGroup(body, removedOpen, kMcpRemovedHeader);
    writeNameLine(body, name);
  }
  if (!refreshResult.mcpServers.empty()) {
    body.append(kMcpServersHeader);
    body.push_back('\n');
    for (const std::string& server : refreshResult.mcpServers) writeNameLine(body, server);
  }
  if (body.empty()) return;
  appendReminder(conversation, kMcpOpening, body);
}

void appendSkillsReminder(conversation::Conversation& conversation, std::string_view systemPrompt,
                          const ToolsRefreshResult& refreshResult, const skills::Catalog& catalog) {
  KnownToolSet known;

  // What the prompt's skills section listed: "- **name**" lines.
  if (const std::size_t at = systemPrompt.find(kSkillsMarker); at != std::string_view::npos) {
    bool listing = false;
    forEachLine(systemPrompt.substr(at + kSkillsMarker.size()), [&](std::string_view line) {
      if (!line.starts_with("- **")) return !listing;
      listing = true;
      if (line.size() >= 6) {
        const std::string_view rest = line.substr(4);
        const std::size_t close = rest.find("**");
        if (close != std::string_view::npos && close > 0) known.insert(rest.substr(0, close));
      }
      return true;
    });
  }

  const std::vector<std::string> reminders = earlierReminders(conversation, kSkillsOpening);
  applyEarlierReminders(known, reminders,
                        {kSkillsAddedHeader, kSkillsRemovedHeader, kSkillsChangedHeader});

  std::string body;
  KnownToolSet current;
  bool addedOpen = false;
  for (const skills::CatalogEntry& entry : catalog.entries) {
    if (entry.isHidden()) continue;
    const std::uint8_t policy = catalog.policy ? (catalog.policy->lookup(entry.name) & 3u) : 0;
    if ((policy & 2u) != 0) continue;
    if (!current.insert(entry.name) || known.contains(entry.name)) continue;
    openGroup(body, addedOpen, kSkillsAddedHeader);
    if (policy == 0 && !entry.description.empty()) {
      writeNameLine(body, entry.name, entry.description);
    } else {
      writeNameLine(body, entry.name);
    }
  }
  bool removedOpen = false;
  for (std::string_view name : known.names()) {
    if (current.contains(name)) continue;
    openGroup(body, removedOpen, kSkillsRemovedHeader);
    writeNameLine(body, name);
  }
  bool changedOpen = false;
  for (const std::string& name : refreshResult.changedSkills) {
    if (!current.contains(name)) continue;
    openGroup(body, changedOpen, kSkillsChangedHeader);
    writeNameLine(body, name);
  }
  if (body.empty()) return;
  appendReminder(conversation, kSkillsOpening, body);
}

}  // namespace

void appendChangeReminders(conversation::Conversation& conversation,
                           std::span<const tools::ToolDefinition> usableTools,
                           std::string_view systemPrompt, const ToolsRefreshResult& refreshResult,
                           const skills::Catalog* catalog) {
  if (hasToolNamed(usableTools, "ToolSearch")) {
    appendMcpReminder(conversation, usableTools, systemPrompt, refreshResult);
  }
  if (catalog != nullptr && hasToolNamed(usableTools, "Skill")) {
    appendSkillsReminder(conversation, systemPrompt, refreshResult, *catalog);
  }
}

}  // namespace varnell::agent
