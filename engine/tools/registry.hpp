// The constant table of the engine's 46 built-in tools, the availability test
// that decides which of them a context offers, and the cursor over every tool
// name a context offers (host names, or built-in records and then MCP tools).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/tools/tool_definition.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::subagent {
struct AgentConfig;
}

namespace varnell::tools::registry {

using InputSchema = tools::InputSchema;
using ToolProperty = tools::ToolProperty;

// Session feature bits: feature index n is bit (1 << n) of the one-byte
// session feature bits.
enum class SessionFeature : std::uint8_t {
  execute_code = 0,
  teamwork = 1,
  comment_guard = 2,
  background_watchdog = 3,
  monitor_events = 4,
};
inline constexpr std::uint8_t kAllFeatures = 0x1f;

// The feature name as the engine spells it ("execute_code", ...).
std::string_view featureName(SessionFeature feature) noexcept;

// The kind of the engine's shell. powershell and cmd are the Windows shells
// (the bit of value 2 is set in their kind).
enum class ShellKind : std::uint8_t { sh = 0, bash = 1, powershell = 2, cmd = 3 };

inline constexpr bool isWindowsShell(ShellKind kind) noexcept {
  return (static_cast<std::uint8_t>(kind) & 2U) != 0;
}

// The engine's shell kind: set once by its first reader (under the lock of a
// function-local static) and never changed. The engine's shell is "/bin/sh",
// so this is sh.
ShellKind engineShellKind() noexcept;

// What the listing rule of the search tools (Glob, Grep) looks at. The
// ripgrep question is asked only for a Windows shell.
struct ShellEnvironment {
  ShellKind kind = ShellKind::sh;
  bool (*ripgrepFound)() = nullptr;  // null: not found
};

// The engine's shell kind with the process-wide ripgrep search.
ShellEnvironment engineShellEnvironment() noexcept;

// Writes the description of a tool for one agent (its per-agent refresh).
using DescribeFn = std::expected<std::string, Error> (*)(const subagent::AgentConfig& agent);

struct BuiltinTool {
  std::string_view name;         // exact, unique in the table
  std::string_view description;  // static description shown to the model
  DescribeFn describe = nullptr;  // replaces description at the per-agent refresh
  InputSchema inputSchema;
  // Filled by the subsystem that owns the tool; null while it has none.
  ToolHandler execute = nullptr;
  // 1: the handler fills the whole outcome; 0: it returns a text that the
  // dispatcher wraps into an outcome.
  bool fillsOutcome = false;
  std::optional<std::string_view> displayName = std::nullopt;
  std::uint8_t effectClass = 0;  // 0 none, 1 writes files, 2 runs commands or changes state
  std::uint8_t readClass = 0;    // 1 reads workspace content
  bool requiresTeam = false;
  bool requiresKnowledgeGraph = false;
  std::uint8_t featureIndex = 0;  // 0 to 4, read when featureGated
  bool featureGated = false;
  bool ripgrepAtCreation = false;  // naming it at runtime creation needs ripgrep
  bool ripgrepForListing = false;  // found and listed only on a Windows shell with ripgrep
  // Mirrors inputSchema.additionalProperties == false (ExecuteCode only);
  // kept for the runtime catalogue, which reads this flag.
  bool additionalPropertiesFalse = false;
};

// The 46 records in table order; index and name are stable.
std::span<const BuiltinTool> builtinTools() noexcept;

// The record with exactly this name, or none, whatever the shell: what
// runtime creation looks up when a builtin tool is requested by name (it
// checks ripgrepAtCreation itself).
const BuiltinTool* findRecord(std::string_view name) noexcept;

// The record with exactly this name, or none. A record with
// ripgrepForListing is found only when the shell is a Windows shell and a
// ripgrep executable is found. The first form uses the engine's shell.
const BuiltinTool* findBuiltin(std::string_view name) noexcept;
const BuiltinTool* findBuiltin(std::string_view name, const ShellEnvironment& shell) noexcept;

// The handler and describe hook of a row whose tool lives in a folder that
// sits above this one (and so cannot be named in the table itself).
struct HandlerBinding {
  std::string_view name;
  ToolHandler execute = nullptr;
  DescribeFn describe = nullptr;
};

// Binds each named row for the life of the process; the engine binds its
// tools once, before the first tool call. Binding a row again to the same
// functions changes nothing. A name that is not in the table, a row that has
// a function of its own, or a row bound to other functions before is a
// broken invariant.
void bindHandlers(std::span<const HandlerBinding> bindings);

// The row's handler and describe hook: its own, else the bound one, else
// null. A record that is not a row of the table has only its own.
ToolHandler handlerOf(const BuiltinTool& tool) noexcept;
DescribeFn describeOf(const BuiltinTool& tool) noexcept;

// Whether the tools with ripgrepForListing may be listed and found: a Windows
// shell and a ripgrep executable (asked only for a Windows shell).
bool searchToolsListable(const ShellEnvironment& shell) noexcept;

// The three bytes the availability test takes from its caller.
struct AvailabilityInputs {
  std::uint8_t featureBits = 0;
  bool teamAvailable = false;
  bool knowledgeGraphAvailable = false;
};

// Tests in order, the first failing one makes the tool unavailable: the
// ripgrep listing rule, the feature gate, the team gate, the knowledge-graph
// gate. A featureIndex above 4 stops the process.
bool isAvailable(const BuiltinTool& tool, AvailabilityInputs inputs) noexcept;
bool isAvailable(const BuiltinTool& tool, AvailabilityInputs inputs,
                 const ShellEnvironment& shell) noexcept;

// The per-agent variants of two records. An agent without graph-backed
// tasks gets TaskUpdate with this reduced in-session parameter list (8
// parameters); an agent whose feature bits have monitor_events set gets
// Monitor with the event-stream description and these 4 parameters. The
// required lists stay those of the records.
const std::vector<ToolProperty>& inSessionTaskUpdateProperties() noexcept;
std::string_view monitorEventsDescription() noexcept;
const std::vector<ToolProperty>& monitorEventsProperties() noexcept;

}  // namespace varnell::tools::registry

