#include "engine/loop/turn_prompt.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/prompt/sections.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kBlankLine = "\n\n";

constexpr std::string_view kTeamSection =
    "\n"
    "\n"
    "# Team collaboration (active team)\n"
    "You are part of a team. Your plain assistant text is NOT visible to your teammates or the\n"
    "team lead \xE2\x80\x94 the only way to communicate is the SendMessage tool. To hand off a "
    "result,\n"
    "ask a question, or coordinate, you MUST call SendMessage; narrating in prose sends it\n"
    "nowhere. As team lead, spawn teammates with the Task tool (pass a `name`) and talk to them\n"
    "with SendMessage(to: \"<name>\"). As a teammate, report progress and final results to the\n"
    "lead with SendMessage(to: \"team-lead\"). \"Idle\" notifications only signal turn-end, not\n"
    "completion \xE2\x80\x94 deliver actual work products explicitly via SendMessage.\n"
    "While a team is active, tasks you create with TaskCreate become the team's SHARED backlog:\n"
    "idle teammates automatically claim ready, unblocked tasks and work on them. Use TaskCreate\n"
    "to hand out delegatable work; if a task is NOT meant for a teammate, don't create it while\n"
    "the team is active. A teammate that claims a task MUST close it with TaskUpdate(status:\n"
    "\"completed\") when done, or it stays locked to that teammate.";
static_assert(kTeamSection.size() == 1061);

constexpr std::string_view kGuideTitle = "# Using your tools\n";
constexpr std::string_view kGuideFirstBullet =
    " - Use only tools present in the current API tool list.";
constexpr std::string_view kDeferredMarker =
    "# Deferred tools\nThe tools below are available but are not in your tools list. To use one, "
    "first call ToolSearch with `select:<name>` (or keywords) to fetch its schema, then call it "
    "through CallTool with its exact name and its arguments.\n\n";
constexpr std::string_view kSkillsTitle = "# Available skills\n";
constexpr std::string_view kSkillsBodyStart = "\nYou have access to the following skills.";
constexpr std::string_view kSubagentsTitle = "# Available subagents\n";
constexpr std::string_view kSubagentsBodyStart =
    "\nYou can delegate side tasks to subagents using the `Task` tool.";
constexpr std::string_view kGraphTitle = "# Knowledge Graph\n";
constexpr std::string_view kGraphBodyStart = "A persistent ";

bool hasToolNamed(std::span<const tools::ToolDefinition> tools, std::string_view name) {
  return std::ranges::any_of(tools, [&](const tools::ToolDefinition& t) { return t.name == name; });
}

// The prompt without [start, end) and one blank-line separator next to it:
// the one before when there is one, else the one after.
std::string removeWithSeparator(std::string_view prompt, std::size_t start, std::size_t end) {
  if (start >= 2 && prompt.substr(start - 2, 2) == kBlankLine) {
    start -= 2;
  } else if (prompt.substr(end, 2) == kBlankLine) {
    end += 2;
  }
  return text::concat(prompt.substr(0, start), prompt.substr(end));
}

// Rewrites the builder's "# Using your tools" section for the request tools.
// The section ends at the first blank line after its title.
std::optional<std::string> refitToolGuide(std::string_view prompt,
                                          std::span<const std::string_view> requestNames) {
  const std::size_t start = prompt.find(kGuideTitle);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t bodyStart = start + kGuideTitle.size();
  if (!prompt.substr(bodyStart).starts_with(kGuideFirstBullet)) return std::nullopt;
  std::size_t end = prompt.find(kBlankLine, bodyStart);
  if (end == std::string_view::npos) end = prompt.size();
  const std::string guide = prompt::sections::writeUsingToolsGuide(requestNames);
  if (prompt.substr(start, end - start) == guide) return std::nullopt;
  if (guide.empty()) return removeWithSeparator(prompt, start, end);
  return text::concat(prompt.substr(0, start), guide, prompt.substr(end));
}

