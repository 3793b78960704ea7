#include "engine/tools/meta_tools.hpp"

#include <charconv>
#include <vector>

#include "engine/base/jsonscan.hpp"
#include "engine/base/panic.hpp"

namespace varnell::tools::meta {
namespace {

using registry::BuiltinTool;

constexpr std::size_t kDefaultMaxResults = 5;
constexpr std::size_t kMaxNamedServers = 8;
constexpr std::size_t kMaxReasonBytes = 300;
constexpr std::size_t kMinListKeywordBytes = 3;

char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    std::size_t i = 0;
    while (i < needle.size() && asciiLower(haystack[start + i]) == asciiLower(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

bool isKeywordSeparator(char c) noexcept { return c == '\t' || c == ' ' || c == ','; }

// Calls fn for each non-empty piece of text between separators.
template <typename Fn>
void forEachKeyword(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isKeywordSeparator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isKeywordSeparator(text[i])) ++i;
    if (i > start) fn(text.substr(start, i - start));
  }
}

constexpr std::string_view kSelectPrefix = "select:";

// The value text with its enclosing quotes dropped: a value longer than one
// byte that starts with a quote loses its first and last byte. Escapes stay
// as written.
std::string_view dropQuotes(std::string_view value) noexcept {
  if (value.size() > 1 && value.front() == '"') return value.substr(1, value.size() - 2);
  return value;
}

bool belongsToKind(std::string_view name, bool deferred, ToolListKind kind, std::string_view query) {
  switch (kind) {
    case ToolListKind::deferred:
      return deferred;
    case ToolListKind::direct:
      return !deferred && name != "ToolSearch";
    case ToolListKind::keyword: {
      if (deferred || name == "ToolSearch") return false;
      std::string_view keywords = query;
      if (keywords.starts_with(kSelectPrefix)) keywords.remove_prefix(kSelectPrefix.size());
      bool hit = false;
      forEachKeyword(keywords, [&](std::string_view keyword) {
        if (!hit && keyword.size() >= kMinListKeywordBytes && containsIgnoringCase(name, keyword)) {
          hit = true;
        }
      });
      return hit;
    }
  }
  return false;
}

void appendDecimal(text::Buffer& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.appendSlice(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::size_t parseMaxResults(std::string_view arguments) {
  std::optional<std::string_view> raw = jsonscan::rawField(arguments, "max_results");
  if (!raw) return kDefaultMaxResults;
  std::string_view text = dropQuotes(*raw);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultMaxResults;
  return value;
}

// The exact-name lookup ToolSearch selects built-in records with.
const BuiltinTool* lookupBuiltin(const ToolOffer& offer, std::string_view name) {
  return registry::findBuiltin(name, offer.shell);
}

bool builtinOffered(const ToolOffer& offer, const BuiltinTool& tool) {
  return registry::isAvailable(tool, registry::searchInputs(offer), offer.shell) &&
         isToolAllowed(offer, tool.name, false);
}

void selectByName(const ToolOffer& offer, std::string_view names, std::vector<std::string>& selected) {
  std::size_t i = 0;
  while (i <= names.size()) {
    std::size_t comma = names.find(',', i);
    if (comma == std::string_view::npos) comma = names.size();
    std::string_view piece = names.substr(i, comma - i);
    i = comma + 1;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty()) continue;

    if (const BuiltinTool* tool = lookupBuiltin(offer, piece)) {
      if (builtinOffered(offer, *tool)) selected.emplace_back(piece);
      continue;
    }
    if (offer.mcpTools == nullptr) continue;
    const McpToolRegistry::Entry* entry = findMcpTool(*offer.mcpTools, piece);
    if (entry != nullptr && isToolAllowed(offer, piece, entry->tool.deferred)) {
      selected.emplace_back(piece);
    }
  }
}

void selectByKeywords(const ToolOffer& offer, std::string_view query, std::size_t maxResults,
                      std::vector<std::string>& selected) {
  if (offer.sessionTools != nullptr) {
    for (const DeferredTool& entry : offer.sessionTools->deferred) {
      if (selected.size() >= maxResults) return;
      if ((entry.allowed & 1U) == 0) continue;
      const ToolDefinition& def = entry.definition;
      if (isToolAllowed(offer, def.name, true) && matchesAllKeywords(query, def.name, def.description)) {
        selected.push_back(def.name);
      }
    }
    return;
  }
  if (offer.mcpTools == nullptr) return;
  for (std::size_t position = 0;; ++position) {
    if (selected.size() >= maxResults) return;
    const McpToolRegistry::Entry* entry = offer.mcpTools->entryAt(position);
    if (entry == nullptr) return;
    const McpTool& tool = entry->tool;
    if (!tool.deferred || entry->hidden.load(std::memory_order_acquire)) continue;
    if (!isToolAllowed(offer, tool.name, true)) continue;
    if (matchesAllKeywords(query, tool.name, tool.description)) selected.push_back(tool.name);
  }
}

// The definition ToolSearch writes for a selected name, or nothing when the
// name has none any more.
std::optional<ToolDefinition> definitionFor(const ToolOffer& offer, std::string_view name) {
  if (offer.sessionTools != nullptr) {
    for (const DeferredTool& entry : offer.sessionTools->deferred) {
      if (entry.definition.name == name) return entry.definition;
    }
    return std::nullopt;
  }
  if (const BuiltinTool* tool = lookupBuiltin(offer, name)) {
    ToolDefinition def;
    def.name = tool->name;
    def.description = tool->description;
    def.inputSchema = tool->inputSchema;
    def.effectClass = tool->effectClass;
    def.readClass = tool->readClass;
    def.builtin = tool;
    return def;
  }
  if (offer.mcpTools != nullptr) {
    if (const McpToolRegistry::Entry* entry = findMcpTool(*offer.mcpTools, name)) {
      ToolDefinition def;
      def.name = entry->tool.name;
      def.description = entry->tool.description;
      if (entry->tool.inputSchema) def.inputSchema = *entry->tool.inputSchema;
      return def;
    }
  }
  return std::nullopt;
}

std::string noMatchMessage(const ToolOffer& offer, std::string_view query) {
  std::string deferred = listToolNames(offer, ToolListKind::deferred, query);
  std::string direct = listToolNames(offer, ToolListKind::direct, query);
  std::string keyword = listToolNames(offer, ToolListKind::keyword, query);

  text::Buffer out;
  out.appendSlice("No deferred tool matched query \"");
  out.appendSlice(query);
  out.append('"');

  enum class Next { alreadyListed, deferredList, status };
  Next next = Next::alreadyListed;
  if (deferred.empty()) {
    out.appendSlice(
        ": no deferred tools are registered in this session (no MCP server or plugin tool is "
        "connected).");
    if (direct.empty()) {
      out.appendSlice(" Use the tools already in your tool list.");
      next = Next::status;
    }
  } else {
    out.append('.');
    if (direct.empty()) next = Next::deferredList;
  }

  if (next == Next::alreadyListed) {
    out.appendSlice(
        " ToolSearch only searches deferred tools; the tools already in your tool list are "
        "directly callable without it.");
    if (!keyword.empty()) {
      out.appendSlice(" Already in your tool list and matching your keywords: ");
      out.appendSlice(keyword);
      out.appendSlice(". Call them directly.");
    }
    out.appendSlice(" Available directly: ");
    out.appendSlice(direct);
    out.append('.');
    next = deferred.empty() ? Next::status : Next::deferredList;
  }
  if (next == Next::deferredList) {
    out.appendSlice(" Deferred tools available right now: ");
    out.appendSlice(deferred);
    out.appendSlice(
        ". Use select:<exact_name> to fetch one, or fewer keywords (every keyword must appear in "
        "one tool's name or description).");
  }

  std::vector<std::string> changed;
  if (offer.changedServers) changed = offer.changedServers({});
  describeUnconnectedServers(out, offer.unconnectedServers, changed);
  return out.take();
}

}  // namespace

bool isToolAllowed(const ToolOffer& offer, std::string_view name, bool deferred) {
  if (offer.sessionTools != nullptr) {
    if (deferred) {
      for (const DeferredTool& entry : offer.sessionTools->deferred) {
        if (entry.definition.name == name) return (entry.allowed & 1U) != 0;
      }
      return false;
    }
    for (const std::string& direct : offer.sessionTools->direct) {
      if (direct == name) return true;
    }
    return false;
  }
  if (offer.nameFilter && !offer.nameFilter(name, deferred)) return false;
  if (name != "WebSearch") return true;
  return offer.webSearchAvailable && offer.webSearchAvailable();
}

void appendListedName(NameList& list, std::string_view name) {
  if (list.listed >= list.maxListed) {
    ++list.more;
    return;
  }
  if (list.listed > 0) list.text.appendSlice(", ");
  list.text.appendSlice(name);
  ++list.listed;
}

void appendMoreSuffix(NameList& list) {
  if (list.more == 0) return;
  list.text.appendSlice(", \xE2\x80\xA6 (");
  appendDecimal(list.text, list.more);
  list.text.appendSlice(" more)");
}

std::string listToolNames(const ToolOffer& offer, ToolListKind kind, std::string_view query) {
  NameList list;
  const registry::AvailabilityInputs inputs = registry::searchInputs(offer);
  for (const BuiltinTool& tool : registry::builtinTools()) {
    if (!belongsToKind(tool.name, false, kind, query)) continue;
    if (!registry::isAvailable(tool, inputs, offer.shell)) continue;
    if (!isToolAllowed(offer, tool.name, false)) continue;
    appendListedName(list, tool.name);
  }
  if (offer.mcpTools != nullptr) {
    for (std::size_t position = 0;; ++position) {
      const McpToolRegistry::Entry* entry = offer.mcpTools->entryAt(position);
      if (entry == nullptr) break;
      if (entry->hidden.load(std::memory_order_acquire)) continue;
      const McpTool& tool = entry->tool;
      if (!belongsToKind(tool.name, tool.deferred, kind, query)) continue;
      if (!isToolAllowed(offer, tool.name, tool.deferred)) continue;
      appendListedName(list, tool.name);
    }
  }
  appendMoreSuffix(list);
  return list.text.take();
}

void describeUnconnectedServers(text::Buffer& out, std::span<const UnconnectedServer> unconnected,
                                std::span<const std::string> changed) {
  auto isChanged = [changed](std::string_view name) {
    for (const std::string& c : changed) {
      if (c == name) return true;
    }
    return false;
  };

  std::size_t written = 0;
  std::size_t counted = 0;
  for (const UnconnectedServer& server : unconnected) {
    if (isChanged(server.name)) continue;
    if (written == 0) {
      out.appendSlice(
          " MCP servers configured for this session that did not connect, so none of their tools "
          "exist here:");
    }
    if (written < kMaxNamedServers) {
      out.appendSlice(" '");
      out.appendSlice(server.name);
      out.appendSlice("' (");
      out.appendSlice(std::string_view(server.reason).substr(0, kMaxReasonBytes));
      out.appendSlice(");");
      ++written;
    } else {
      ++counted;
    }
  }
  if (counted > 0) {
    out.appendSlice(" and ");
    appendDecimal(out, counted);
    out.appendSlice(" more;");
  }
  if (written > 0) {
    out.appendSlice(
        " One is connected automatically once a login is stored for it or its configuration "
        "changes; `/mcp reconnect <name>` retries one at once.");
  }

  if (!changed.empty()) {
    out.appendSlice(
        " MCP servers that changed after this session started, so their tools are not here yet:");
    for (std::size_t i = 0; i < changed.size() && i < kMaxNamedServers; ++i) {
      out.appendSlice(" '");
      out.appendSlice(changed[i]);
      out.appendSlice("' (added to the configuration);");
    }
    if (changed.size() > kMaxNamedServers) {
      out.appendSlice(" and ");
      appendDecimal(out, changed.size() - kMaxNamedServers);
      out.appendSlice(" more;");
    }
    out.appendSlice(
        " Each is connected before the next request (a system reminder then lists its tools), "
        "unless it is defined inside the working directories: then the user loads it with `/mcp "
        "reconnect <name>`.");
  }

  if (written > 0 || !changed.empty()) {
    out.appendSlice(
        " Tell the user what each one needs; do not reach these servers another way (hand-written "
        "requests, tokens copied from other programs or credential stores).");
  }
}

bool matchesAllKeywords(std::string_view query, std::string_view name,
                        std::string_view description) {
  bool any = false;
  bool all = true;
  forEachKeyword(query, [&](std::string_view keyword) {
    any = true;
    if (all && !containsIgnoringCase(name, keyword) && !containsIgnoringCase(description, keyword)) {
      all = false;
    }
  });
  return any && all;
}

const McpToolRegistry::Entry* findMcpTool(const McpToolRegistry& registry, std::string_view name) {
  for (std::size_t position = registry.count(); position > 0; --position) {
    const McpToolRegistry::Entry* entry = registry.entryAt(position - 1);
    if (entry == nullptr) continue;
    if (entry->hidden.load(std::memory_order_acquire)) continue;
    if (entry->tool.name == name) return entry;
  }
  return nullptr;
}

std::expected<std::string, Error> runToolSearch(const ToolOffer& offer, std::string_view arguments,
                                                std::string* errorDetail) {
  std::optional<std::string_view> rawQuery = jsonscan::rawField(arguments, "query");
  if (!rawQuery) return std::unexpected(Error::MissingQuery);
  const std::string_view query = dropQuotes(*rawQuery);
  const std::size_t maxResults = parseMaxResults(arguments);

  std::vector<std::string> selected;
  if (query.size() >= kSelectPrefix.size() && query.starts_with(kSelectPrefix)) {
    selectByName(offer, query.substr(kSelectPrefix.size()), selected);
  } else {
    selectByKeywords(offer, query, maxResults, selected);
  }

  if (selected.empty()) {
    if (errorDetail == nullptr) return std::unexpected(Error::NoToolMatch);
    *errorDetail = noMatchMessage(offer, query);
    return std::unexpected(Error::NoToolMatch);
  }

  if (offer.writeDefinition == nullptr) panic("ToolSearch has no tool definition writer");
  text::Buffer out;
  out.appendSlice("<functions>\n");
  for (const std::string& name : selected) {
    std::optional<ToolDefinition> def = definitionFor(offer, name);
    if (!def) return std::unexpected(Error::UnknownTool);
    out.appendSlice("<function>");
    offer.writeDefinition(*def, out);
    out.appendSlice("</function>\n");
  }
  out.appendSlice(
      "</functions>\nCall a tool above through CallTool: {\"name\": \"<tool name>\", "
      "\"arguments\": {<its arguments>}}.");
  return out.take();
}

std::expected<std::string, Error> runCallTool(std::string* errorDetail) {
  if (errorDetail != nullptr) *errorDetail = "CallTool runs only as a tool call of the model";
  return std::unexpected(Error::InvalidCallTool);
}

CallToolUnwrap unwrapCallTool(std::string_view callId, std::string_view name,
                              std::string_view arguments) {
  CallToolUnwrap result;
  if (name != "CallTool") return result;
  result.isCallTool = true;

  auto misuse = [&result](std::string_view message) {
    result.outcome = CallToolUnwrap::Outcome::misuse;
    result.misuseMessage = message;
    return result;
  };

  std::optional<std::string_view> rawName = jsonscan::rawField(arguments, "name");
  if (!rawName || rawName->size() < 2 || rawName->front() != '"' || rawName->back() != '"') {
    return misuse("CallTool needs `name`: the exact name of the tool to call");
  }
  std::string_view inner = rawName->substr(1, rawName->size() - 2);
  if (inner.empty() || inner.find('\\') != std::string_view::npos || inner == "CallTool") {
    return misuse("CallTool `name` must be the exact name of another tool");
  }
  std::optional<std::string_view> innerArguments = jsonscan::rawField(arguments, "arguments");
  if (!innerArguments || innerArguments->empty() || innerArguments->front() != '{') {
    return misuse("CallTool needs `arguments`: a JSON object with the called tool's own arguments");
  }
  result.outcome = CallToolUnwrap::Outcome::unwrapped;
  result.callId = callId;
  result.innerName = inner;
  result.innerArguments = *innerArguments;
  return result;
}

}  // namespace varnell::tools::meta

namespace varnell::tools::exec {

std::optional<std::string_view> findObjectMember(std::string_view json, std::string_view key) {
  std::optional<std::string_view> value = jsonscan::rawField(json, key);
  if (!value) return std::nullopt;
  if (value->empty()) panic("JSON member with an empty value text");
  if (value->front() != '{') return std::nullopt;
  return value;
}

}  // namespace varnell::tools::exec