namespace varnell::tools {

// ---------------------------------------------------------------------------
// The part of a tool context that says which tools it offers. The per-run
// tool context carries one; the listing, lookup and meta-tool functions read
// only this.

// A tool of an MCP server as the MCP client registers it.
struct McpTool {
  std::string name;
  std::string description;
  std::optional<InputSchema> inputSchema;  // the parsed schema, when the server gave one
  bool deferred = false;                   // offered by name only, fetched through ToolSearch
  // The effect class the server declared (0 none, 1 writes files, 2 runs
  // commands or changes state); absent when it declared none.
  std::optional<std::uint8_t> effectClass;
  // Runs the tool: (out outcome, context copy, arguments, executeContext).
  std::expected<std::string, Error> (*execute)(ToolOutcome& out, ToolContext& context,
                                               std::string_view arguments,
                                               void* executeContext) = nullptr;
  void* executeContext = nullptr;
  bool fillsOutcome = false;
};

// The MCP tool registry: entries are appended and never removed while the
// registry lives, so an entry (and its name) stays valid after the lock is
// released; only the hidden flag changes. A newer entry with the same name
// hides an older one for lookups by name.
class McpToolRegistry {
 public:
  struct Entry {
    McpTool tool;
    std::atomic<bool> hidden{false};
  };

  McpToolRegistry() = default;
  McpToolRegistry(const McpToolRegistry&) = delete;
  McpToolRegistry& operator=(const McpToolRegistry&) = delete;

  // Appends an entry; returns its position.
  std::size_t append(McpTool tool);
  // Marks the entry at this position hidden or visible; a position past the
  // end is a broken invariant.
  void setHidden(std::size_t position, bool hidden);

  // The lock is held only while the count or the one entry is read.
  std::size_t count() const;
  const Entry* entryAt(std::size_t position) const;  // null past the end

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// One deferred entry of a session tool set: named to the model without its
// schema until ToolSearch fetches it.
struct DeferredTool {
  ToolDefinition definition;  // name, description and input schema
  std::uint8_t allowed = 0;   // bit 0
};

// A session's tool set as the tool context carries it.
struct SessionTools {
  std::vector<std::string> direct;     // the tools offered directly, by exact name
  std::vector<DeferredTool> deferred;  // in their order
};

// An MCP server configured for the session that did not connect.
struct UnconnectedServer {
  std::string name;
  std::string reason;
};

struct ToolOffer {
  std::uint8_t featureBits = 0;       // bit n = feature index n
  bool teamContext = false;           // the context has a team context
  bool knowledgeGraphClient = false;  // the context has a knowledge-graph client
  const SessionTools* sessionTools = nullptr;    // present when not null
  const McpToolRegistry* mcpTools = nullptr;     // present when not null
  // The host's tool names by position; nothing ends the list. When set, the
  // name cursor lists only these.
  std::function<std::optional<std::string_view>(std::size_t position)> hostToolNames;
  // (name, deferred) -> whether the tool may be offered.
  std::function<bool(std::string_view name, bool deferred)> nameFilter;
  // Whether WebSearch can run; without the hook it cannot.
  std::function<bool()> webSearchAvailable;
  std::vector<UnconnectedServer> unconnectedServers;
  // The MCP servers that changed after the session started, given the tool
  // name asked about (empty when the question is not about one tool).
  std::function<std::vector<std::string>(std::string_view toolName)> changedServers;
  // Writes one tool definition as the Messages-API request writer does
  // ({"name","description","input_schema"}); ToolSearch output needs it.
  void (*writeDefinition)(const ToolDefinition& tool, text::Buffer& out) = nullptr;
  registry::ShellEnvironment shell = registry::engineShellEnvironment();
};

}  // namespace varnell::tools

namespace varnell::tools::registry {

// The availability inputs of ToolSearch and its name lists: the offer's
// feature bits and presence flags, both flags true with a session tool set.
AvailabilityInputs searchInputs(const ToolOffer& offer) noexcept;

// Walks every tool name a context offers. Not shared between threads.
struct ToolNameCursor {
  const ToolOffer* offer = nullptr;
  std::size_t position = 0;     // among host names or built-in records
  std::size_t mcpPosition = 0;  // in the MCP tool registry
};

// The next offered name, borrowed from the record, the host or the registry
// entry; nothing when all are exhausted. With host names only those are
// listed; otherwise the available built-in records (feature bits from the
// offer, team and knowledge graph taken as available), then the visible MCP
// tools; the name filter (when set) must accept each name.
std::optional<std::string_view> nextToolName(ToolNameCursor& cursor);

// Resolves a loosely written tool name (web-search, webSearch, bash_tool,
// list_mcp_resources) to the exact name of an offered tool: the normal forms
// (snake case) are compared, then the forms without a "_tool"/"tool" suffix;
// the first offered tool in cursor order that matches wins.
std::optional<std::string_view> resolveLooseToolName(const ToolOffer& offer,
                                                     std::string_view name);

// The snake-case normal form used by resolveLooseToolName; nothing for an
// empty name or a form longer than kMaxLooseNameBytes.
inline constexpr std::size_t kMaxLooseNameBytes = 128;
std::optional<std::string> looseNormalForm(std::string_view name);

}  // namespace varnell::tools::registry