// Drops the "- name ..." lines of the deferred-tools section whose tool is no
// longer deferred and usable; all of them when the request cannot search.
std::optional<std::string> dropStaleDeferredLines(
    std::string_view prompt, std::span<const tools::ToolDefinition> requestTools,
    std::span<const tools::ToolDefinition> usableTools) {
  const std::size_t start = prompt.find(kDeferredMarker);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = prompt.find(kBlankLine, start + kDeferredMarker.size());
  if (end == std::string_view::npos) end = prompt.size();

  const bool searchable = hasToolNamed(requestTools, "ToolSearch") && !usableTools.empty();
  auto stillDeferred = [&](std::string_view name) {
    return std::ranges::any_of(usableTools, [&](const tools::ToolDefinition& t) {
      return t.name == name && (t.deferred & 1u) != 0;
    });
  };

  std::string kept;
  bool dropped = false;
  bool toolLineKept = false;
  bool firstKept = true;
  std::string_view rest = prompt.substr(start, end - start);
  for (;;) {
    const std::size_t lineEnd = rest.find('\n');
    const std::string_view line = rest.substr(0, lineEnd);
    bool keep = true;
    if (line.size() >= 2 && line.starts_with("- ")) {
      std::string_view name = line.substr(2);
      name = name.substr(0, name.find(' '));
      keep = searchable && stillDeferred(name);
      toolLineKept = toolLineKept || keep;
    }
    if (keep) {
      if (!firstKept) kept.push_back('\n');
      kept.append(line);
      firstKept = false;
    } else {
      dropped = true;
    }
    if (lineEnd == std::string_view::npos) break;
    rest.remove_prefix(lineEnd + 1);
  }

  if (!dropped) return std::nullopt;
  if (!toolLineKept) return removeWithSeparator(prompt, start, end);
  return text::concat(prompt.substr(0, start), kept, prompt.substr(end));
}

}  // namespace

std::string buildTurnPrompt(std::string_view runPrompt, bool teamActive,
                            std::span<const tools::ToolDefinition> requestTools,
                            std::span<const tools::ToolDefinition> usableTools) {
  if (runPrompt.empty()) return {};

  // Each step makes a new text only when it changes something.
  std::string owned;
  bool isOwned = false;
  std::string_view prompt = runPrompt;
  auto adopt = [&](std::string next) {
    owned = std::move(next);
    isOwned = true;
    prompt = owned;
  };

  if (teamActive) {
    try {
      adopt(text::concat(runPrompt, kTeamSection));
    } catch (const std::bad_alloc&) {
      // The turn goes on without the team section.
    }
  }

  std::vector<std::string_view> requestNames;
  requestNames.reserve(requestTools.size());
  for (const tools::ToolDefinition& tool : requestTools) requestNames.push_back(tool.name);

  if (auto next = refitToolGuide(prompt, requestNames)) adopt(std::move(*next));
  if (auto next = dropStaleDeferredLines(prompt, requestTools, usableTools)) {
    adopt(std::move(*next));
  }
  if (!hasToolNamed(requestTools, "Skill")) {
    if (auto next = prompt::sections::replaceSection(prompt, kSkillsTitle, kSkillsBodyStart, {})) {
      adopt(std::move(*next));
    }
  }
  if (!hasToolNamed(requestTools, "Task")) {
    if (auto next =
            prompt::sections::replaceSection(prompt, kSubagentsTitle, kSubagentsBodyStart, {})) {
      adopt(std::move(*next));
    }
  }
  if (prompt.find(kGraphTitle) != std::string_view::npos) {
    const std::string graph = prompt::sections::writeKnowledgeGraphSection(requestNames, true);
    if (auto next = prompt::sections::replaceSection(prompt, kGraphTitle, kGraphBodyStart, graph)) {
      adopt(std::move(*next));
    }
  }
  return isOwned ? std::move(owned) : std::string(runPrompt);
}

}  // namespace varnell::agent
