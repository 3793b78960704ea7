// The meta tools ToolSearch and CallTool: fetching the schemas of deferred
// tools, the name lists and the explanation ToolSearch gives when nothing
// matches, the status text about MCP servers missing from the session, the
// check whether a tool may be offered, and the unwrapping of a CallTool call
// into the call of the tool it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::tools::meta {

// Whether the tool may be offered in this context. With a session tool set:
// a deferred name needs its first deferred entry to have the allowed bit, any
// other name must be on the direct list. Without one: the name filter (when
// set) must accept the name, and WebSearch needs the web-search hook to say
// it can run.
bool isToolAllowed(const ToolOffer& offer, std::string_view name, bool deferred);

enum class ToolListKind : std::uint8_t {
  deferred = 0,  // deferred tools (built-in records never are)
  direct = 1,    // tools that are not deferred, but for ToolSearch
  keyword = 2,   // direct tools whose name holds a keyword of 3 bytes or more
};

// The names of one kind that the context offers, ", "-separated: the
// available and allowed built-in records in table order, then the visible MCP
// tools oldest first. At most 40 names are written; the rest are counted in a
// ", … (N more)" suffix. `query` is read only for the keyword kind.
std::string listToolNames(const ToolOffer& offer, ToolListKind kind, std::string_view query);

// A name list being written: its text, the names written and those counted
// beyond the limit (40 names unless the writer sets another).
struct NameList {
  static constexpr std::size_t kMaxListed = 40;
  std::size_t maxListed = kMaxListed;
  text::Buffer text;
  std::size_t listed = 0;
  std::size_t more = 0;
};
// Writes the name (", " before all but the first) while fewer than
// maxListed are listed; counts it otherwise.
void appendListedName(NameList& list, std::string_view name);
// ", … (N more)" when names were counted beyond the limit.
void appendMoreSuffix(NameList& list);

// Appends the status of the session's MCP servers that did not connect (those
// not among `changed`) and of the servers that changed after the session
// started; appends nothing when both lists are empty.
void describeUnconnectedServers(text::Buffer& out, std::span<const UnconnectedServer> unconnected,
                                std::span<const std::string> changed);

// Splits the query on tab, space and comma; every piece must occur, ignoring
// ASCII case, in the name or in the description. A query without pieces
// matches nothing.
bool matchesAllKeywords(std::string_view query, std::string_view name,
                        std::string_view description);

// The newest visible MCP tool with exactly this name, or null.
const McpToolRegistry::Entry* findMcpTool(const McpToolRegistry& registry, std::string_view name);

// ToolSearch: "select:A,B" fetches tools by exact name; other queries search
// the deferred tools by keywords, at most "max_results" (default 5). The
// answer is a <functions> block with one <function> per selected tool and
// a closing line on how to call them through CallTool. Fails with
// MissingQuery without a query, with NoToolMatch when nothing matched (then
// `errorDetail`, when not null, receives the explanation), with UnknownTool
// when a selected name has no definition to write.
std::expected<std::string, Error> runToolSearch(const ToolOffer& offer, std::string_view arguments,
                                                std::string* errorDetail);

// The two handlers as the built-in table holds them: the context's error
// detail slot receives the explanation.
std::expected<std::string, Error> toolSearchHandler(ToolOutcome& out, ToolContext& context,
                                                    std::string_view arguments);
std::expected<std::string, Error> callToolHandler(ToolOutcome& out, ToolContext& context,
                                                  std::string_view arguments);

// The CallTool handler; it only runs when a CallTool call was not unwrapped.
// Always fails with InvalidCallTool, leaving its reason in `errorDetail` when
// not null.
std::expected<std::string, Error> runCallTool(std::string* errorDetail);

// What a call looks like once CallTool is taken off. Every text is a slice of
// the call's own texts.
struct CallToolUnwrap {
  enum class Outcome : std::uint8_t { unwrapped = 0, misuse = 1 };
  Outcome outcome = Outcome::unwrapped;
  bool isCallTool = false;
  std::string_view callId;
  std::string_view innerName;
  std::string_view innerArguments;  // the JSON object text
  std::string_view misuseMessage;   // set instead of the id and name on misuse
};

// A call named other than "CallTool" comes back as not-CallTool with every
// other field empty. A CallTool call comes back unwrapped into the named
// tool's name and arguments object, or as misuse with the reason. Whether the
// named tool exists is the caller's question.
CallToolUnwrap unwrapCallTool(std::string_view callId, std::string_view name,
                              std::string_view arguments);

}  // namespace varnell::tools::meta

namespace varnell::tools::exec {

// The raw value text of the top-level member when it is a JSON object, or
// nothing.
std::optional<std::string_view> findObjectMember(std::string_view json, std::string_view key);

}  // namespace varnell::tools::exec
