#include "engine/tools/registry.hpp"

#include <array>

namespace varnell::tools::registry {
namespace {

// name, description, effect, read, team, knowledge graph, feature index,
// feature gated, ripgrep at creation, ripgrep for listing, additionalProperties false
constexpr std::array<BuiltinTool, 46> kTools{{
    {"Read", "Read a file from the local filesystem.", 0, 1},
    {"Write", "Write a file to the local filesystem.", 1, 0},
    {"Edit", "Performs exact string replacements in files.", 1, 0},
    {"ApplyPatch", "", 1, 0},
    {"Glob", "Find files matching a glob pattern", 0, 1, false, false, 0, false, true, true},
    {"Grep", "Search for patterns in files, or inside a recovered tool-result artifact, using ripgrep",
     0, 1, false, false, 0, false, true, true},
    {"CodeMap", "", 0, 1},
    {"FindSymbol", "", 0, 1},
    {"Bash", "Run shell commands for workspace searches, builds, tests, and Git.", 2, 0},
    {"BashOutput", "", 0, 1},
    {"ReadArtifact", "", 0, 1},
    {"KillShell", "", 0, 0},
    {"Monitor", "", 2, 0},
    {"NotebookEdit", "", 1, 0},
    {"EnterWorktree", "", 2, 0},
    {"ExitWorktree", "", 2, 0},
    {"ListMcpResourcesTool", "", 0, 0},
    {"ReadMcpResourceTool", "", 0, 0},
    {"PushNotification", "", 0, 0},
    {"ScheduleWakeup", "", 0, 0},
    {"CronCreate", "", 0, 0},
    {"CronDelete", "", 0, 0},
    {"CronList", "", 0, 0},
    {"WebFetch", "", 0, 0},
    {"AskUserQuestion", "", 0, 0},
    {"KgRemember", "", 1, 0, false, true},
    {"KgRecall", "", 0, 0, false, true},
    {"KgContext", "", 0, 0, false, true},
    {"FormalAuditTask", "", 0, 0, false, true},
    {"TaskCreate",
     "Create a task in the in-session task list. Returns the new task id. Use for multi-step work "
     "you want to track across turns.",
     0, 0},
    {"TaskGet", "", 0, 0},
    {"TaskList", "", 0, 0},
    {"TaskUpdate", "", 0, 0},
    {"TaskStop", "", 0, 0},
    {"TaskOutput", "", 0, 0},
    {"Task", "", 0, 0},
    {"TaskBatch", "", 0, 0},
    {"Agent",
     "Alias for Task. Use Task with subagent_type instead. Routes to Task (subagent_type defaults "
     "to general-purpose).",
     0, 0},
    {"ToolSearch", "", 0, 0},
    {"CallTool", "", 0, 0},
    {"WebSearch",
     "Searches the web and returns matching results. allowed_domains narrows the search scope; "
     "blocked_domains filters final returned results.",
     0, 0},
    {"TeamCreate", "", 0, 0, true},
    {"TeamDelete", "", 0, 0, true},
    {"SendMessage", "", 0, 0, true},
    {"SpawnTeammate", "", 0, 0, true},
    {"ExecuteCode", "", 0, 0, false, false, 0, true, false, false, true},
}};

}  // namespace

std::span<const BuiltinTool> builtinTools() noexcept { return kTools; }

const BuiltinTool* findBuiltin(std::string_view name) noexcept {
  for (const BuiltinTool& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

}  // namespace varnell::tools::registry
