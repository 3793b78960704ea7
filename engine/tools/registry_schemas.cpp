// The records of the built-in tool table: descriptions and argument schemas as
// the model sees them, classes and gates.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/meta_tools.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::tools::registry {
namespace {

using Names = std::initializer_list<std::string_view>;

std::vector<std::string> names(Names list) { return {list.begin(), list.end()}; }

ToolProperty prop(std::string_view name, std::string_view type, std::string_view description) {
  ToolProperty p;
  p.name = name;
  p.type = type;
  p.description = description;
  return p;
}
ToolProperty str(std::string_view name, std::string_view description) {
  return prop(name, "string", description);
}
ToolProperty integer(std::string_view name, std::string_view description) {
  return prop(name, "integer", description);
}
ToolProperty boolean(std::string_view name, std::string_view description) {
  return prop(name, "boolean", description);
}
// An array without an items type.
ToolProperty array(std::string_view name, std::string_view description) {
  return prop(name, "array", description);
}
ToolProperty arrayOf(std::string_view name, std::string_view itemsType, std::string_view description) {
  ToolProperty p = prop(name, "array", description);
  p.itemsType = std::string(itemsType);
  return p;
}
// A string parameter with allowed values.
ToolProperty oneOf(std::string_view name, Names values, std::string_view description) {
  ToolProperty p = prop(name, "string", description);
  p.enumValues = names(values);
  return p;
}
// An array whose items are objects with their own members.
ToolProperty arrayOfObjects(std::string_view name, std::string_view description,
                            std::vector<ToolProperty> members, Names required) {
  ToolProperty p = prop(name, "array", description);
  p.itemProperties = std::move(members);
  p.itemRequired = names(required);
  return p;
}
ToolProperty object(std::string_view name, std::string_view description) {
  return prop(name, "object", description);
}
ToolProperty objectWith(std::string_view name, std::string_view description,
                        std::vector<ToolProperty> members, Names required) {
  ToolProperty p = prop(name, "object", description);
  p.properties = std::move(members);
  p.required = names(required);
  return p;
}

// A schema with a present required list (possibly empty).
InputSchema schema(std::vector<ToolProperty> properties, Names required) {
  InputSchema s;
  s.properties = std::move(properties);
  s.required = names(required);
  return s;
}
// A schema without a required list (no "required" key).
InputSchema schemaWithoutRequired(std::vector<ToolProperty> properties) {
  InputSchema s;
  s.properties = std::move(properties);
  return s;
}

// --- Descriptions longer than one line -------------------------------------

constexpr std::string_view kApplyPatch =
    "Apply a patch envelope to add/delete/update/rename one or more files in a single call. The patch "
    "format uses '*** Begin Patch' / '*** End Patch' with '*** Add File:', '*** Delete File:', "
    "'*** Update File:' (and optional '*** Move to:') sections; update hunks use '@@' context markers "
    "plus ' '/'-'/'+' lines (no line numbers \xE2\x80\x94 context is located fuzzily). Transactional: if "
    "any hunk fails to apply, no files are written.";

constexpr std::string_view kCodeMap =
    "Show the structural outline of source code: functions, types, classes and constants with "
    "their line numbers and signatures, for one file or for every file matching a glob. Use it "
    "to understand a file or a module before reading it in full, and to find the line to read "
    "next. Works on source code only, not on prose, data or configuration files. Needs an "
    "installed language server for the file's language; when none is available the answer says "
    "so instead of guessing.";

constexpr std::string_view kFindSymbol =
    "Find where a symbol is defined across the codebase: returns file:line and the signature of "
    "each definition. Works on source code only. Needs an installed language server for the "
    "language; when none is available an empty result says so, and an empty result is then no "
    "proof that the symbol does not exist (search the text with Grep instead).";

constexpr std::string_view kBashOutput =
    "Read the stdout, stderr and status of a backgrounded Bash job (one started with "
    "run_in_background). A call on a running job waits up to wait_ms (default 30000 ms, at most "
    "600000 ms; 0 returns a snapshot at once) and returns earlier when the job exits or when the "
    "until condition is met: until=exit waits for the job to end; until=output returns as soon "
    "as new output arrives; until=quiet returns once the output has paused for quiet_ms (default "
    "2000 ms); until=pattern returns once the literal pattern appears after the read cursor. "
    "Giving only quiet_ms or only pattern implies that mode.\n\n"
    "Do not poll a running job in a tight loop: repeated calls that return at once are refused "
    "by the poll guard. Wait with until instead, or do other work and come back later.\n\n"
    "Each answer carries stdout_next_offset and stderr_next_offset. Pass them back as "
    "stdout_since_byte and stderr_since_byte to continue exactly where the last read ended; no "
    "byte is returned twice and none is skipped. max_bytes caps the bytes returned per channel "
    "(1 to 262144); without it the cap follows the remaining context budget. Output beyond the "
    "cap is not lost: read it with the returned offsets. Set stdout or stderr to false to leave "
    "a channel out. The status tells whether the job is still running, exited (with its exit "
    "code) or was killed.";

constexpr std::string_view kReadArtifact =
    "Read a bounded byte range from a recoverable tool-result artifact. Use this whenever a tool "
    "result reports it was truncated and names an artifact_id — re-running the tool costs a "
    "full round-trip and still will not return the omitted bytes. offset is zero-based bytes; "
    "limit is capped at 32768 and may be reduced further to fit the context budget, in which "
    "case next_offset carries the remainder. The result is always bounded and never spills "
    "recursively. A turn has a recovery allowance of half its result budget; calls beyond it "
    "return recovery_allowance_exhausted with the offset to resume from in the next turn.";

constexpr std::string_view kMonitor =
    "Start a background monitor: runs a shell command and streams its stdout line by line. Use "
    "it to follow a log, watch a build or wait for a condition without blocking the "
    "conversation. Read new lines through BashOutput with the returned job id and stop the "
    "monitor with KillShell. Only stdout is captured: make the command print one line per event, "
    "and filter it so that failure states are reported too, not only success.";

constexpr std::string_view kNotebookEdit =
    "Modify a Jupyter notebook (.ipynb) cell. Modes: replace (default) overwrites the cell's source; "
    "insert adds a new cell after target (or at start if no cell_id); delete removes the target cell. "
    "Args: notebook_path (required), new_source (required, may be empty for delete), cell_id (required "
    "for replace/delete; optional for insert), cell_type ('code' or 'markdown', required for insert), "
    "edit_mode.";

constexpr std::string_view kEnterWorktree =
    "Switch into an existing git worktree (path) or create a new one (name, optionally from the "
    "base branch) under .quillmarks/worktrees/<name>/, and make it the session's working "
    "directory. Returns worktree, branch, entered and created.";

constexpr std::string_view kExitWorktree =
    "Leave the current worktree and return to the directory the session came from. action keep "
    "leaves the worktree on disk; action remove deletes it, which is refused while it has "
    "uncommitted changes unless discard_changes is true.";

constexpr std::string_view kListMcpResources =
    "List the resources offered by the connected MCP servers, with the server, uri, name, "
    "description and mimeType of each. Pass server to list one server only. A listing too large "
    "for the context is stored as an artifact and returned as an envelope that names it.";

constexpr std::string_view kReadMcpResource =
    "Read one MCP resource by its URI. Pass server to ask that server first; otherwise the "
    "connected servers are asked in turn. Content too large for the context is stored as an "
    "artifact and returned as an envelope that names it; read further with ReadArtifact or "
    "search it with Grep. Failures name the server and the reason the MCP client reported.";

constexpr std::string_view kPushNotification =
    "Send a one-line desktop notification to call the user back, for example when a long task "
    "has finished or needs a decision. Keep the message under 200 characters. Use it sparingly: "
    "only when the user is likely away and has something to act on.";

constexpr std::string_view kScheduleWakeup =
    "Schedule the next one-shot check-in of a requested task in this live session: after "
    "delaySeconds (clamped to 60..3600) the prompt is delivered to you again. A new call "
    "replaces the pending check-in. Report noop when this iteration found no change. Call with "
    "stop set to true to cancel the pending check-in.";

constexpr std::string_view kCronCreate =
    "Schedule a prompt by a 5-field cron expression ('M H DoM Mon DoW') or once after "
    "delaySeconds. Jobs recur by default (recurring false fires once) and live only as long as "
    "this session. Returns the job id.";

constexpr std::string_view kAskUserQuestion =
    "Ask the user one or more multiple-choice questions and wait for the answers. Each question "
    "has a short header and 2 to 4 options; the user may also answer in their own words. The "
    "channel to the user may be unavailable (for example in unattended runs); then the call "
    "fails and you decide yourself.";

constexpr std::string_view kKgRemember =
    "Store a short durable memory in the project's knowledge graph so that later sessions can "
    "recall it: decisions and their reasons, user preferences, facts about modules, bugs and "
    "their causes, and other observations worth keeping. Keep each memory short and "
    "self-contained; when it records a correction or a decision, say why. Memories written while "
    "a task is in progress are linked to that task. Do not store secrets, credentials or "
    "transient state such as the current step of a plan. Use global scope only for preferences "
    "of the user that hold across projects.";

constexpr std::string_view kKgRecall =
    "Search the knowledge graph for durable memories (decisions, user preferences, modules, "
    "bugs, observations) with a lexical BM25 search. The search is driven by lexical_plan, a "
    "governed plan of query variants: start at stage seed with one exact variant built from the "
    "words of the question; when that finds too little, move to semantic_expansion with "
    "aliases, synonyms, paraphrases, mechanisms, symptoms or outcomes; use focused_refinement "
    "with broader, narrower, relation, type or time variants to narrow a large result. Each "
    "variant is one compact probe of 1-400 UTF-8 bytes; do not join many words into one probe. "
    "Set intent to the kind of question; use enumeration for count, list, all or absence "
    "questions, so that the answer is judged on completeness. Results carry node ids: read a "
    "node's full text and neighbourhood with KgContext before relying on it. An empty result is "
    "an answer too: say that nothing was recorded rather than guessing.";

constexpr std::string_view kKgContext =
    "Read one knowledge-graph node: its authoritative text, its bounded neighbourhood (the "
    "nearest edges and the nodes they lead to) and its governance signals (status, freshness, "
    "supersession). Use the node_id that KgRecall or an earlier KgContext returned. Long node "
    "text is paged: pass next_text_offset as text_offset to read on. Rely on what this tool "
    "returns, not on the short excerpt of a search result, and check the governance signals "
    "before acting on a memory that may be superseded.";

constexpr std::string_view kFormalAuditTask =
    "Run a read-only, machine-checked audit of one bounded Lodestar task subgraph: the task "
    "named by root_task_id and the tasks it reaches are exported and checked by a pinned "
    "checker whose path and digest come from the host configuration. Nothing is changed. The "
    "answer reports whether the subgraph passed and which obligations failed.";

constexpr std::string_view kTaskGet =
    "Fetch one task of the task list by its id, with its status, subject, description, owner "
    "and dependencies. For a persistent graph task (an id starting with \"kg-\") the answer also "
    "carries a bounded task packet with the context needed to work on it.";

constexpr std::string_view kTaskList =
    "List the live task frontier: the tasks that are pending or in progress, with their ids, "
    "status, subject, owner and what blocks them. Use it to pick the next task to work on.";

constexpr std::string_view kTaskUpdate =
    "Update a task: its status, subject, description, present-continuous form, owner and "
    "dependencies. Mark a task in_progress when you start it and completed when it is done. "
    "Persistent graph tasks are claimed by setting in_progress and closed with completed or "
    "failed; on completion give conclusion and the acts_on, uses and produces lists as closure "
    "evidence.";

constexpr std::string_view kTaskStop =
    "Stop a background agent job (an agent_* job id) or mark a task of the list completed. Use "
    "it to end work that is no longer needed.";

constexpr std::string_view kTaskOutput =
    "Read the output of a background subagent started with run_in_background, from a byte "
    "cursor. A call on a running job waits up to 30 seconds for new output. Pass the returned "
    "output_next_offset as since_byte to continue where the last read ended. The answer tells "
    "whether the job is still running and, once it has finished, carries its final result.";

constexpr std::string_view kTask =
    "Launch a subagent in a fresh context to carry out a task on its own and report back. Give "
    "it a complete, self-contained prompt: it does not see this conversation. Choose "
    "subagent_type for the kind of work (Explore for searching and reading, Plan for designing, "
    "general-purpose otherwise). By default the subagent runs in the foreground and its final "
    "answer is returned; with run_in_background the call returns an agent_job_id at once (read "
    "it with TaskOutput). With name, a persistent teammate of the active team is spawned "
    "instead.";

constexpr std::string_view kTaskBatch =
    "Fan out one subagent per item of a list. prompt_template is filled from each item's fields "
    "({field} placeholders, {{ and }} for literal braces) and every item runs as its own "
    "subagent with the same subagent_type. At most 8 subagents run at once and at most 32 items "
    "are accepted. The results of all items are returned inline, in item order, once every item "
    "has finished. Use it for independent pieces of work of the same shape, such as reviewing "
    "each of a list of files.";

constexpr std::string_view kTeamCreate =
    "Create an agent team led by you. After creating it, spawn teammates through Task with a "
    "name; they work in parallel and exchange messages with you through SendMessage. A session "
    "leads at most one team at a time; delete it with TeamDelete when the work is done.";

constexpr std::string_view kTeamDelete =
    "Delete the current team and its directory. Refused while a teammate is still active: stop "
    "the teammates first. Takes no arguments.";

constexpr std::string_view kSendMessage =
    "Send a message to a teammate's mailbox or, from a teammate, to the lead; with to set to "
    "\"*\" the message goes to all teammates. Messages are delivered when the recipient next "
    "looks at its mailbox.";

constexpr std::string_view kSpawnTeammate =
    "Ask the host to create a teammate agent that joins the current team and works in parallel "
    "on the given prompt. The teammate reports through SendMessage.";

constexpr std::string_view kToolSearch =
    "Fetches schemas only for deferred tools whose names appear under # Deferred tools. NEVER "
    "call ToolSearch for a tool whose full schema is already present in the current tools list "
    "(including KgRecall); call that tool directly. Pass keywords to find a deferred tool, or "
    "`select:<deferred_tool_name>` to fetch a listed deferred tool by exact name. Returns matched "
    "deferred schemas; call a returned tool through CallTool.";

constexpr std::string_view kCallTool =
    "Calls a deferred tool whose schema ToolSearch returned: pass its exact name and its "
    "arguments as a JSON object that follows that schema. Tools already in your tools list are "
    "called directly, not through CallTool.";

constexpr std::string_view kExecuteCode =
    "Execute JavaScript in a persistent per-session context. Use top-level await "
    "tools.ToolName(args) to call tools from the current tools list, e.g. var data = await "
    "tools.Read({file_path:'/absolute/path'}); data. Tools retain all permission, hook, sandbox "
    "and budget checks. Calls return Promises; await every call. JSON tool results become JS "
    "values; text stays a string; tool errors reject with Error.result. Global var/let/const "
    "declarations persist across successful calls. The last expression and console.log output "
    "are returned; intermediate values stay in the VM. No filesystem, process, network, "
    "imports, timers or TypeScript runtime. Up to 128 calls, 64 MiB heap and 64 KiB output. "
    "Calls are dispatched sequentially, including Promise.all. Use AskUserQuestion outside "
    "scripts. Failed evaluations reset the VM before its next use; tool side effects are "
    "retained. timeout_ms bounds JS and time between tools; running tools retain their own "
    "timeout/cancellation.";

constexpr std::string_view kMonitorEvents =
    "Start a background monitor that turns each stdout line of a long-running script into an "
    "event. Lines that arrive together are batched into one task notification, so you are "
    "woken once per burst, not once per line. Only stdout counts: stderr is not an event. Write "
    "the command so that it prints one line per thing you want to hear about, and make its "
    "filter match failure states too (errors, crashes, timeouts), not only the success you "
    "hope for; a filter that only matches success stays silent when the work fails.\n\n"
    "Output above the event rate limit is dropped and counted, and a monitor that stays over "
    "the limit for 30 seconds is stopped; filter noisy output in the command itself. "
    "timeout_ms ends the monitor (default 300000, at most 3600000); one notice is sent before "
    "it ends so that you can start it again if still needed. persistent removes the timeout for "
    "the lifetime of the session. Stop a monitor early with KillShell and its job id.\n\n"
    "Every event notification shows the description, so make it say what is being watched.";

std::vector<BuiltinTool> buildBuiltinTable() {
  std::vector<BuiltinTool> t;
  t.reserve(46);

  t.push_back({
      .name = "Read",
      .description = "Read a file from the local filesystem.",
      .inputSchema = schema(
          {str("file_path", "The absolute path to the file to read"),
           integer("offset", "The line number to start reading from (1-based)"),
           integer("limit", "The number of lines to read"),
           boolean("outline",
                   "Return a symbol outline (functions/types with line numbers) instead of file "
                   "contents. Requires an installed language server for the file's language; "
                   "falls back to normal reading otherwise, naming the reason when the language "
                   "server is unavailable.")},
          {"file_path"}),
      .readClass = 1,
  });
  t.push_back({
      .name = "Write",
      .description = "Write a file to the local filesystem.",
      .inputSchema = schema({str("file_path", "The absolute path to the file to write"),
                             str("content", "The content to write to the file")},
                            {"file_path", "content"}),
      .effectClass = 1,
  });
  t.push_back({
      .name = "Edit",
      .description = "Performs exact string replacements in files.",
      .inputSchema = schema(
          {str("file_path", "The absolute path to the file to modify"),
           str("old_string", "The text to replace"),
           str("new_string", "The text to replace it with (must differ from old_string)"),
           boolean("replace_all", "Replace all occurrences of old_string (default false)")},
          {"file_path", "old_string", "new_string"}),
      .effectClass = 1,
  });
  t.push_back({
      .name = "ApplyPatch",
      .description = kApplyPatch,
      .inputSchema = schema(
          {str("patch", "The full patch text, from '*** Begin Patch' to '*** End Patch'.")},
          {"patch"}),
      .effectClass = 1,
  });
  t.push_back({
      .name = "Glob",
      .description = "Find files matching a glob pattern",
      .inputSchema = schema(
          {str("pattern",
               "The glob pattern to match files against (e.g. \"**/*.ts\" matches recursively)"),
           str("path", "The directory to search in (defaults to cwd)")},
          {"pattern"}),
      .fillsOutcome = true,
      .readClass = 1,
      .ripgrepAtCreation = true,
      .ripgrepForListing = true,
  });
  t.push_back({
      .name = "Grep",
      .description =
          "Search for patterns in files, or inside a recovered tool-result artifact, using ripgrep",
      .inputSchema = schema(
          {str("pattern", "The regular expression pattern to search for in file contents"),
           str("path", "File or directory to search in (defaults to cwd)"),
           str("artifact_id",
               "Search inside a recovered tool-result artifact (sha256:<64 hex> artifact id) "
               "instead of a path; not together with path; output_mode must then be content or "
               "count"),
           str("glob", "Glob pattern to filter files (e.g. \"*.js\", \"*.{ts,tsx}\")"),
           str("type", "File type to search, as ripgrep --type (e.g. js, py, rust)"),
           oneOf("output_mode", {"content", "files_with_matches", "count"}, "Output mode"),
           boolean("-i", "Case insensitive search"),
           boolean("-n", "Show line numbers (content mode)"),
           boolean("multiline", "Let patterns match across lines"),
           integer("head_limit", "Maximum output lines (default 250; 0 for no limit)"),
           integer("offset", "Output lines to skip before head_limit applies")},
          {"pattern"}),
      .fillsOutcome = true,
      .readClass = 1,
      .ripgrepAtCreation = true,
      .ripgrepForListing = true,
  });
  t.push_back({
      .name = "CodeMap",
      .description = kCodeMap,
      .inputSchema = schema({str("path", "A file path OR a glob pattern (e.g. src/**/*)")}, {"path"}),
      .fillsOutcome = true,
      .readClass = 1,
  });
  t.push_back({
      .name = "FindSymbol",
      .description = kFindSymbol,
      .inputSchema = schema(
          {str("name", "The symbol name to find the definition of"),
           oneOf("kind",
                 {"function", "method", "struct", "enum", "union", "type", "constant", "variable",
                  "class", "interface"},
                 "Optional kind filter"),
           str("path", "Optional directory/glob to scope the search (defaults to cwd)")},
          {"name"}),
      .fillsOutcome = true,
      .readClass = 1,
  });
  t.push_back({
      .name = "Bash",
      .description = "Run shell commands for workspace searches, builds, tests, and Git.",
      .inputSchema = schema(
          {str("command", "The command to execute"),
           str("description", "Clear, concise description of what this command does in 5-10 words"),
           integer("timeout", "Foreground timeout in milliseconds (default 120000, maximum 86400000)"),
           boolean("run_in_background", "Set to true to run this command in the background")},
          {"command"}),
      .fillsOutcome = true,
      .effectClass = 2,
  });
  t.push_back({
      .name = "BashOutput",
      .description = kBashOutput,
      .inputSchema = schema(
          {str("job_id", "The id of the backgrounded Bash job to read"),
           boolean("stdout", "Include stdout (default true)"),
           boolean("stderr", "Include stderr (default true)"),
           integer("stdout_since_byte", "Read stdout starting at this byte offset"),
           integer("stderr_since_byte", "Read stderr starting at this byte offset"),
           integer("wait_ms",
                   "How long a call on a running job may wait for the until condition: default "
                   "30000, 0 for a snapshot, at most 600000"),
           oneOf("until", {"exit", "output", "quiet", "pattern"},
                 "What ends the wait besides job exit and wait_ms; giving only quiet_ms or only "
                 "pattern implies its mode"),
           integer("quiet_ms",
                   "For until=quiet: the pause in output before returning (default 2000, at least "
                   "200, at most 600000)"),
           str("pattern",
               "For until=pattern: literal text (at most 256 bytes) to wait for past the read "
               "cursor"),
           integer("max_bytes",
                   "Bytes per channel, 1 to 262144; without it the cap follows the remaining "
                   "context budget")},
          {"job_id"}),
      .readClass = 1,
  });
  t.push_back({
      .name = "ReadArtifact",
      .description = kReadArtifact,
      .inputSchema = schema(
          {str("artifact_id", "Content-addressed id in sha256:<64 lowercase hex> form"),
           integer("offset", "Zero-based byte offset (default 0)"),
           integer("limit",
                   "Maximum bytes to return. Omit it to get as much as the context budget "
                   "allows; an explicit value is capped at 32768 and may still be reduced to fit "
                   "that budget. Either way next_offset carries whatever did not fit")},
          {"artifact_id"}),
      .readClass = 1,
  });
  t.push_back({
      .name = "KillShell",
      .description = "Terminate a running backgrounded Bash job by job_id",
      .inputSchema = schema({str("job_id", "The id of the backgrounded Bash job to terminate")},
                            {"job_id"}),
  });
  t.push_back({
      .name = "Monitor",
      .description = kMonitor,
      .inputSchema = schema(
          {str("command", "Shell command to run; each stdout line becomes an event"),
           str("description", "Short description of what is being monitored"),
           boolean("persistent", "If true, run with no timeout for the session lifetime")},
          {"command", "description"}),
      .effectClass = 2,
  });
  t.push_back({
      .name = "NotebookEdit",
      .description = kNotebookEdit,
      .inputSchema = schema(
          {str("notebook_path", "The absolute path to the .ipynb file"),
           str("new_source", "The new source for the cell (may be empty for delete)"),
           str("cell_id", "Target cell id (required for replace/delete)"),
           oneOf("cell_type", {"code", "markdown"}, "Cell type (required for insert)"),
           oneOf("edit_mode", {"replace", "insert", "delete"}, "Edit mode")},
          {"notebook_path", "new_source"}),
      .effectClass = 1,
  });
  t.push_back({
      .name = "EnterWorktree",
      .description = kEnterWorktree,
      .inputSchema = schema({str("name", "Name for a new worktree to create"),
                             str("path", "Path of an existing worktree to switch into"),
                             str("base", "Base branch for a newly created worktree")},
                            {}),
      .effectClass = 2,
  });
  t.push_back({
      .name = "ExitWorktree",
      .description = kExitWorktree,
      .inputSchema = schema(
          {oneOf("action", {"keep", "remove"}, "keep leaves worktree intact; remove deletes it"),
           boolean("discard_changes", "Force-remove even with uncommitted changes")},
          {"action"}),
      .effectClass = 2,
  });
  t.push_back({
      .name = "ListMcpResourcesTool",
      .description = kListMcpResources,
      .inputSchema = schema({str("server", "Optional: filter to a single MCP server name")}, {}),
      .fillsOutcome = true,
  });
  t.push_back({
      .name = "ReadMcpResourceTool",
      .description = kReadMcpResource,
      .inputSchema = schema({str("uri", "The URI of the MCP resource to read"),
                             str("server", "Optional: hint for which server to query first")},
                            {"uri"}),
      .fillsOutcome = true,
  });
  t.push_back({
      .name = "PushNotification",
      .description = kPushNotification,
      .inputSchema = schema({str("message", "The notification body, under 200 chars, one line")},
                            {"message"}),
  });
  t.push_back({
      .name = "ScheduleWakeup",
      .description = kScheduleWakeup,
      .inputSchema = schemaWithoutRequired(
          {integer("delaySeconds", "Delay in seconds, clamped to 60..3600. Required unless stopping."),
           str("prompt", "Instructions for the next check-in. Required unless stopping."),
           str("reason", "Short reason for the chosen delay. Required unless stopping."),
           boolean("noop", "Whether this iteration found no change. Required unless stopping."),
           boolean("stop", "Cancel the pending dynamic wakeup in this session.")}),
  });
  t.push_back({
      .name = "CronCreate",
      .description = kCronCreate,
      .inputSchema = schema(
          {str("prompt", "The prompt to enqueue at each fire time"),
           str("cron", "5-field cron expression 'M H DoM Mon DoW'"),
           integer("delaySeconds", "One-shot delay in seconds (alternative to cron)"),
           boolean("recurring", "Fire repeatedly (default true) vs once")},
          {"prompt"}),
  });
  t.push_back({
      .name = "CronDelete",
      .description = "Cancel a scheduled cron job by id.",
      .inputSchema = schema({str("id", "The id of the cron job to cancel")}, {"id"}),
  });
  t.push_back({
      .name = "CronList",
      .description = "List all scheduled cron jobs in this session.",
      .inputSchema = schema({}, {}),
  });
  t.push_back({
      .name = "WebFetch",
      .description =
          "Fetch a URL and return its text content (HTML stripped). Use for reading web pages, "
          "API docs, articles.",
      .inputSchema = schema(
          {str("url", "The URL to fetch content from"),
           str("prompt",
               "Optional note of what you are looking for; it is not applied, the full page text "
               "is returned")},
          {"url"}),
      .fillsOutcome = true,
  });
  t.push_back({
      .name = "AskUserQuestion",
      .description = kAskUserQuestion,
      .inputSchema = schema(
          {arrayOfObjects(
               "questions",
               "Questions to ask (1-9). Prefer one multiSelect question over many single-select "
               "questions.",
               {str("question", "The complete question to ask. Clear, specific, ends with '?'."),
                str("header", "Very short label/chip for the question (max 12 chars)."),
                arrayOfObjects(
                    "options", "The available choices (2-4). Each a distinct option object.",
                    {str("label", "Display text the user selects. Concise (1-5 words)."),
                     str("description", "Explanation of what this option means / its trade-offs."),
                     str("preview",
                         "Optional mock-up shown beside this option while it is focused "
                         "(single-select only).")},
                    {"label", "description"}),
                boolean("multiSelect",
                        "Allow selecting multiple options instead of one. Default false.")},
               {"question", "header", "options"})},
          {"questions"}),
  });
  t.push_back({
      .name = "KgRemember",
      .description = kKgRemember,
      .inputSchema = schema(
          {str("text",
               "The fact to remember. Short, self-contained; include Why when it is a correction "
               "or decision."),
           str("kind", "Memory type: decision | user_preference | module | bug | observation (default)"),
           str("scope", "project (default) | global — global only for cross-project user preferences")},
          {"text"}),
      .effectClass = 1,
      .requiresKnowledgeGraph = true,
  });
  t.push_back({
      .name = "KgRecall",
      .description = kKgRecall,
      .inputSchema = schema(
          {str("query",
               "Seed query text (legacy field; the first variant of lexical_plan is the effective "
               "anchor)"),
           str("type",
               "Optional facet filter: decision | user_preference | module | bug | observation"),
           objectWith(
               "lexical_plan", "The governed lexical query plan: ordered variants to probe",
               {oneOf("schema_version", {"lexical-query-plan-v3"}, ""),
                oneOf("intent",
                      {"fact_lookup", "procedure_reuse", "task_recovery", "enumeration", "temporal",
                       "causal", "entity", "other"},
                      "Question intent; enumeration for count, list, all or absence questions"),
                oneOf("stage", {"seed", "semantic_expansion", "focused_refinement"}, ""),
                arrayOfObjects(
                    "variants", "",
                    {oneOf("kind",
                           {"exact", "alias", "synonym", "paraphrase", "mechanism", "symptom",
                            "outcome", "broader", "narrower", "relation", "type", "time"},
                           ""),
                     str("text", "One compact lexical probe, 1-400 UTF-8 bytes.")},
                    {"kind", "text"})},
               {"schema_version", "intent", "stage", "variants"})},
          {"query", "lexical_plan"}),
      .requiresKnowledgeGraph = true,
  });
  t.push_back({
      .name = "KgContext",
      .description = kKgContext,
      .inputSchema = schema(
          {integer("node_id", "Candidate node_id returned by KgRecall or a prior KgContext graph."),
           integer("limit",
                   "Bounded neighboring-edge limit, 1-20 (default 12); the graph also includes the "
                   "root node."),
           integer("text_offset",
                   "Byte offset for paging long authoritative node text (default 0; use "
                   "next_text_offset)."),
           integer("text_limit",
                   "Maximum authoritative text bytes for this page, 4-12000 (default 6000; minimum "
                   "fits one UTF-8 codepoint).")},
          {"node_id"}),
      .requiresKnowledgeGraph = true,
  });
  t.push_back({
      .name = "FormalAuditTask",
      .description = kFormalAuditTask,
      .inputSchema = schema(
          {integer("root_task_id",
                   "Lodestar root task id whose bounded task subgraph will be audited")},
          {"root_task_id"}),
      .requiresKnowledgeGraph = true,
  });
  t.push_back({
      .name = "TaskCreate",
      .description =
          "Create a task in the in-session task list. Returns the new task id. Use for multi-step "
          "work you want to track across turns.",
      .inputSchema = schema(
          {str("subject", "A brief title for the task"),
           str("description", "What needs to be done"),
           str("activeForm",
               "Present-continuous form shown while in progress (e.g. 'Running tests')")},
          {"subject", "description"}),
  });
  t.push_back({
      .name = "TaskGet",
      .description = kTaskGet,
      .inputSchema = schema({str("taskId", "The id of the task to fetch")}, {"taskId"}),
  });
  t.push_back({
      .name = "TaskList",
      .description = kTaskList,
      .inputSchema = schema({}, {}),
  });
  t.push_back({
      .name = "TaskUpdate",
      .description = kTaskUpdate,
      .inputSchema = schema(
          {str("taskId", "The id of the task to update"),
           oneOf("status", {"pending", "in_progress", "completed", "failed", "deleted"},
                 "New status; failed is for persistent KG tasks"),
           str("subject", "New subject (title)"),
           str("description", "New description"),
           str("activeForm", "New present-continuous form"),
           str("owner", "New owner (agent name)"),
           arrayOf("addBlocks", "string", "Task ids that this task blocks"),
           arrayOf("addBlockedBy", "string", "Task ids that block this task"),
           str("conclusion",
               "On completion: one-line summary of what this task accomplished (used as closure "
               "evidence)."),
           arrayOf("acts_on", "string",
                   "On completion: objects/files/modules this task actually acted on (KG "
                   "projection)."),
           arrayOf("uses", "string",
                   "On completion: methods/concepts/tools this task actually used (KG projection)."),
           arrayOf("produces", "string",
                   "On completion: artifacts/outputs this task produced (KG projection).")},
          {"taskId"}),
  });
  t.push_back({
      .name = "TaskStop",
      .description = kTaskStop,
      .inputSchema = schema(
          {str("taskId", "The task id (todo id or agent_* job id) to stop"),
           str("agent_job_id", "Alternative: the backgrounded agent job id to terminate")},
          {"taskId"}),
  });
  t.push_back({
      .name = "TaskOutput",
      .description = kTaskOutput,
      .inputSchema = schema(
          {str("agent_job_id", "The backgrounded agent job id to read"),
           integer("since_byte", "Byte offset to poll from (previous output_next_offset)"),
           integer("max_bytes", "Max bytes to return this call (1..262144)")},
          {"agent_job_id"}),
  });
  t.push_back({
      .name = "Task",
      .description = kTask,
      .inputSchema = schema(
          {str("prompt", "The task/delegation message for the subagent"),
           str("subagent_type",
               "Agent type (Explore/Plan/general-purpose/custom); defaults to general-purpose"),
           str("description", "3-5 word UI label for the task"),
           integer("max_turns", "Max agent loop turns"),
           str("model", "Model override for the subagent"),
           boolean("run_in_background", "Run async; returns agent_job_id immediately"),
           str("name",
               "Spawn a persistent teammate of the active team under this name instead of a "
               "one-shot subagent")},
          {"prompt"}),
  });
  t.push_back({
      .name = "TaskBatch",
      .description = kTaskBatch,
      .inputSchema = schema(
          {str("prompt_template",
               "Prompt with {field} placeholders substituted per item. {{ }} are literal braces."),
           array("items",
                 "Array of objects; each spawns one subagent with the template filled from its "
                 "fields."),
           str("subagent_type",
               "Agent type for all items (Explore/Plan/general-purpose/custom); defaults to "
               "general-purpose"),
           integer("max_turns", "Max agent loop turns per subagent (default 20)")},
          {"prompt_template", "items"}),
  });
  t.push_back({
      .name = "Agent",
      .description =
          "Alias for Task. Use Task with subagent_type instead. Routes to Task (subagent_type "
          "defaults to general-purpose).",
      .inputSchema = schema({str("prompt", "The task/delegation message for the subagent"),
                             str("subagent_type", "Agent type; defaults to general-purpose"),
                             str("description", "3-5 word UI label for the task")},
                            {"prompt"}),
  });
  t.push_back({
      .name = "ToolSearch",
      .description = kToolSearch,
      .inputSchema = schema(
          {str("query",
               "Keywords to find deferred tools, or `select:<deferred_tool_name>` for an exact "
               "name listed under # Deferred tools. Do not select an already-visible core tool."),
           integer("max_results", "Maximum number of results to return (default 5)")},
          {"query"}),
      .execute = &meta::toolSearchHandler,
  });
  t.push_back({
      .name = "CallTool",
      .description = kCallTool,
      .inputSchema = schema(
          {str("name", "Exact name of the deferred tool, as ToolSearch returned it."),
           object("arguments",
                  "The deferred tool's own arguments, following the schema ToolSearch returned.")},
          {"name", "arguments"}),
      .execute = &meta::callToolHandler,
  });
  t.push_back({
      .name = "WebSearch",
      .description =
          "Searches the web and returns matching results. allowed_domains narrows the search "
          "scope; blocked_domains filters final returned results.",
      .inputSchema = schema(
          {str("query", "The search query to use."),
           array("allowed_domains", "Restrict search results to these domains."),
           array("blocked_domains", "Exclude these domains from final returned results.")},
          {"query"}),
      .displayName = "Web Search",
  });
  t.push_back({
      .name = "TeamCreate",
      .description = kTeamCreate,
      .inputSchema = schema({str("name", "Team name"),
                             str("description", "Optional team description")},
                            {"name"}),
      .requiresTeam = true,
  });
  t.push_back({
      .name = "TeamDelete",
      .description = kTeamDelete,
      .inputSchema = schema({}, {}),
      .requiresTeam = true,
  });
  t.push_back({
      .name = "SendMessage",
      .description = kSendMessage,
      .inputSchema = schema(
          {str("to", "Recipient: a teammate's name, or \"*\" to broadcast to all teammates"),
           str("message", "The message text"),
           str("summary", "Optional 5-10 word preview shown in the UI")},
          {"to", "message"}),
      .requiresTeam = true,
  });
  t.push_back({
      .name = "SpawnTeammate",
      .description = kSpawnTeammate,
      .inputSchema = schema({str("name", "The teammate's name"),
                             str("prompt", "The task for the teammate"),
                             str("agent_type", "Optional role, e.g. general-purpose or explore")},
                            {"name", "prompt"}),
      .requiresTeam = true,
  });
  InputSchema executeCode = schema(
      {str("code",
           "JavaScript source; top-level await and the last expression are supported. Maximum 256 "
           "KiB."),
       integer("timeout_ms",
               "JavaScript deadline in milliseconds, 1-120000; default 30000. Checked between host "
               "calls as well.")},
      {"code"});
  executeCode.additionalProperties = false;
  t.push_back({
      .name = "ExecuteCode",
      .description = kExecuteCode,
      .inputSchema = std::move(executeCode),
      .featureIndex = static_cast<std::uint8_t>(SessionFeature::execute_code),
      .featureGated = true,
      .additionalPropertiesFalse = true,
  });
  return t;
}

std::vector<ToolProperty> buildInSessionTaskUpdateProperties() {
  return {str("taskId", "The id of the in-session task to update"),
          oneOf("status", {"pending", "in_progress", "completed", "deleted"}, "New in-session status"),
          str("subject", "New subject (title)"),
          str("description", "New description"),
          str("activeForm", "New present-continuous form"),
          str("owner", "New owner (agent name)"),
          arrayOf("addBlocks", "string", "Task ids that this task blocks"),
          arrayOf("addBlockedBy", "string", "Task ids that block this task")};
}

std::vector<ToolProperty> buildMonitorEventsProperties() {
  return {str("command", "Shell command to run; each stdout line becomes an event"),
          str("description",
              "Short description of what is being monitored, shown in every event notification"),
          integer("timeout_ms",
                  "Kill the monitor after this many milliseconds (default 300000, minimum 1000, "
                  "maximum 3600000)"),
          boolean("persistent", "If true, run with no timeout for the session lifetime")};
}

}  // namespace

std::span<const BuiltinTool> builtinTools() noexcept {
  // Built once by the first reader; constant from then on.
  static const std::vector<BuiltinTool> table = buildBuiltinTable();
  return table;
}

const std::vector<ToolProperty>& inSessionTaskUpdateProperties() noexcept {
  static const std::vector<ToolProperty> properties = buildInSessionTaskUpdateProperties();
  return properties;
}

std::string_view monitorEventsDescription() noexcept { return kMonitorEvents; }

const std::vector<ToolProperty>& monitorEventsProperties() noexcept {
  static const std::vector<ToolProperty> properties = buildMonitorEventsProperties();
  return properties;
}

}  // namespace varnell::tools::registry
