#include "engine/files/lsp_outline.hpp"

#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "engine/files/lsp_client.hpp"
#include "engine/files/lsp_pool.hpp"
#include "engine/files/lsp_servers.hpp"

namespace varnell::lsp {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kReasonBytes = 256;

constexpr std::string_view kKindNames[] = {"function", "method",   "struct",    "enum",  "union",
                                           "type",     "constant", "variable",  "class", "interface",
                                           "field",    "import",   "test",      "other"};

// A 1-based line from a position object's "line"; 1 when it is not usable.
std::uint32_t lineOf(const Json* range, const char* end) {
  if (range == nullptr || !range->is_object()) return 1;
  const auto position = range->find(end);
  if (position == range->end() || !position->is_object()) return 1;
  const auto line = position->find("line");
  if (line == position->end() || !line->is_number_integer()) return 1;
  if (line->is_number_unsigned()) {
    const auto v = line->get<std::uint64_t>();
    return v <= 4294967294u ? static_cast<std::uint32_t>(v + 1) : 1;
  }
  const auto v = line->get<std::int64_t>();
  return v >= 0 && v <= 4294967294 ? static_cast<std::uint32_t>(v + 1) : 1;
}

void collectSymbol(const Json& value, const std::optional<std::string>& parent, int depth, bool topLevel,
                   std::vector<OutlineSymbol>& out, std::string_view file) {
  if (depth > kMaxSymbolDepth || !value.is_object() || out.size() >= kMaxOutlineSymbols) return;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return;
  OutlineSymbol symbol;
  symbol.name = name->get<std::string>();
  symbol.file = file;
  std::int64_t lspKind = 0;
  if (const auto kind = value.find("kind"); kind != value.end() && kind->is_number_integer()) {
    lspKind = kind->is_number_unsigned() && kind->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()
                  ? -1
                  : kind->get<std::int64_t>();
  }
  symbol.kind = symbolKindFromProtocol(lspKind);
  if (const auto detail = value.find("detail"); detail != value.end() && detail->is_string()) {
    symbol.signature = detail->get<std::string>();
  }
  // clangd reports a C struct as a class whose detail is "struct".
  if (lspKind == 5 && symbol.signature == "struct") symbol.kind = SymbolKind::struct_;
  const Json* range = nullptr;
  if (const auto r = value.find("range"); r != value.end()) {
    range = &*r;
  } else if (const auto location = value.find("location"); location != value.end() && location->is_object()) {
    if (const auto lr = location->find("range"); lr != location->end()) range = &*lr;
  }
  symbol.startLine = lineOf(range, "start");
  symbol.endLine = std::max(lineOf(range, "end"), symbol.startLine);
  if (topLevel) {
    if (const auto container = value.find("containerName");
        container != value.end() && container->is_string() && !container->get_ref<const std::string&>().empty()) {
      symbol.parent = container->get<std::string>();
    }
  } else {
    symbol.parent = parent;
  }
  std::optional<std::string> self = symbol.name;
  out.push_back(std::move(symbol));
  const auto children = value.find("children");
  if (children == value.end() || !children->is_array()) return;
  for (const Json& child : *children) {
    if (out.size() >= kMaxOutlineSymbols) return;
    collectSymbol(child, self, depth + 1, false, out, file);
  }
}

Outline unavailable(UnavailableKind kind, std::string_view name = {}) {
  Outline outline;
  outline.unavailable = Unavailable{name, kind};
  return outline;
}

}  // namespace

std::string Unavailable::describe() const {
  switch (kind) {
    case UnavailableKind::integration_off:
      return "language server integration is not available in this context (it is on by default in the main "
             "session; --no-lsp turns it off)";
    case UnavailableKind::no_server:
      return "no language server is registered for this file type";
    case UnavailableKind::outside_git:
      return "this file is outside a git workspace, where language servers are not started";
    case UnavailableKind::no_absolute_path:
      return "this file path could not be resolved to an absolute path";
    case UnavailableKind::not_installed: {
      std::string text = "the '" + std::string(name) + "' language server is not installed (not found in PATH)";
      if (text.size() >= kReasonBytes) return "the language server for this file type is not installed (not found in PATH)";
      return text;
    }
    case UnavailableKind::start_failed: {
      std::string text = "the '" + std::string(name) + "' language server could not be started";
      if (text.size() >= kReasonBytes) return "the language server for this file type could not be started";
      return text;
    }
  }
  return {};
}

std::string_view symbolKindName(SymbolKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kKindNames) ? kKindNames[index] : "other";
}

SymbolKind symbolKindFromProtocol(std::int64_t lspKind) noexcept {
  switch (lspKind) {
    case 2: case 3: case 4: return SymbolKind::import;
    case 5: return SymbolKind::class_;
    case 6: case 9: return SymbolKind::method;
    case 7: case 8: case 22: return SymbolKind::field;
    case 10: return SymbolKind::enum_;
    case 11: return SymbolKind::interface;
    case 12: return SymbolKind::function;
    case 13: return SymbolKind::variable;
    case 14: return SymbolKind::constant;
    case 23: return SymbolKind::struct_;
    case 26: return SymbolKind::type;
    default: return SymbolKind::other;
  }
}

std::vector<OutlineSymbol> symbolsFromResponse(std::string_view response, std::string_view file) {
  const Json message = Json::parse(response, nullptr, false);
  std::vector<OutlineSymbol> out;
  if (!message.is_object()) return out;
  const auto result = message.find("result");
  if (result == message.end() || !result->is_array()) return out;
  for (const Json& element : *result) {
    collectSymbol(element, std::nullopt, 0, true, out, file);
    if (out.size() >= kMaxOutlineSymbols) break;
  }
  return out;
}

std::expected<Outline, Error> outlineDocument(Manager* manager, std::string_view path, std::string_view text) {
  try {
    if (manager == nullptr) return unavailable(UnavailableKind::integration_off);
    const ServerSpec* server = languageForPath(path);
    if (server == nullptr) return unavailable(UnavailableKind::no_server);
    if (!findExecutableOnPath(server->command, kLookupPathBytes)) {
      return unavailable(UnavailableKind::not_installed, server->command);
    }
    const std::optional<std::string> absolute = absolutePath(path);
    if (!absolute) return unavailable(UnavailableKind::no_absolute_path);
    const WorkspaceRoot root = resolveWorkspaceRoot(manager->workspaceRoot(), *absolute);
    if (root.code == 1) return unavailable(UnavailableKind::no_server);
    if (root.code == 2) return unavailable(UnavailableKind::outside_git);
    Client* client = manager->acquire(*root.server, root.root);
    if (client == nullptr) {
      if (!findExecutableOnPath(server->command, kLookupPathBytes)) {
        return unavailable(UnavailableKind::not_installed, server->command);
      }
      return unavailable(UnavailableKind::start_failed, server->name);
    }
    if (!client->syncDocument(*absolute, text)) return unavailable(UnavailableKind::start_failed, server->name);
    std::string params = "{\"textDocument\":{\"uri\":";
    appendJsonQuoted(params, fileUri(*absolute));
    params += "}}";
    const std::expected<std::string, Error> response =
        client->request("textDocument/documentSymbol", params, kOutlineLimitMs);
    if (!response) {
      if (response.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return unavailable(UnavailableKind::start_failed, server->name);
    }
    Outline outline;
    outline.symbols = symbolsFromResponse(*response, path);
    return outline;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

AvailabilityCache::Answer AvailabilityCache::check(std::string_view path) {
  if (!enabled_) return {Unavailable{{}, UnavailableKind::integration_off}, true};
  const ServerSpec* server = languageForPath(path);
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].server == server) return entries_[i].answer;
  }
  Answer answer;
  if (server == nullptr) {
    answer = {Unavailable{{}, UnavailableKind::no_server}, true};
  } else if (!findExecutableOnPath(server->command, kLookupPathBytes)) {
    answer = {Unavailable{server->command, UnavailableKind::not_installed}, true};
  }
  if (count_ < kEntries) entries_[count_++] = Entry{server, answer};
  return answer;
}

}  // namespace varnell::lsp
